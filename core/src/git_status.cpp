// "git status --porcelain" counted from the repository's index and work tree,
// for the plain case only: the index says what HEAD's tree says, and no
// entry of the work tree needs git to read a file's content or to judge an
// untracked name. Every other case gives none, and git is asked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "git_files.h"
#include "git_files_internal.h"

extern char** environ;

namespace qv::probe::git_files {
namespace {

using detail::read_small_file;

constexpr std::size_t kOidBytes = 20;  // SHA-1: other formats turn on an extension
constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
constexpr std::size_t kMaxIndexBytes = 64u << 20;
constexpr std::size_t kMaxIgnoreBytes = 1u << 20;
// Trees read to compare the index with HEAD, beyond which git is asked.
constexpr std::size_t kMaxTreesRead = 4096;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::string hex_of(const unsigned char* oid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * kOidBytes, '0');
  for (std::size_t i = 0; i < kOidBytes; ++i) {
    hex[2 * i] = kDigits[oid[i] >> 4];
    hex[2 * i + 1] = kDigits[oid[i] & 15];
  }
  return hex;
}

// git's own variables that change no answer of status; any other GIT_*
// (GIT_INDEX_FILE, GIT_WORK_TREE, GIT_CONFIG_*, GIT_ATTR_SOURCE...) leaves
// the count to git.
bool plain_environment() {
  static constexpr std::string_view kHarmless[] = {
      "GIT_SSL_CAINFO",  "GIT_SSL_CAPATH",       "GIT_SSL_NO_VERIFY",   "GIT_ASKPASS",
      "GIT_EDITOR",      "GIT_SEQUENCE_EDITOR",  "GIT_PAGER",           "GIT_SSH",
      "GIT_SSH_COMMAND", "GIT_TERMINAL_PROMPT",  "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",
      "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_HTTP_USER_AGENT"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("GIT_")) continue;
    const std::string_view name = var.substr(0, var.find('='));
    if (std::find(std::begin(kHarmless), std::end(kHarmless), name) == std::end(kHarmless)) {
      return false;
    }
  }
  return true;
}

// ---- The repository's own configuration file: only whether it is bare ----

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The values of core.bare in `text`, in order; none when the file holds
// anything a plain reading could get wrong (quotes, escapes, continued
// lines, includes, a header with more than a quoted subsection).
std::optional<std::vector<std::string>> bare_values(std::string_view text) {
  std::vector<std::string> values;
  std::string section;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.find('\\') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return std::nullopt;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      std::string_view inside = line.substr(1, line.size() - 2);
      const std::size_t space = inside.find(' ');
      const std::string_view name = inside.substr(0, space);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.';
          })) {
        return std::nullopt;
      }
      if (space != std::string_view::npos) {
        const std::string_view sub = inside.substr(space + 1);
        if (sub.size() < 2 || sub.front() != '"' || sub.back() != '"' ||
            sub.substr(1, sub.size() - 2).find('"') != std::string_view::npos) {
          return std::nullopt;
        }
        if (name.find('.') != std::string_view::npos) return std::nullopt;
      }
      section = lower(name);
      if (section == "include" || section == "includeif") return std::nullopt;
      if (space != std::string_view::npos) section += " subsection";  // never plain "core"
      continue;
    }
    if (line.find('"') != std::string_view::npos) return std::nullopt;
    const std::size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-';
        })) {
      return std::nullopt;
    }
    if (section.empty()) return std::nullopt;
    if (section != "core" || lower(key) != "bare") continue;
    if (eq == std::string_view::npos) {
      values.emplace_back("true");  // a name alone is true
      continue;
    }
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.find('#') != std::string_view::npos || value.find(';') != std::string_view::npos) {
      return std::nullopt;
    }
    values.emplace_back(lower(value));
  }
  return values;
}

// ---- The index ----

struct Entry {
  std::string path;
  std::uint32_t ctime_s, ctime_ns, mtime_s, mtime_ns, dev, ino, mode, uid, gid, size;
  std::string oid;  // hex
};

struct Index {
  std::vector<Entry> entries;  // stage 0 only, in git's order
  // The cache tree's valid nodes: path ("" for the root) -> (entries, tree).
  std::map<std::string, std::pair<std::uint64_t, std::string>> trees;
  std::uint32_t mtime_s = 0;  // the index file's own time, as git compares it
};

