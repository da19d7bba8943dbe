#include "no_gl.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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

// The value keep_gl_out gave the vendor variable; empty when it named none
// or restart_without_egl_stand_in was asked for.
std::string named_vendor_files;  // NOLINT: set before GTK starts, read on its loop

// The main window to show again in a program started again without the
// stand-in. Set before GTK starts.
std::optional<MainWindowBefore> main_window_was;  // NOLINT

// A page of ours as the main window's address names it: the main page, with
// keys, in one word (the address is percent-encoded, so it holds no space).
bool main_page(std::string_view page) {
  if (!page.starts_with("index.html")) return false;
  return std::all_of(page.begin(), page.end(),
                     [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; });
}

}  // namespace

std::optional<WebKitRelease> parse_webkit_release(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  WebKitRelease release;
  const auto number = [](std::string_view part, unsigned& out) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return !part.empty() && error == std::errc() && end == part.data() + part.size();
  };
  if (!number(text.substr(0, dot), release.major) || !number(text.substr(dot + 1), release.minor)) {
    return std::nullopt;
  }
  return release;
}

std::vector<std::string> mesa_vendor_files(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  // glvnd sorts the files of all its folders together by file name.
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  for (const std::string& folder : folders) {
    // Read without exceptions: a folder that is gone or unreadable has none.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      if (path.extension() != ".json" || path.string().find(':') != std::string::npos) continue;
      std::ifstream in(path);
      const nlohmann::json vendor = nlohmann::json::parse(in, nullptr, false);
      if (vendor.is_discarded() || !vendor.is_object()) continue;
      const auto icd = vendor.find("ICD");
      if (icd == vendor.end() || !icd->is_object()) continue;
      const auto library = icd->find("library_path");
      if (library == icd->end() || !library->is_string()) continue;
      const std::string name = fs::path(library->get<std::string>()).filename().string();
      if (name.starts_with("libEGL_mesa.so"))
        found.emplace_back(path.filename().string(), path.string());
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> files;
  for (auto& [name, path] : found) files.push_back(std::move(path));
  return files;
}

std::optional<std::string> library_load_failure(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::string(why ? why : "dlopen failed");
  }
  ::dlclose(handle);
  return std::nullopt;
}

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

NoGlSettings keep_gl_out(std::string_view program_folder, WebKitRelease webkit,
                         const std::vector<std::string>& vendor_folders) {
  const EnvLookup env = [](const char* name) { return std::getenv(name); };
  NoGlSettings set;
  if (!env("GDK_GL")) set.gdk_gl = set_for_this_process("GDK_GL", "disable");
  const std::string dropped_variable(kEglStandInDroppedVariable);
  if (const char* dropped = env(dropped_variable.c_str())) {
    run::keep_to_this_process(dropped_variable, dropped);
    main_window_was = parse_main_window_text(dropped);
    set.egl_left_out =
        "quorvane: started again without the program's own EGL vendor, after a web process ended "
        "while it was in use; EGL is left to the system's drivers.";
    return set;
  }
  const std::optional<std::string> file =
      egl_stand_in_file(egl_stand_in_folders(program_folder), env);
  if (!file) return set;
  if (webkit != kEglStandInProvenWith) {
    set.egl_left_out = fmt::format(
        "quorvane: WebKitGTK {}.{} is not the release the program's own EGL vendor was proven "
        "with ({}.{}), so EGL is left to the system's drivers as before.",
        webkit.major, webkit.minor, kEglStandInProvenWith.major, kEglStandInProvenWith.minor);
    return set;
  }
  const std::string library =
      file->substr(0, file->rfind('/') + 1) + std::string(kEglStandInLibrary);
  if (std::optional<std::string> why = library_load_failure(library)) {
    set.egl_left_out = fmt::format(
        "quorvane: the program's own EGL vendor cannot be loaded ({}), so EGL is left to the "
        "system's drivers as before.",
        *why);
    return set;
  }
  std::string list = *file;
  for (const std::string& mesa : mesa_vendor_files(vendor_folders)) list += ":" + mesa;
  set.egl_vendor_files = set_for_this_process(kEglVendorFilesVariable, list);
  if (set.egl_vendor_files) named_vendor_files = list;
  return set;
}

// The page as it can travel in one environment variable, which the kernel
// takes up to 128 KiB long: a review's choices can make the address longer
// than that, and the program would not start again. Such a page keeps the
// keys of its tab and open sheets and loses the rest.
std::string page_to_hand_on(const std::string& page) {
  if (page.size() <= kHandedPageLimit) return page;
  const std::string::size_type query = page.find('?');
  std::string kept = page.substr(0, query);
  char separator = '?';
  for (std::string_view rest =
           query == std::string::npos ? "" : std::string_view(page).substr(query + 1);
       !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const std::string_view key = pair.substr(0, pair.find('='));
    if (key == "tab" || key == "sheet" || key == "settings" || key == "privacy") {
      kept += separator;
      kept += pair;
      separator = '&';
    }
  }
  return kept.size() <= kHandedPageLimit ? kept : std::string("index.html");
}

std::string main_window_text(const MainWindowBefore& window) {
  std::string text(kDroppedWithMainWindow);
  if (window.maximized) {
    text += " maximized";
  } else if (window.frame) {
    const Rect& f = *window.frame;
    text += fmt::format(" {} {} {} {}", f.x, f.y, f.width, f.height);
  }
  const std::string page = page_to_hand_on(window.page);
  return text + " " + (main_page(page) ? page : "index.html");
}

std::optional<MainWindowBefore> parse_main_window_text(std::string_view text) {
  if (!text.starts_with(kDroppedWithMainWindow)) return std::nullopt;
  text.remove_prefix(kDroppedWithMainWindow.size());
  if (!text.empty() && text.front() != ' ') return std::nullopt;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    const std::string_view word = text.substr(0, text.find(' '));
    if (!word.empty()) words.push_back(word);
    text.remove_prefix(word.size());
  }
  MainWindowBefore window;
  window.page = "index.html";
  if (words.empty()) return window;
  if (main_page(words.back())) window.page = words.back();
  std::array<int, 4> numbers{};
  const auto number = [](std::string_view word, int& out) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
    return error == std::errc() && end == word.data() + word.size();
  };
  if (words.size() == 2 && words[0] == "maximized") {
    window.maximized = true;
  } else if (words.size() == 5 && number(words[0], numbers[0]) && number(words[1], numbers[1]) &&
             number(words[2], numbers[2]) && number(words[3], numbers[3]) && numbers[2] > 0 &&
             numbers[3] > 0) {
    window.frame = Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
  }
  return window;
}

std::optional<EglRestart> restart_without_egl_stand_in(
    std::vector<std::string> environment, const std::optional<MainWindowBefore>& main_window) {
  if (named_vendor_files.empty()) return std::nullopt;
  named_vendor_files.clear();
  const std::string value =
      main_window ? main_window_text(*main_window) : std::string(kDroppedWithoutMainWindow);
  // What the program itself set is not the user's: the program started sets
  // it again, or, for the vendor, does not.
  const std::string vendor = std::string(kEglVendorFilesVariable) + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(vendor); });
  return EglRestart{
      run::with_var(std::move(environment), kEglStandInDroppedVariable, value),
      "quorvane: the pages' web process ended unexpectedly while the program's own EGL vendor "
      "was in use; starting again without it, with EGL left to the system's drivers."};
}

const std::optional<MainWindowBefore>& main_window_before_restart() { return main_window_was; }

}  // namespace qv::shell
