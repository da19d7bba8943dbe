// The scan's pure rules: idle days and their words, the deletion line of a
// path, manifest look-ups, labels, and the text tests that sort what the walk
// found. Nothing here touches the disk or runs a program, so every boundary
// can be tested exactly. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

// One day in seconds, for every idle-days figure.
inline constexpr std::int64_t kDaySeconds = 86'400;

// Smallest allocated size of anything the scan offers or shows as an item
// (a place, a project folder, a Node version, a game, a library, a runtime).
inline constexpr std::uint64_t kItemFloorBytes = 20'000'000;
// Smallest reclaimable size of a Docker row.
inline constexpr std::uint64_t kDockerFloorBytes = 100'000'000;
// Smallest remainder of a top-level folder, not covered by items, for an area.
inline constexpr std::uint64_t kAreaFloorBytes = 500'000'000;

// Days from `t` to `now` (both seconds since 1970), never below 0. The
// difference saturates instead of overflowing for absurd times.
double idle_days(std::int64_t t, std::int64_t now);

// `days` rounded half away from zero, saturated to the signed 64-bit range;
// not-a-number gives 0.
std::int64_t round_days(double days);

// "Used today", "Idle 1 day" or "Idle {n} days" for `days` rounded.
std::string idle_text(double days);

// The shell line that deletes `path`: "rm -rf -- " and the path in single
// quotes, each single quote inside written as '\''. Inside single quotes a
// POSIX shell expands nothing, so the line names exactly this path whatever
// it holds (spaces, "$", backquotes, line breaks), also when copied by hand.
std::string rm_command(std::string_view path);

// The value of `key` in an app manifest: the first `"key"<blanks>"value"`.
// The key goes into the expression unchanged; callers pass fixed words.
std::optional<std::string> acf_value(std::string_view text, std::string_view key);

// A signed decimal (optional "+" or "-"), or 0 for anything else or overflow.
std::int64_t parse_i64_or_zero(std::string_view text);

// "{Month} {year}" in UTC of `now` minus trunc(`days` x 86,400) seconds.
std::string month_year(double days, std::int64_t now);

// The words that name a build-output folder by its own name ("dependencies",
// "virtualenv", ..., "build output").
std::string_view build_output_words(std::string_view folder_name);

// The name part of an `each` item's label. `relative` is the entry's path
// relative to the place's folder; `suffix` is the place's suffix, if any.
std::string each_label_name(std::string_view place_id, std::string_view relative,
                            const std::optional<std::string>& suffix);

// A versioned folder's name without its version: the first match of
// "(?i)[-_@]v?\d[\w.+-]*$" removed (the whole name when nothing matches).
std::string version_base(std::string_view name);

// Whether a Node version (a folder name without its leading "v"s) matches a
// default or a pin: the text is not empty and the version starts with the text
// without its leading "v"s.
bool node_version_matches(std::string_view pin_or_default, std::string_view version);

// The text without its leading "v" characters.
std::string_view strip_leading_v(std::string_view text);

// Whether a game store's install folder text names a folder inside the store's
// "common" folder: not empty, not absolute, and no component is "." or "..".
// Anything else would send the measurement (and an offer) outside the store.
bool safe_install_dir(std::string_view install_dir);

// Whether an app id may go into the hand-off address "steam://uninstall/{}":
// only ASCII digits, as the store writes them.
bool safe_app_id(std::string_view app_id);

// Whether `path` lies under `folder` by whole components (a folder lies under
// itself: path_text::at_or_below) and its text begins with the folder's
// (trailing "/" aside), so that a caller may cut the folder off.
bool under(std::string_view path, std::string_view folder);

// The host of a download source: the third "/"-separated part, or the whole
// source when it has fewer than three parts.
std::string source_host(std::string_view source);

// Lower-case extension of a file name ("" when none); ".bashrc" has none.
std::string lower_extension(std::string_view file_name);

// Whether a content-type tree text names a media type.
bool media_content_type(std::string_view content_types);

// Whether a lower-case extension is one of the media extensions.
bool media_extension(std::string_view ext);

// Whether a file is an installer by its lower-case extension and whether it
// lies in the Downloads folder.
bool installer_extension(std::string_view ext, bool in_downloads);

// The guess and its reason for a large media file.
struct MediaGuess {
  std::string_view guess;
  std::string_view why;
};
MediaGuess media_guess(std::string_view file_name, std::string_view path, bool in_projects,
                       bool in_movies, bool has_source);

// The walk's progress message and fraction for the current folder and the
// bytes measured so far.
struct WalkReport {
  std::string message;
  float fraction = 0;
};
WalkReport walk_report(std::string_view home, std::string_view folder, std::uint64_t measured,
                       double divisor);

// 0.8 x used bytes, raised to 1,000,000,000.
double progress_divisor(std::uint64_t used_bytes);

// Where editors and their plugin managers install extensions and plugins,
// relative to the home folder. What lies there came with an install, not
// with a build of the user's own project (a plugin's node_modules, a
// language server's packages), and no project's install puts it back.
inline constexpr std::string_view kEditorInstallFolders[] = {
    // Vim and Neovim: vim-plug, Vundle and pathogen, native packages (packer
    // installs there too), lazy.nvim, dein, mason's tools, coc's extensions.
    ".vim/plugged", ".vim/bundle", ".vim/pack", ".vim/dein", ".config/nvim/plugged",
    ".config/nvim/bundle", ".config/nvim/pack", ".local/share/nvim/plugged",
    ".local/share/nvim/site/pack", ".local/share/nvim/lazy", ".local/share/nvim/mason",
    ".cache/dein", ".config/coc/extensions",
    // VS Code's kin: code-server, and the data folders of Code, Code OSS,
    // VSCodium, Cursor and Windsurf (their ~/.<name>/extensions and remote
    // servers are matched by pattern).
    ".local/share/code-server", ".config/Code", ".config/Code - OSS", ".config/Code - Insiders",
    ".config/VSCodium", ".config/Cursor", ".config/Windsurf",
    // JetBrains IDEs' plugins and data, Eclipse's shared plugin pool.
    ".local/share/JetBrains", ".config/JetBrains", ".p2",
    // Zed's extensions and language servers.
    ".local/share/zed",
    // Sublime Text's packages.
    ".config/sublime-text", ".config/sublime-text-3",
    // Atom's and Pulsar's packages.
    ".atom/packages", ".pulsar/packages",
    // Emacs: package.el, straight.el, el-get, quelpa, Doom's own store.
    ".emacs.d/elpa", ".emacs.d/straight", ".emacs.d/el-get", ".emacs.d/quelpa", ".emacs.d/.local",
    ".config/emacs/elpa", ".config/emacs/straight", ".config/emacs/el-get",
    ".config/emacs/quelpa", ".config/emacs/.local",
    // Kakoune's plug.kak, micro's plugins.
    ".config/kak/plugins", ".config/micro/plug"};

// Whether a build-output candidate lies inside software the user installed
// rather than inside a project: anything in nvm's versions folder, in pnpm's,
// yarn's or bun's global packages, in an editor's remote server
// ("~/.<name>-server", "~/.<name>-server-insiders"), in an editor's installed
// extensions, "~/.<editor>/extensions" (~/.vscode, ~/.cursor and their kin),
// "~/.<IDE>/config/plugins", and in any folder of kEditorInstallFolders.
// Text only.
bool inside_installed_software(std::string_view home, std::string_view path);

// When `path` is the "lib/node_modules" folder of a possible Node installation
// or global package prefix, that folder (the caller looks at what it holds).
std::optional<std::string> node_installation_of(std::string_view path);

}  // namespace qv::scan