// A path git writes into an index: components that are neither empty, ".",
// "..", nor ".git".
bool plain_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    start = end + 1;
  }
  return true;
}

// The cache tree extension: nodes in pre-order, each "<name>\0<entries>
// <subtrees>\n" and, when valid (entries >= 0), the tree's object name.
bool read_cache_tree(std::string_view& data, const std::string& parent, bool root, Index& into,
                     int depth) {
  if (depth > 4096) return false;
  const std::size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return false;
  const std::string name(data.substr(0, nul));
  data.remove_prefix(nul + 1);
  const std::size_t space = data.find(' ');
  const std::size_t newline = data.find('\n');
  if (space == std::string_view::npos || newline == std::string_view::npos || space > newline) {
    return false;
  }
  std::int64_t count = 0;
  std::uint64_t subtrees = 0;
  {
    const std::string_view c = data.substr(0, space);
    const std::string_view s = data.substr(space + 1, newline - space - 1);
    const auto [ce, cec] = std::from_chars(c.data(), c.data() + c.size(), count);
    const auto [se, sec] = std::from_chars(s.data(), s.data() + s.size(), subtrees);
    if (cec != std::errc() || ce != c.data() + c.size() || sec != std::errc() ||
        se != s.data() + s.size()) {
      return false;
    }
  }
  data.remove_prefix(newline + 1);
  if (root != name.empty()) return false;
  const std::string path = root ? std::string() : (parent.empty() ? name : parent + "/" + name);
  if (count >= 0) {
    if (data.size() < kOidBytes) return false;
    into.trees[path] = {static_cast<std::uint64_t>(count),
                        hex_of(reinterpret_cast<const unsigned char*>(data.data()))};
    data.remove_prefix(kOidBytes);
  }
  for (std::uint64_t i = 0; i < subtrees; ++i) {
    if (!read_cache_tree(data, path, false, into, depth + 1)) return false;
  }
  return true;
}

// git's varint of index version 4.
std::optional<std::uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
  if (p >= end) return std::nullopt;
  unsigned char c = *p++;
  std::uint64_t value = c & 127;
  while (c & 128) {
    value += 1;
    if (value == 0 || (value >> 57) != 0 || p >= end) return std::nullopt;
    c = *p++;
    value = (value << 7) + (c & 127);
  }
  return value;
}

