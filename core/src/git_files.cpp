#include "git_files.h"

#include "git_files_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace qv::probe::git_files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHexLength = 40;  // SHA-1, the only object format read here
// Past this many commits the count is left to git, so that no repository
// holds a thread of the scan for long (a commit costs some 17 us here, git
// reading the same ones several times that).
constexpr std::size_t kMaxCommitsWalked = 500;

// A file of at most `cap` bytes, read whole; none when it is missing, not a
// regular file (a symbolic link included), larger, or unreadable.
std::optional<std::string> read_file(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= cap) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_object_name(std::string_view text) {
  if (text.size() != kHexLength) return false;
  if (text == std::string(kHexLength, '0')) return false;  // git's "no object"
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A ref name git takes as it is and everyone writes alike: components of
// letters, digits, "-", "_", "." and "+", none hidden, none a lock, no "..".
// Anything else (git may ignore or refuse it) is left to git.
bool is_plain_ref_name(std::string_view name) {
  if (!name.starts_with("refs/") || name.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock")) {
      return false;
    }
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// A loose ref's object name: 40 hex digits and an optional line feed.
// Symbolic refs and anything else give none.
std::optional<std::string> loose_ref_target(const std::string& text) {
  std::string_view t = text;
  if (t.ends_with('\n')) t.remove_suffix(1);
  if (!is_object_name(t)) return std::nullopt;
  return std::string(t);
}

// Where a ref points, by name; symbolic refs are kept apart.
struct Refs {
  std::map<std::string, std::string> direct;  // name -> object
  std::set<std::string> symbolic;
};

// packed-refs: an optional "# pack-refs with:" first line, then
// "<object> <name>" lines, each perhaps followed by a "^<object>" line (the
// peeled tag, not a ref). False for anything else.
bool read_packed(const std::string& git_dir, Refs& refs) {
  const std::string path = git_dir + "/packed-refs";
  if (!exists(path)) return true;
  const auto text = read_file(path, 64u << 20);
  if (!text) return false;
  std::string_view rest = *text;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return false;  // git writes whole lines
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    if (first && line.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (line.starts_with('^')) {
      if (!is_object_name(line.substr(1))) return false;
      continue;
    }
    if (line.size() < kHexLength + 2 || line[kHexLength] != ' ') return false;
    const std::string_view object = line.substr(0, kHexLength);
    const std::string_view name = line.substr(kHexLength + 1);
    if (!is_object_name(object)) return false;
    if (name.starts_with("refs/replace/")) return false;  // replacements change history
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/remotes/")) continue;
    if (!is_plain_ref_name(name)) return false;
    refs.direct[std::string(name)] = std::string(object);
  }
  return true;
}

// The loose refs under `git_dir`/`prefix` (nested folders too), overriding
// packed ones of the same name. False for anything git might read otherwise.
bool read_loose(const std::string& git_dir, const std::string& prefix, Refs& refs,
                bool symbolic_allowed) {
  const fs::path root = fs::path(git_dir) / prefix;
  struct stat root_st;
  if (::lstat(root.c_str(), &root_st) != 0) return errno == ENOENT;
  if (!S_ISDIR(root_st.st_mode)) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return false;
    const std::string name = prefix + "/" + fs::relative(it->path(), root, ec).generic_string();
    if (ec || !is_plain_ref_name(name)) return false;
    const auto text = read_file(it->path().string(), 4096);
    if (!text) return false;
    if (text->starts_with("ref: ")) {
      if (!symbolic_allowed) return false;
      refs.direct.erase(name);
      refs.symbolic.insert(name);
      continue;
    }
    const auto object = loose_ref_target(*text);
    if (!object) return false;
    refs.direct[name] = *object;
  }
  return !ec;
}

// Things that make git's history differ from what the files say, or keep
// refs and objects somewhere else.
bool plain_repository(const std::string& git_dir) {
  for (const char* variable :
       {"GIT_DIR", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS", "GIT_NAMESPACE", "GIT_GRAFT_FILE"}) {
    if (std::getenv(variable) != nullptr) return false;
  }
  // A worktree's folder (its refs live in the common one), a ref table,
  // grafts, replacements: left to git.
  for (const char* name : {"/commondir", "/reftable", "/info/grafts", "/refs/replace"}) {
    if (exists(git_dir + name)) return false;
  }
  return true;
}

// The inflated start of a loose object (the whole of it when `whole`), at
// most `cap` bytes after inflating; none when there is no such loose object
// or it cannot be read.
std::optional<std::string> inflate_loose(const std::string& git_dir, const std::string& object,
                                         bool whole, std::size_t cap) {
  const std::string path = git_dir + "/objects/" + object.substr(0, 2) + "/" + object.substr(2);
  const auto packed = read_file(path, 16u << 20);
  if (!packed) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed->data()));
  z.avail_in = static_cast<uInt>(packed->size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (!whole && out.find('\0') != std::string::npos) break;
    if (out.size() > cap) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
  }
  inflateEnd(&z);
  if (whole ? rc != Z_STREAM_END || out.size() > cap : out.find('\0') == std::string::npos) {
    return std::nullopt;
  }
  return out;
}

