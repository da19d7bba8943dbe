// Keeps GL drivers out of the program and WebKit's helper processes.
//
// Every page is drawn by the CPU, yet GL drivers get loaded twice over: GDK
// probes GLX for visuals when it starts (in the program and again in WebKit's
// web process, which starts GTK too), and WebKitGTK opens EGL in both. Any
// Mesa driver answering maps libLLVM: about 50 MiB of pages no drawing uses.
// So, before GTK and WebKit start, the program sets for itself and the
// processes WebKit starts:
// - GDK_GL=disable, which GDK reads once as it starts;
// - an EGL vendor of its own for libglvnd (app/shell/egl) whose displays
//   offer no GL at all, named through the variable glvnd reads.
// The programs Quorvane runs itself (git, xdg-open, curl, the tools) get the
// user's environment without either (run::keep_to_this_process). A variable
// the user set is left as it is, and when the user chose EGL vendors
// themselves, or the vendor is not where the program looks, EGL is Mesa's as
// before.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// The variable through which glvnd takes its list of vendor files.
inline constexpr std::string_view kEglVendorFilesVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";

// The stand-in's vendor file and the library it names, side by side.
inline constexpr std::string_view kEglStandInFile = "qv_egl_none.json";
inline constexpr std::string_view kEglStandInLibrary = "libqv_egl_none.so";

// The folders the stand-in may be in, for a program in `program_folder`:
// beside the program (the build folder), then where the package installs it.
// None for an empty `program_folder` (the program's path is unknown).
std::vector<std::string> egl_stand_in_folders(std::string_view program_folder);

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The vendor file to name: in the first of `folders` that holds both the
// vendor file and its library as regular files (a folder whose path holds a
// colon is passed over: glvnd's list is colon-separated). None when no folder
// does, or when the user chose EGL vendors or the platform themselves (any of
// glvnd's vendor variables or EGL_PLATFORM set, even empty). Reads only the
// disk and `env`.
std::optional<std::string> egl_stand_in_file(const std::vector<std::string>& folders,
                                             const EnvLookup& env);

// What keep_gl_out set, each as its "NAME=value" entry; none where it left
// the environment as it was.
struct NoGlSettings {
  std::optional<std::string> gdk_gl;
  std::optional<std::string> egl_vendor_files;
};

// Sets GDK_GL=disable (unless the user set GDK_GL) and names the EGL
// stand-in found for a program in `program_folder` (see egl_stand_in_file),
// for this process and the processes WebKit starts; keeps both from every
// program started through run::.
// Requires: no other thread reads or writes the environment meanwhile (call it
// before GTK starts).
NoGlSettings keep_gl_out(std::string_view program_folder);

}  // namespace qv::shell