// The index of versions 2 to 4, when every entry is a plain file or
// executable at stage 0 with no flag that changes how git compares it
// (assume-unchanged, skip-worktree, intent-to-add), and every extension is
// one that changes nothing status counts (the cache tree, resolve-undo and
// the two that only speed loading). An untracked cache, a file-system
// monitor's state, a split or sparse index, or any unknown one: none.
std::optional<Index> read_index(const std::string& git_dir) {
  const int fd = ::open((git_dir + "/index").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string bytes;
  bool read_whole = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxIndexBytes) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    read_whole = got == bytes.size();
  }
  ::close(fd);
  if (!read_whole || bytes.size() < 12 + kOidBytes) return std::nullopt;

  Index index;
  index.mtime_s = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = base + bytes.size() - kOidBytes;  // before the checksum
  if (std::memcmp(base, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(base + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(base + 8);
  const unsigned char* p = base + 12;
  std::string previous;
  index.entries.reserve(std::min<std::size_t>(count, bytes.size() / 62));
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* const start = p;
    if (end - p < 62) return std::nullopt;
    Entry e;
    e.ctime_s = be32(p);
    e.ctime_ns = be32(p + 4);
    e.mtime_s = be32(p + 8);
    e.mtime_ns = be32(p + 12);
    e.dev = be32(p + 16);
    e.ino = be32(p + 20);
    e.mode = be32(p + 24);
    e.uid = be32(p + 28);
    e.gid = be32(p + 32);
    e.size = be32(p + 36);
    e.oid = hex_of(p + 40);
    const std::uint16_t flags = be16(p + 60);
    p += 62;
    if (flags & 0x8000) return std::nullopt;           // assume unchanged
    if (((flags >> 12) & 3) != 0) return std::nullopt;  // unmerged
    if (flags & 0x4000) {                               // extended flags
      if (version < 3 || end - p < 2) return std::nullopt;
      if (be16(p) != 0) return std::nullopt;  // skip-worktree, intent-to-add, or unknown
      p += 2;
    }
    if (e.mode != 0100644 && e.mode != 0100755) return std::nullopt;
    if (version == 4) {
      const auto strip = varint(p, end);
      if (!strip || *strip > previous.size()) return std::nullopt;
      const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, end - p));
      if (nul == nullptr) return std::nullopt;
      e.path = previous.substr(0, previous.size() - *strip);
      e.path.append(reinterpret_cast<const char*>(p), nul - p);
      p = nul + 1;
    } else {
      const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, end - p));
      if (nul == nullptr) return std::nullopt;
      e.path.assign(reinterpret_cast<const char*>(p), nul - p);
      const std::size_t length = flags & 0xfff;
      if (length < 0xfff && length != e.path.size()) return std::nullopt;
      // Each entry is padded with one to eight NULs to a multiple of eight.
      const std::size_t size = ((static_cast<std::size_t>(p - start) + e.path.size() + 8) & ~std::size_t{7});
      if (static_cast<std::size_t>(end - start) < size) return std::nullopt;
      p = start + size;
    }
    if ((flags & 0xfff) < 0xfff && (flags & 0xfff) != e.path.size()) return std::nullopt;
    if (!plain_path(e.path)) return std::nullopt;
    if (i > 0 && !(previous < e.path)) return std::nullopt;  // git's order, no duplicates
    previous = e.path;
    index.entries.push_back(std::move(e));
  }
  while (p < end) {
    if (end - p < 8) return std::nullopt;
    const std::string_view signature(reinterpret_cast<const char*>(p), 4);
    const std::uint32_t size = be32(p + 4);
    p += 8;
    if (static_cast<std::size_t>(end - p) < size) return std::nullopt;
    std::string_view data(reinterpret_cast<const char*>(p), size);
    if (signature == "TREE") {
      if (!data.empty()) {
        if (!read_cache_tree(data, std::string(), true, index, 0) || !data.empty()) {
          return std::nullopt;
        }
      }
    } else if (signature != "REUC" && signature != "EOIE" && signature != "IEOT") {
      return std::nullopt;
    }
    p += size;
  }
  return index;
}

// ---- The index against HEAD's tree ----

// The tree a commit names; with a commit graph the commit is also in, only
// when the graph names the same tree (git may take it from either).
std::optional<std::string> commit_tree(const std::string& git_dir, const std::string& commit);

// The root tree the commit graph file records for `commit`: the tree, the
// empty text when the graph does not hold the commit, none when the graph
// cannot be read.
std::optional<std::string> graph_tree(const std::string& git_dir, const std::string& commit) {
  const auto graph = read_small_file(git_dir + "/objects/info/commit-graph", 256u << 20);
  if (!graph) return std::nullopt;
  const auto* g = reinterpret_cast<const unsigned char*>(graph->data());
  const std::size_t size = graph->size();
  // "CGPH", version 1, SHA-1, chunk count, base graphs (0: a single file).
  if (size < 8 + kOidBytes || std::memcmp(g, "CGPH", 4) != 0 || g[4] != 1 || g[5] != 1 ||
      g[7] != 0) {
    return std::nullopt;
  }
  const std::size_t chunks = g[6];
  if (size < 8 + (chunks + 1) * 12) return std::nullopt;
  std::uint64_t fanout = 0, lookup = 0, data = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const unsigned char* c = g + 8 + i * 12;
    const std::uint64_t offset = (std::uint64_t{be32(c + 4)} << 32) | be32(c + 8);
    if (offset > size) return std::nullopt;
    if (std::memcmp(c, "OIDF", 4) == 0) fanout = offset;
    if (std::memcmp(c, "OIDL", 4) == 0) lookup = offset;
    if (std::memcmp(c, "CDAT", 4) == 0) data = offset;
  }
  if (fanout == 0 || lookup == 0 || data == 0 || fanout + 256 * 4 > size) return std::nullopt;
  const std::uint32_t total = be32(g + fanout + 255 * 4);
  if (lookup + std::uint64_t{total} * kOidBytes > size ||
      data + std::uint64_t{total} * (kOidBytes + 16) > size) {
    return std::nullopt;
  }
  unsigned char want[kOidBytes];
  for (std::size_t i = 0; i < kOidBytes; ++i) {
    std::from_chars(commit.data() + 2 * i, commit.data() + 2 * i + 2, want[i], 16);
  }
  std::uint32_t lo = want[0] == 0 ? 0 : be32(g + fanout + (want[0] - 1) * 4);
  std::uint32_t hi = be32(g + fanout + want[0] * 4);
  if (lo > hi || hi > total) return std::nullopt;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int cmp = std::memcmp(g + lookup + std::uint64_t{mid} * kOidBytes, want, kOidBytes);
    if (cmp == 0) return hex_of(g + data + std::uint64_t{mid} * (kOidBytes + 16));
    if (cmp < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::string();
}