// The type of a loose object and its body (when `whole`); none when the
// header is not "<type> <size>\0" with the body that long.
struct Object {
  std::string type;
  std::string body;
};
std::optional<Object> read_loose_object(const std::string& git_dir, const std::string& object,
                                       bool whole) {
  const auto data = inflate_loose(git_dir, object, whole, whole ? (1u << 20) : 64);
  if (!data) return std::nullopt;
  const std::size_t nul = data->find('\0');
  const std::size_t space = data->find(' ');
  if (nul == std::string::npos || space == std::string::npos || space > nul) return std::nullopt;
  const std::string_view size_text = std::string_view(*data).substr(space + 1, nul - space - 1);
  std::size_t size = 0;
  const auto [end, ec] =
      std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty() ||
      (size_text.size() > 1 && size_text.front() == '0')) {
    return std::nullopt;
  }
  Object loose{data->substr(0, space), {}};
  if (whole) {
    if (data->size() - nul - 1 != size) return std::nullopt;
    loose.body = data->substr(nul + 1);
  }
  return loose;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool pread_all(int fd, void* into, std::size_t size, off_t at) {
  return ::pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

// Where a pack of the repository's own holds the object: the pack's path
// and the entry's offset. None when no pack index (version 2) lists it.
std::optional<std::pair<std::string, std::uint64_t>> find_in_packs(const std::string& git_dir,
                                                                   const std::string& object) {
  unsigned char want[20];
  for (std::size_t i = 0; i < 20; ++i) {
    std::from_chars(object.data() + 2 * i, object.data() + 2 * i + 2, want[i], 16);
  }
  std::error_code ec;
  fs::directory_iterator it(git_dir + "/objects/pack", ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string idx = it->path().string();
    if (!idx.ends_with(".idx")) continue;
    const int fd = ::open(idx.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::optional<std::uint64_t> at;
    unsigned char head[8 + 256 * 4];
    if (pread_all(fd, head, sizeof head, 0) && std::memcmp(head, "\377tOc\0\0\0\2", 8) == 0) {
      const std::uint32_t total = be32(head + 8 + 255 * 4);
      std::uint32_t lo = want[0] == 0 ? 0 : be32(head + 8 + (want[0] - 1) * 4);
      std::uint32_t hi = be32(head + 8 + want[0] * 4);
      const off_t names = sizeof head;
      bool found = false;
      while (lo < hi && hi <= total) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        unsigned char name[20];
        if (!pread_all(fd, name, 20, names + off_t{mid} * 20)) break;
        const int cmp = std::memcmp(name, want, 20);
        if (cmp == 0) {
          lo = mid;
          found = true;
          break;
        }
        if (cmp < 0) lo = mid + 1;
        else hi = mid;
      }
      unsigned char offset_bytes[8];
      const off_t offsets = names + off_t{total} * 24;
      if (found && pread_all(fd, offset_bytes, 4, offsets + off_t{lo} * 4)) {
        std::uint64_t offset = be32(offset_bytes);
        bool ok = true;
        if (offset & 0x80000000u) {
          const off_t large = offsets + off_t{total} * 4 + off_t(offset & 0x7fffffffu) * 8;
          ok = pread_all(fd, offset_bytes, 8, large);
          offset = (std::uint64_t{be32(offset_bytes)} << 32) | be32(offset_bytes + 4);
        }
        if (ok) at = offset;
      }
    }
    ::close(fd);
    if (at) return std::make_pair(idx.substr(0, idx.size() - 4) + ".pack", *at);
  }
  return std::nullopt;
}

// A packed object stored whole (no delta): its type, and its body when
// `whole` (at most 1 MiB). None for a delta, or anything unreadable.
std::optional<Object> read_packed_object(const std::string& git_dir, const std::string& object,
                                        bool whole) {
  const auto where = find_in_packs(git_dir, object);
  if (!where) return std::nullopt;
  const int fd = ::open(where->first.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Object> found;
  unsigned char chunk[4096];
  auto at = static_cast<off_t>(where->second);
  const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
  // The entry's header: type in bits 4-6 of the first byte, then the size,
  // seven bits a byte, while the top bit is set.
  std::size_t used = 0;
  std::uint64_t size = 0;
  int type = 0;
  bool header = false;
  if (got > 0) {
    type = (chunk[0] >> 4) & 7;
    size = chunk[0] & 15;
    unsigned shift = 4;
    used = 1;
    header = (chunk[0] & 0x80) == 0;
    while (!header && used < static_cast<std::size_t>(got) && shift < 60) {
      size |= std::uint64_t{chunk[used] & 0x7fu} << shift;
      shift += 7;
      header = (chunk[used++] & 0x80) == 0;
    }
  }
  static constexpr const char* kTypes[] = {nullptr, "commit", "tree", "blob", "tag"};
  if (header && type >= 1 && type <= 4) {
    if (!whole) {
      found = Object{kTypes[type], {}};
    } else if (size <= (1u << 20)) {
      z_stream z{};
      if (inflateInit(&z) == Z_OK) {
        std::string body(static_cast<std::size_t>(size), '\0');
        z.next_out = reinterpret_cast<Bytef*>(body.data());
        z.avail_out = static_cast<uInt>(body.size());
        z.next_in = chunk + used;
        z.avail_in = static_cast<uInt>(static_cast<std::size_t>(got) - used);
        at += got;
        int rc = Z_OK;
        while (true) {
          rc = inflate(&z, Z_NO_FLUSH);
          if (rc != Z_OK || z.avail_in != 0) break;
          const ssize_t more = ::pread(fd, chunk, sizeof chunk, at);
          if (more <= 0) break;
          at += more;
          z.next_in = chunk;
          z.avail_in = static_cast<uInt>(more);
        }
        if (rc == Z_STREAM_END && z.avail_out == 0) found = Object{kTypes[type], std::move(body)};
        inflateEnd(&z);
      }
    }
  }
  ::close(fd);
  return found;
}

// An object, loose or packed whole, as read_loose_object gives it.
std::optional<Object> read_object(const std::string& git_dir, const std::string& object,
                                 bool whole) {
  if (auto loose = read_loose_object(git_dir, object, whole)) return loose;
  return read_packed_object(git_dir, object, whole);
}

// Whether the object is, for certain, a commit git can read.
bool is_commit(const std::string& git_dir, const std::string& object) {
  const auto read = read_object(git_dir, object, false);
  return read && read->type == "commit";
}

// The object a ref names, by git's order: a loose file, else packed-refs.
// None for a symbolic ref, a missing one, or anything unusual.
std::optional<std::string> resolve(const std::string& git_dir, const std::string& name) {
  if (!is_plain_ref_name(name)) return std::nullopt;
  const std::string path = git_dir + "/" + name;
  if (exists(path)) {
    const auto text = read_file(path, 4096);
    if (!text) return std::nullopt;
    return loose_ref_target(*text);
  }
  Refs packed;
  if (!read_packed(git_dir, packed)) return std::nullopt;
  const auto it = packed.direct.find(name);
  if (it == packed.direct.end()) return std::nullopt;
  return it->second;
}

// The committer time %ct prints, from a commit's header: the digits after
// the address of its one "committer" line. None unless the line is plain
// (one "<", one ">", then " <digits> <+|-><4 digits>") and the commit names
// no encoding of its own.
std::optional<std::int64_t> committer_time(std::string_view body) {
  std::optional<std::string_view> committer;
  while (true) {
    const std::size_t newline = body.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;  // a header ends with a blank line
    const std::string_view line = body.substr(0, newline);
    body.remove_prefix(newline + 1);
    if (line.empty()) break;
    if (line.starts_with("encoding ")) return std::nullopt;
    if (line.starts_with("committer ")) {
      if (committer) return std::nullopt;
      committer = line;
    }
  }
  if (!committer) return std::nullopt;
  const std::string_view line = *committer;
  if (std::count(line.begin(), line.end(), '<') != 1 || std::count(line.begin(), line.end(), '>') != 1) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(line.find('>') + 1);
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view digits = rest.substr(0, space);
  const std::string_view zone = rest.substr(space + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
      !std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t time = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // What the caller makes of git's printed digits: a number past the range is 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return time;
}

// The parents of a commit, as git reads them: "tree <object>" first,
// then one "parent <object>" line each. None for anything else.
std::optional<std::vector<std::string>> commit_parents(const std::string& git_dir,
                                                      const std::string& object) {
  const auto commit = read_object(git_dir, object, true);
  if (!commit || commit->type != "commit") return std::nullopt;
  std::string_view body = commit->body;
  auto field = [&body](std::string_view key) -> std::optional<std::string> {
    if (!body.starts_with(key) || body.size() < key.size() + kHexLength + 1 ||
        body[key.size() + kHexLength] != '\n') {
      return std::nullopt;
    }
    const std::string_view name = body.substr(key.size(), kHexLength);
    if (!is_object_name(name)) return std::nullopt;
    body.remove_prefix(key.size() + kHexLength + 1);
    return std::string(name);
  };
  if (!field("tree ")) return std::nullopt;
  std::vector<std::string> parents;
  while (body.starts_with("parent ")) {
    auto parent = field("parent ");
    if (!parent) return std::nullopt;
    parents.push_back(std::move(*parent));
  }
  return parents;
}

// Adds to `into` every commit reachable from `tips` that `stop` does not
// hold; false when one is not a plain commit, loose or packed whole, or the
// walk would pass `budget` commits in all.
bool reach(const std::string& git_dir, std::vector<std::string> tips,
           const std::set<std::string>* stop, std::set<std::string>& into, std::size_t& budget) {
  while (!tips.empty()) {
    std::string object = std::move(tips.back());
    tips.pop_back();
    if ((stop && stop->contains(object)) || into.contains(object)) continue;
    if (budget == 0) return false;
    --budget;
    auto parents = commit_parents(git_dir, object);
    if (!parents) return false;
    into.insert(std::move(object));
    for (std::string& parent : *parents) tips.push_back(std::move(parent));
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> unpushed(const std::string& git_dir) {
  if (!plain_repository(git_dir)) return std::nullopt;
  Refs refs;
  if (!read_packed(git_dir, refs)) return std::nullopt;
  if (!read_loose(git_dir, "refs/heads", refs, false)) return std::nullopt;
  if (!read_loose(git_dir, "refs/remotes", refs, true)) return std::nullopt;
  std::set<std::string> remote_tips;
  std::vector<std::string> branch_tips;
  for (const auto& [name, object] : refs.direct) {
    if (name.starts_with("refs/remotes/")) remote_tips.insert(object);
    else branch_tips.push_back(object);
  }
  // A remote-tracking ref that is symbolic (origin/HEAD) only names another
  // one; leaving it out can only send the question to git.
  const bool all_pushed = std::all_of(branch_tips.begin(), branch_tips.end(),
                                      [&](const std::string& tip) { return remote_tips.contains(tip); });
  if (all_pushed) {
    // git reads every tip, remote ones too: a missing or odd object is its error.
    for (const std::string& tip : remote_tips) {
      if (!is_commit(git_dir, tip)) return std::nullopt;
    }
    return 0;
  }
  // Otherwise the commits are counted, when every one to visit can be read.
  if (exists(git_dir + "/shallow")) return std::nullopt;  // git stops at its cut
  std::size_t budget = kMaxCommitsWalked;
  std::set<std::string> pushed;
  if (!reach(git_dir, {remote_tips.begin(), remote_tips.end()}, nullptr, pushed, budget)) {
    return std::nullopt;
  }
  std::set<std::string> unpushed_commits;
  if (!reach(git_dir, branch_tips, &pushed, unpushed_commits, budget)) return std::nullopt;
  return unpushed_commits.size();
}

namespace detail {

std::optional<std::string> read_small_file(const std::string& path, std::size_t cap) {
  return read_file(path, cap);
}

bool plain_repository(const std::string& git_dir) { return git_files::plain_repository(git_dir); }

std::optional<std::string> head_object(const std::string& git_dir) {
  const auto head = read_file(git_dir + "/HEAD", 4096);
  if (!head) return std::nullopt;
  if (head->starts_with("ref: ")) {
    std::string_view name = std::string_view(*head).substr(5);
    if (!name.ends_with('\n')) return std::nullopt;
    name.remove_suffix(1);
    return resolve(git_dir, std::string(name));
  }
  return loose_ref_target(*head);
}

std::optional<WholeObject> read_whole_object(const std::string& git_dir,
                                             const std::string& object) {
  if (!is_object_name(object)) return std::nullopt;
  auto read = read_object(git_dir, object, true);
  if (!read) return std::nullopt;
  return WholeObject{std::move(read->type), std::move(read->body)};
}

}  // namespace detail

std::optional<std::int64_t> head_commit_time(const std::string& git_dir) {
  if (!plain_repository(git_dir)) return std::nullopt;
  const auto object = detail::head_object(git_dir);
  if (!object) return std::nullopt;
  const auto commit = read_object(git_dir, *object, true);
  if (!commit || commit->type != "commit") return std::nullopt;
  return committer_time(commit->body);
}

}  // namespace qv::probe::git_files
