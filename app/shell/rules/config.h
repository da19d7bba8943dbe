// The application's compiled-in configuration: its identity, the origin its
// pages are served on, the content security policy, the two windows and the
// tray icon's menu. Nothing here is read at run time.
#pragma once

#include <array>
#include <string_view>

#include "paths.h"
#include "version.h"

namespace qv::shell::config {

inline constexpr std::string_view kProductName = "Quorvane";
using qv::kVersion;  // generated from the project's VERSION
inline constexpr std::string_view kIdentifier = "com.veltrano.quorvane";
inline constexpr std::string_view kPackageName = "quorvane-app";

// The data folder is named after the identifier; the core computes it, so the
// two must never drift apart.
static_assert(kIdentifier == qv::paths::kAppId);

// The pages live on a scheme of our own. Every page address starts with kOrigin.
inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kOrigin = "quorvane://localhost/";

// The policy sent with every HTML page. Our pages reach the shell through the
// web view's script messages, which have no network origin, so default-src
// names no IPC origin beyond the "ipc:" scheme. No script-src is added: the
// shell's only script in the pages is a user script, which the policy does not
// govern, so there are no hashes to allow.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The two windows, by label.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPopoverLabel = "popover";
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr std::string_view kMainPageWithSheet = "index.html?sheet=ready";
inline constexpr std::string_view kPopoverPage = "index.html?window=popover";
inline constexpr int kMainWidth = 920;
inline constexpr int kMainHeightWelcomed = 640;
inline constexpr int kMainHeightWelcome = 560;
inline constexpr int kMainMinWidth = 840;
inline constexpr int kMainMinHeight = 420;
inline constexpr int kPopoverWidth = 340;
inline constexpr int kPopoverHeight = 300;
// Where the window buttons sit over the page's own toolbar: from the window's
// edge at their side (left or right, as the desktop lays them out) and from
// the top. A toolbar side without buttons keeps the page's own padding.
inline constexpr int kWindowButtonsLeft = 14;
inline constexpr int kWindowButtonsTop = 13;
inline constexpr int kToolbarEdgePadding = 14;

// The tray icon and its menu, in menu order; an empty id is a separator.
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Quorvane";
struct MenuEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr std::array<MenuEntry, 4> kMenu = {{
    {"open", "Open Quorvane"},
    {"look", "Look again"},
    {"", ""},
    {"quit", "Quit Quorvane"},
}};

// What a window shows in place of its page when the page's web process keeps
// ending (see web_process_ends.h), and its button that tries again.
inline constexpr std::string_view kPagesStoppedTitle = "Quorvane can't show this window";
inline constexpr std::string_view kPagesStoppedText =
    "The part of Quorvane that draws it stopped several times in a row.";
inline constexpr std::string_view kPagesStoppedButton = "_Try Again";

// Guards one running instance per user when the session bus cannot.
inline constexpr std::string_view kLockFileName = "quorvane.lock";

}  // namespace qv::shell::config