std::optional<std::string> commit_tree(const std::string& git_dir, const std::string& commit) {
  const auto object = detail::read_whole_object(git_dir, commit);
  if (!object || object->type != "commit") return std::nullopt;
  const std::string_view body = object->body;
  if (!body.starts_with("tree ") || body.size() < 5 + 2 * kOidBytes + 1 ||
      body[5 + 2 * kOidBytes] != '\n') {
    return std::nullopt;
  }
  std::string tree(body.substr(5, 2 * kOidBytes));
  if (!std::all_of(tree.begin(), tree.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  struct stat st;
  if (::lstat((git_dir + "/objects/info/commit-graphs").c_str(), &st) == 0) return std::nullopt;
  if (::lstat((git_dir + "/objects/info/commit-graph").c_str(), &st) == 0) {
    const auto in_graph = graph_tree(git_dir, commit);
    if (!in_graph || (!in_graph->empty() && *in_graph != tree)) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  return tree;
}

// Whether the tree `tree`, at `prefix` ("" or ending in "/"), holds exactly
// the index entries from `at` on that lie under the prefix, each with the
// same mode and object, as "diff-index --cached" finds them: a subtree whose
// cache-tree node is valid and names the same tree is taken as equal
// without being read, as git takes it. Advances `at` past them.
bool same_as_tree(const std::string& git_dir, const std::string& tree, const std::string& prefix,
                  const Index& index, std::size_t& at, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  const auto object = detail::read_whole_object(git_dir, tree);
  if (!object || object->type != "tree") return false;
  std::string_view rest = object->body;
  std::string previous;  // in git's tree order: a folder's name sorts as if it ended in "/"
  const auto& entries = index.entries;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view mode = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || rest.size() < nul + 1 + kOidBytes) return false;
    const std::string name(rest.substr(0, nul));
    const std::string oid = hex_of(reinterpret_cast<const unsigned char*>(rest.data() + nul + 1));
    rest.remove_prefix(nul + 1 + kOidBytes);
    if (name.empty() || name == "." || name == ".." || name == ".git" ||
        name.find('/') != std::string::npos) {
      return false;
    }
    const bool folder = mode == "40000";
    const std::string sort_key = folder ? name + "/" : name;
    if (!previous.empty() && !(previous < sort_key)) return false;
    previous = sort_key;
    const std::string path = prefix + name;
    if (folder) {
      const std::string below = path + "/";
      std::size_t n = 0;
      while (at + n < entries.size() && entries[at + n].path.starts_with(below)) ++n;
      if (n == 0) return false;  // removed from the index
      const auto node = index.trees.find(path);
      if (node != index.trees.end() && node->second.second == oid) {
        if (node->second.first != n) return false;  // git would skip another count
        at += n;
        continue;
      }
      const std::size_t first = at;
      if (!same_as_tree(git_dir, oid, below, index, at, budget) || at != first + n) return false;
      continue;
    }
    if (mode != "100644" && mode != "100755") return false;
    if (at >= entries.size()) return false;
    const Entry& e = entries[at];
    if (e.path != path || e.oid != oid || (e.mode == 0100755) != (mode == "100755")) return false;
    ++at;
  }
  return true;
}

// ---- Ignored names ----

// One line of an ignore file in the forms read here: a name, "*" and the
// end of a name, each perhaps only for folders (a trailing "/"), and a name
// anchored to the file's own folder (a leading "/").
struct Pattern {
  std::string base;  // the folder of the file, relative to the work tree: "" or ending in "/"
  std::string text;
  bool anchored = false;
  bool suffix = false;  // "*" then `text`
  bool folders_only = false;
};

// Adds the patterns of an ignore file's `text`; false for any line in
// another form (negation, other wildcards, a slash inside, escapes, trailing
// blanks, carriage returns, a byte order mark), so that git judges it.
bool parse_ignore(std::string_view text, const std::string& base, std::vector<Pattern>& into) {
  if (text.starts_with("\xef\xbb\xbf")) return false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.find_first_of("\r\\[?!") != std::string_view::npos) return false;
    if (line.back() == ' ' || line.back() == '\t') return false;
    Pattern p;
    p.base = base;
    if (line.back() == '/') {
      p.folders_only = true;
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '/') {
      p.anchored = true;
      line.remove_prefix(1);
    }
    if (line.empty() || line.find('/') != std::string_view::npos) return false;
    if (line.front() == '*') {
      if (p.anchored) return false;
      p.suffix = true;
      line.remove_prefix(1);
    }
    if (line.find('*') != std::string_view::npos) return false;
    p.text = std::string(line);
    into.push_back(std::move(p));
  }
  return true;
}

