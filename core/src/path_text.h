// Path texts as the core compares and builds them: by whole components, on the
// text alone. Nothing here touches a file or resolves a link.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::path_text {

// The components of a path text one at a time: repeated and trailing "/" and
// "." make none, ".." is a component like any name (texts are never resolved).
// Builds no list, so it is cheap enough for every item of every view.
class ComponentCursor final {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  // The next component into `c` and where it begins into `start`; false after
  // the last.
  bool next(std::string_view& c, std::size_t& start);
  bool next(std::string_view& c) {
    std::size_t start = 0;
    return next(c, start);
  }

 private:
  std::string_view path_;
  std::size_t at_ = 0;
};

// All components at once, by the same rules.
std::vector<std::string_view> components(std::string_view path);

// Whether `path` is `folder` or lies below it, comparing whole components:
// "/a/b" lies below "/a", "/ab" does not. Repeated and trailing "/" and "."
// make no difference; ".." is compared as a name. An absolute path never lies
// below a relative folder, nor a relative one below an absolute folder. An
// empty folder holds nothing, not even "": an unset folder must never put
// everything in reach. "/" holds every absolute path.
bool at_or_below(std::string_view path, std::string_view folder);

// at_or_below(), and not `folder` itself.
bool below(std::string_view path, std::string_view folder);

// `name` inside `folder`, with one "/" between them: "/a" and "b" give "/a/b",
// "/" and "b" give "/b", an empty folder gives "/b". `name` is appended as it
// stands.
std::string join(std::string_view folder, std::string_view name);

// A text "~/rest" as `rest` inside `home` (one "/" between them, none added
// to an empty home); every other text ("~", "~ann/x", absolute, relative,
// empty) unchanged. `rest` is never read as a path of its own: "~//x" stays
// inside the home folder.
std::string expand_home(std::string_view text, std::string_view home);

}  // namespace qv::path_text
