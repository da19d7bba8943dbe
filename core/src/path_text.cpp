/*
 * Reads path texts as sequences of components and builds new ones, working on characters alone.
 * ComponentCursor yields views into the caller's text, so that text must outlive them. relation()
 * walks two cursors in step, and both containment tests are thresholds on its result.
 */
#include "path_text.h"

namespace qv::path_text {

bool ComponentCursor::next(std::string_view& c, std::size_t& start) {
  while (at_ < path_.size()) {
    std::size_t end = path_.find('/', at_);
    if (end == std::string_view::npos) end = path_.size();
    const std::string_view piece = path_.substr(at_, end - at_);
    start = at_;
    // Steps past the slash, possibly beyond the end: for "a/b" the position goes 0, 2, 4 with size
    // 3, and the loop test then stops the next call.
    at_ = end + 1;
    if (!piece.empty() && piece != ".") {
      c = piece;
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentCursor cursor(path);
  for (std::string_view c; cursor.next(c);) out.push_back(c);
  return out;
}

namespace {

// How `path` stands to `folder`: -1 outside it, 0 the folder itself, 1 below it.
int relation(std::string_view path, std::string_view folder) {
  if (folder.empty() || path.empty()) return -1;
  // The cursor drops leading slashes, so without this test "/a/b" would count as below "a".
  if ((path.front() == '/') != (folder.front() == '/')) return -1;
  ComponentCursor p(path);
  ComponentCursor f(folder);
  std::string_view pc;
  std::string_view fc;
  while (f.next(fc)) {
    if (!p.next(pc) || pc != fc) return -1;
  }
  // The folder's components have all matched; one left over in the path puts it below.
  return p.next(pc) ? 1 : 0;
}

}  // namespace

bool at_or_below(std::string_view path, std::string_view folder) {
  return relation(path, folder) >= 0;
}

bool below(std::string_view path, std::string_view folder) { return relation(path, folder) > 0; }

std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string expand_home(std::string_view text, std::string_view home) {
  if (!text.starts_with("~/")) return std::string(text);
  std::string out(home);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(text.substr(2));
  return out;
}

}  // namespace qv::path_text