// Reads an ignore file when there is one; false when it cannot be read or
// holds a line in another form.
bool load_ignore(const std::string& path, const std::string& base, std::vector<Pattern>& into) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  const auto text = read_small_file(path, kMaxIgnoreBytes);
  return text && parse_ignore(*text, base, into);
}

// Whether a pattern ignores `name`, found in the folder at `folder` ("" or
// ending in "/"); a folder's own patterns apply to the folders below it too.
bool ignored(const std::vector<Pattern>& patterns, const std::string& folder,
             const std::string& name, bool is_folder) {
  for (const Pattern& p : patterns) {
    if (p.folders_only && !is_folder) continue;
    if (p.anchored) {
      if (folder == p.base && name == p.text) return true;
    } else if (p.suffix) {
      if (name.size() >= p.text.size() && name.ends_with(p.text)) return true;
    } else if (name == p.text) {
      return true;
    }
  }
  return false;
}

// ---- The work tree ----

struct Walker {
  const Index& index;
  std::vector<Pattern> patterns;  // the ignore files in force: global, info/exclude, then folders'
  std::uint64_t changed = 0;      // lines of the count so far
};

// Compares the folder open at `fd` (`folder` relative to the work tree, ""
// or ending in "/") with the index entries [lo, hi) under it. False when
// git has to judge something there.
bool walk_folder(Walker& w, int fd, const std::string& folder, std::size_t lo, std::size_t hi,
                 int depth) {
  if (depth > 256) return false;
  const auto& entries = w.index.entries;
  // What the index holds right in this folder: files by name, folders by
  // name with the range of entries below them.
  struct Tracked {
    std::size_t lo, hi;
    bool folder;
    bool seen = false;
  };
  std::map<std::string, Tracked, std::less<>> tracked;
  for (std::size_t i = lo; i < hi;) {
    const std::string_view rest = std::string_view(entries[i].path).substr(folder.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (!tracked.emplace(std::string(rest), Tracked{i, i + 1, false}).second) return false;
      ++i;
      continue;
    }
    const std::string name(rest.substr(0, slash));
    const std::string below = folder + name + "/";
    std::size_t j = i;
    while (j < hi && entries[j].path.starts_with(below)) ++j;
    if (!tracked.emplace(name, Tracked{i, j, true}).second) return false;  // a file and a folder
    i = j;
  }

  const int listed = ::dup(fd);
  if (listed < 0) return false;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return false;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), d->d_type);
  }
  const bool read_all = errno == 0;
  ::closedir(dir);
  if (!read_all) return false;

  const std::size_t patterns_before = w.patterns.size();
  struct Restore {
    Walker& w;
    std::size_t size;
    ~Restore() { w.patterns.resize(size); }
  } restore{w, patterns_before};
  for (const auto& [name, type] : names) {
    if (name != ".gitignore") continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    const int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) return false;
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(file, chunk, sizeof chunk)) > 0 && text.size() <= kMaxIgnoreBytes) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(file);
    if (n < 0 || text.size() > kMaxIgnoreBytes) return false;
    if (!parse_ignore(text, folder, w.patterns)) return false;
  }

  for (const auto& [name, type] : names) {
    if (name == ".git") {
      if (folder.empty()) continue;  // the repository's own folder
      return false;                  // a repository inside: left to git
    }
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool is_folder = S_ISDIR(st.st_mode);
    const auto t = tracked.find(name);
    if (t == tracked.end()) {
      // Untracked: only a name an ignore file leaves out is no line of the
      // count; anything else (shown as itself or as its folder, or not at
      // all when empty) is git's to count.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
      if (!ignored(w.patterns, folder, name, is_folder)) return false;
      continue;
    }
    t->second.seen = true;
    if (t->second.folder) {
      if (!is_folder) return false;
      // An ignored folder with tracked files: git looks into it its own way.
      if (ignored(w.patterns, folder, name, true)) return false;
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return false;
      const bool ok = walk_folder(w, sub, folder + name + "/", t->second.lo, t->second.hi, depth + 1);
      ::close(sub);
      if (!ok) return false;
      continue;
    }
    const Entry& e = entries[t->second.lo];
    if (!S_ISREG(st.st_mode)) return false;  // a type change
    if ((e.mode ^ st.st_mode) & 0100) return false;  // whether the mode counts is git's setting
    // A size of 0 is what git records when it has not measured the file
    // ("racily smudged"): it reads the content then, unless the file is
    // empty and so is its recorded content.
    if (e.size == 0 && (e.oid != kEmptyBlob || st.st_size != 0)) return false;
    if (e.size != static_cast<std::uint32_t>(st.st_size)) {
      // Another size: changed, whatever the content would convert to.
      ++w.changed;
      continue;
    }
    const bool same = e.ctime_s == static_cast<std::uint32_t>(st.st_ctim.tv_sec) &&
                      e.ctime_ns == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
                      e.mtime_s == static_cast<std::uint32_t>(st.st_mtim.tv_sec) &&
                      e.mtime_ns == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
                      e.dev == static_cast<std::uint32_t>(st.st_dev) &&
                      e.ino == static_cast<std::uint32_t>(st.st_ino) &&
                      e.uid == static_cast<std::uint32_t>(st.st_uid) &&
                      e.gid == static_cast<std::uint32_t>(st.st_gid);
    // Unchanged by its recorded figures, and not written in the index's own
    // second (then git reads the content: "racily clean").
    if (!same || !(w.index.mtime_s > e.mtime_s)) return false;
  }
  // Tracked names with nothing on disk: each file under them is a deletion.
  for (const auto& [name, t] : tracked) {
    if (!t.seen) w.changed += t.hi - t.lo;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> uncommitted(const std::string& work_tree,
                                         std::size_t bare_settings) {
  std::string root = work_tree;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string git_dir = (root == "/" ? root : root + "/") + ".git";
  if (!plain_environment() || !detail::plain_repository(git_dir)) return std::nullopt;

  // Every core.bare setting git listed is one of this file, the last false.
  const auto config = read_small_file(git_dir + "/config", 1u << 20);
  if (!config) return std::nullopt;
  const auto bare = bare_values(*config);
  if (!bare || bare->size() != bare_settings) return std::nullopt;
  if (!bare->empty() && bare->back() != "false" && bare->back() != "no" && bare->back() != "off" &&
      bare->back() != "0") {
    return std::nullopt;
  }

  const auto index = read_index(git_dir);
  if (!index) return std::nullopt;
  const auto head = detail::head_object(git_dir);
  if (!head) return std::nullopt;
  const auto tree = commit_tree(git_dir, *head);
  if (!tree) return std::nullopt;
  std::size_t at = 0;
  std::size_t budget = kMaxTreesRead;
  // The root tree is read even when the cache tree's root names it: git
  // takes only folders below the root as equal without reading them.
  if (!same_as_tree(git_dir, *tree, "", *index, at, budget) || at != index->entries.size()) {
    return std::nullopt;
  }

  Walker w{*index, {}, 0};
  // git's ignore files outside the work tree: the user's own, then the
  // repository's; a setting naming another one is not listed as plain.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (!load_ignore(std::string(xdg) + "/git/ignore", "", w.patterns)) return std::nullopt;
  } else if (home != nullptr) {
    if (!load_ignore(std::string(home) + "/.config/git/ignore", "", w.patterns)) return std::nullopt;
  }
  if (!load_ignore(git_dir + "/info/exclude", "", w.patterns)) return std::nullopt;

  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool ok = walk_folder(w, fd, "", 0, index->entries.size(), 0);
  ::close(fd);
  if (!ok) return std::nullopt;
  return w.changed;
}

}  // namespace qv::probe::git_files
