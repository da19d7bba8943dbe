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
//
// The vendor rests on what one WebKitGTK release asks of EGL, and a vendor
// that cannot answer leaves WebKit's web process without a display, so that
// it aborts and the window stays blank. So it fails safe:
// - it is named only with the WebKitGTK release it was proven with, and only
//   when its library loads; otherwise EGL is Mesa's as before, and standard
//   error says why;
// - Mesa's vendor files are listed after it: glvnd loads Mesa's EGL library
//   (a few small libraries, no GL driver) but asks it only for a display ours
//   does not give, so a vendor whose displays fail falls back by itself;
// - when a web process ends unexpectedly, the program starts again once,
//   without it (restart_without_egl_stand_in). Dropping the vendor in place
//   would mean changing the environment while the core's threads read it,
//   which glibc does not make safe; a new program image is given an
//   environment of its own instead, and WebKit's processes inherit it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placement.h"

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

// A WebKitGTK release, as webkit_get_major_version() and _minor_ give it.
struct WebKitRelease {
  unsigned major = 0;
  unsigned minor = 0;
  bool operator==(const WebKitRelease&) const = default;
};

// The release the stand-in was proven with: what it asked of EGL, drawing by
// the CPU, is all the stand-in answers. Another release may ask more.
inline constexpr WebKitRelease kEglStandInProvenWith{2, 50};

// "MAJOR.MINOR" as a release; none for anything else.
std::optional<WebKitRelease> parse_webkit_release(std::string_view text);

// glvnd's own folders of vendor files, where Mesa's is installed.
inline const std::vector<std::string> kGlvndVendorFolders = {"/etc/glvnd/egl_vendor.d",
                                                             "/usr/share/glvnd/egl_vendor.d"};

// Mesa's vendor files in `folders`: the ".json" files whose library is
// Mesa's EGL (libEGL_mesa), in glvnd's order (by file name). Files that
// cannot be read or parsed are passed over.
std::vector<std::string> mesa_vendor_files(const std::vector<std::string>& folders);

// Why the library `path` cannot be loaded (dlopen's own words), or none when
// it loads. It is loaded and closed again.
std::optional<std::string> library_load_failure(const std::string& path);

// What keep_gl_out set, each as its "NAME=value" entry; none where it left
// the environment as it was. `egl_left_out` is the line for standard error
// when a stand-in was found but is not named, and why.
struct NoGlSettings {
  std::optional<std::string> gdk_gl;
  std::optional<std::string> egl_vendor_files;
  std::optional<std::string> egl_left_out;
};

// Sets GDK_GL=disable (unless the user set GDK_GL) and names the EGL
// stand-in found for a program in `program_folder` (see egl_stand_in_file),
// then Mesa's vendor files from `vendor_folders`, for this process and the
// processes WebKit starts; keeps both from every program started through
// run::. The stand-in is left out, and egl_left_out says why, when `webkit`
// is not the release it was proven with or its library does not load.
// In a program started again without the stand-in
// (kEglStandInDroppedVariable set by restart_without_egl_stand_in) none is
// named, and egl_left_out says so; the variable stays with this process and
// WebKit's, never with the programs started through run::.
// Requires: no other thread reads or writes the environment meanwhile (call it
// before GTK starts).
NoGlSettings keep_gl_out(std::string_view program_folder, WebKitRelease webkit,
                         const std::vector<std::string>& vendor_folders = kGlvndVendorFolders);

// The variable a program started again without the stand-in finds set, and
// its values: whether the main window was shown, to show it again, followed
// for a shown window by where it was (see main_window_text).
inline constexpr std::string_view kEglStandInDroppedVariable = "QUORVANE_EGL_STAND_IN";
inline constexpr std::string_view kDroppedWithMainWindow = "dropped-main-window";
inline constexpr std::string_view kDroppedWithoutMainWindow = "dropped";

// The main window as it was shown before the program started again, to show
// it the same way: its page, relative to the pages' origin (the address keeps
// the open tab), and its place and size as GTK gives them
// (gtk_window_get_position, gtk_window_get_size), or maximised. Neither place
// nor maximised: where a new window goes.
struct MainWindowBefore {
  std::string page;
  std::optional<Rect> frame;
  bool maximized = false;
  bool operator==(const MainWindowBefore& other) const {
    const auto same = [](const std::optional<Rect>& a, const std::optional<Rect>& b) {
      return a.has_value() == b.has_value() &&
             (!a ||
              (a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height));
    };
    return page == other.page && same(frame, other.frame) && maximized == other.maximized;
  }
};

// The longest page handed to a program started again: beside the place and
// size it travels in one environment variable, which the kernel takes up to
// 128 KiB long.
inline constexpr std::size_t kHandedPageLimit = 64 * 1024;

// kDroppedWithMainWindow, then " X Y WIDTH HEIGHT" or " maximized" when
// known, then " PAGE". A page longer than kHandedPageLimit keeps only the
// keys of its tab and its open sheets.
std::string main_window_text(const MainWindowBefore& window);
// The window main_window_text wrote; for kDroppedWithMainWindow alone, or a
// place or page it could not have written, the main page where a new window
// goes. None for any other text.
std::optional<MainWindowBefore> parse_main_window_text(std::string_view text);

// How the program is to start again without the stand-in.
struct EglRestart {
  // The environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // The line for standard error.
  std::string line;
};

// After a web process ended unexpectedly: when keep_gl_out named the
// stand-in, the environment to start the program again with: `environment`
// (the user's, as run::environment() gives it: without the stand-in or
// GDK_GL=disable) with kEglStandInDroppedVariable set, so that the program
// started names no stand-in and shows the main window again as it was when
// `main_window` is given (it was shown). None when it was not named, or once
// it was asked already: the program starts again once. Changes no
// environment variable.
std::optional<EglRestart> restart_without_egl_stand_in(
    std::vector<std::string> environment, const std::optional<MainWindowBefore>& main_window);

// The main window to show again in a program started again without the
// stand-in, when it was shown (read by keep_gl_out's caller after it ran).
const std::optional<MainWindowBefore>& main_window_before_restart();

}  // namespace qv::shell
