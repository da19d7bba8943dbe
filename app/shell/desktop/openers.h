// Showing a file in the file manager and opening a web address, through the
// desktop's own services. Nothing here launches the file it shows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qv::shell {

// The outside programs and services the openers use; tests replace them.
struct Openers {
  std::string xdg_open = "/usr/bin/xdg-open";
  // Asks the file manager to show the item at `uri` selected in its folder;
  // false when no file manager answered.
  std::function<bool(const std::string& uri)> show_items;
};

// The openers of this session: the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus, and xdg-open.
Openers session_openers();

// ShowItems on the bus whose address is given (a test's private bus).
std::function<bool(const std::string& uri)> show_items_on(std::string bus_address);

// The file:// URI of an absolute path, percent-encoded; empty for anything else.
std::string file_uri(std::string_view path);

// Shows `path` in the file manager: ShowItems with its URI, else xdg-open on
// the URI of its parent folder when that is a folder. A relative path does
// nothing. Blocks while the file manager answers.
void reveal_path(const Openers& openers, std::string_view path);

// Starts xdg-open with the address, detached; failures are dropped. An
// address that could read as an option is never passed.
void open_address_with(const Openers& openers, std::string_view address);

}  // namespace qv::shell
