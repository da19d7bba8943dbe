#include "no_gl.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "run.h"

namespace qv::shell {
namespace {

// glvnd's own choice of vendors, and the platform EGL's default display
// uses: whoever set one of these chose what EGL does, and keeps it.
constexpr std::array<const char*, 3> kUserEglVariables = {
    "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS", "EGL_PLATFORM"};

bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sets `name` for this process and its libraries' helpers only; none when the
// environment could not take it.
std::optional<std::string> set_for_this_process(std::string_view name, const std::string& value) {
  const std::string n(name);
  // Marked first, so no program started meanwhile could inherit it.
  run::keep_to_this_process(n, value);
  if (::setenv(n.c_str(), value.c_str(), 1) != 0) return std::nullopt;
  return n + "=" + value;
}

}  // namespace

std::vector<std::string> egl_stand_in_folders(std::string_view program_folder) {
  if (program_folder.empty()) return {};
  const std::string folder(program_folder);
  // QV_EGL_INSTALLED_FOLDER is the installed folder relative to the installed
  // program's, as the build's install rules place them.
  return {folder, folder + "/" + QV_EGL_INSTALLED_FOLDER};
}

std::optional<std::string> egl_stand_in_file(const std::vector<std::string>& folders,
                                             const EnvLookup& env) {
  for (const char* name : kUserEglVariables) {
    if (env(name) != nullptr) return std::nullopt;
  }
  for (const std::string& folder : folders) {
    if (folder.find(':') != std::string::npos) continue;
    // The library is checked too: a vendor file whose library is gone would
    // leave glvnd with no vendor at all, and WebKit's web process aborts.
    const std::string file = folder + "/" + std::string(kEglStandInFile);
    if (regular_file(file) && regular_file(folder + "/" + std::string(kEglStandInLibrary))) {
      return file;
    }
  }
  return std::nullopt;
}

NoGlSettings keep_gl_out(std::string_view program_folder) {
  const EnvLookup env = [](const char* name) { return std::getenv(name); };
  NoGlSettings set;
  if (!env("GDK_GL")) set.gdk_gl = set_for_this_process("GDK_GL", "disable");
  if (std::optional<std::string> file =
          egl_stand_in_file(egl_stand_in_folders(program_folder), env)) {
    set.egl_vendor_files = set_for_this_process(kEglVendorFilesVariable, *file);
  }
  return set;
}

}  // namespace qv::shell
