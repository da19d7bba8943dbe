// Measuring folder trees: the parallel walk of the home folder that the scan
// rests on, and the small one-path measurements the engine uses.
//
// The walk sums every folder, records the folders the scan will ask about,
// finds repository and project roots and the build-output folders inside them,
// and notes big files, Node version pins and folders the system refused to
// list. It reads folders only through `fsx::Fs`, never follows a symbolic link
// and never leaves the device of its root.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fsx.h"

namespace qv::walk {

// The figures of a folder tree. A plain value.
struct Totals {
  std::uint64_t alloc = 0;          // allocated bytes of all regular files
  std::uint64_t private_bytes = 0;  // bytes removing them would give back
  std::uint64_t files = 0;          // number of regular files
  std::int64_t newest = 0;          // newest modification time of any file; 0 when none
  // The same, counting only files outside units and not named ".DS_Store", so
  // that a Finder visit or a build does not make a project look recently edited.
  // The one-path measurements make no such distinction: there it equals `newest`.
  std::int64_t newest_content = 0;

  bool operator==(const Totals&) const = default;
};

// The record of one folder, keyed by its path in Walk::nodes.
struct Node {
  std::uint64_t alloc = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t files = 0;
  std::int64_t newest = 0;
  std::int64_t newest_content = 0;
  std::uint16_t depth = 0;  // the walk's root is 0
  bool partial = false;     // some folder of the tree could not be listed: figures too small

  bool operator==(const Node&) const = default;
};

// What kind of root a folder is.
enum class UnitKind : std::uint8_t {
  RepoRoot,     // holds an entry named ".git"
  ProjectRoot,  // holds a project marker such as "package.json" or "Cargo.toml"
};

// A file of at least 300,000,000 allocated bytes, outside units and outside the
// root's "Library".
struct BigFile {
  std::string path;
  std::uint64_t alloc = 0;
  std::int64_t mtime = 0;

  bool operator==(const BigFile&) const = default;
};

// A build-output or tool-state folder of a project: measured whole, never
// looked into.
struct Candidate {
  std::string path;
  std::string name;                 // the folder's own name
  std::optional<std::string> root;  // nearest repository or project root at or above its parent
  std::string back;                 // what brings it back; a warning when `note` is set
  bool lockfile = false;            // a package lock file lies at or above its parent
  bool generic = false;             // the name also names ordinary folders ("build", "dist")
  bool note = false;                // `back` warns about data that lives there
  std::uint8_t replace = 0;  // model::Replace by position: 0 free, 1 rebuild, 2 download, 3 gone

  bool operator==(const Candidate&) const = default;
};

// Folder path to its node: a fixed number of parts, the part chosen by the
// path's hash, each an open-addressing index over blocks of entries. The walk
// keeps each node with its path's hash, taken while the path is still in the
// cache, in blocks of each thread's own, one list of blocks per part; at its
// end every part takes those blocks over as they are and indexes them, each
// part on its own task. No entry is copied or allocated on its own, no path
// is read again to place it, and fixed blocks leave no room unused but in the
// last of each list. Read as any map; not safe to change from two threads at
// once.
class NodeMap {
 public:
  static constexpr unsigned kPartBits = 6;
  static constexpr std::size_t kParts = std::size_t{1} << kPartBits;
  using value_type = std::pair<std::string, Node>;
  struct Entry {
    value_type kv;
    std::size_t hash = 0;  // NodeMap::hash(kv.first)
  };
  // About a page of entries, never more (the index keeps a position in a
  // block in 8 bits).
  static constexpr std::size_t kBlockEntries = 4048 / sizeof(Entry);
  static_assert(kBlockEntries > 0 && kBlockEntries < 256);
  using Block = std::vector<Entry>;
  using List = std::vector<Block>;

  static std::size_t hash(const std::string& path) { return std::hash<std::string>{}(path); }
  // The hash's top bits: the parts' indexes use its low ones.
  static std::size_t part_of(std::size_t hash) {
    return hash >> (sizeof(std::size_t) * 8 - kPartBits);
  }
  // Appends to the list's last block, or to a new one when it is full.
  static void append(List& list, Entry&& entry);

  class Part {
   public:
    struct Pos {
      std::size_t block = 0;
      std::size_t at = 0;
    };
    // Takes the list's blocks over; their paths must be new to this part and
    // to each other.
    void adopt(List&& list);
    // Indexes every entry adopted so far.
    void index();
    // Adds `path` with an empty node unless it is present; returns its node.
    Node& get_or_add(const std::string& path, std::size_t hash);
    std::optional<Pos> find(const std::string& path, std::size_t hash) const;
    const List& blocks() const { return blocks_; }
    std::size_t size() const { return size_; }

   private:
    void place(std::size_t block, std::size_t at);

    List blocks_;
    std::size_t size_ = 0;
    // 0 for a free slot, else (block << 8 | position) + 1; a power of two in
    // size, at least twice the entries, so probes stay short.
    std::vector<std::uint32_t> slots_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return (*parts_)[part_].blocks()[block_][at_].kv; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const {
      return part_ == o.part_ && block_ == o.block_ && at_ == o.at_;
    }

   private:
    friend class NodeMap;
    const_iterator(const std::array<Part, kParts>* parts, std::size_t part, std::size_t block,
                   std::size_t at)
        : parts_(parts), part_(part), block_(block), at_(at) {}
    void settle();

    const std::array<Part, kParts>* parts_ = nullptr;
    std::size_t part_ = kParts;
    std::size_t block_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const {
    const_iterator it(&parts_, 0, 0, 0);
    it.settle();
    return it;
  }
  const_iterator end() const { return const_iterator(&parts_, kParts, 0, 0); }
  const_iterator find(const std::string& path) const;
  std::size_t count(const std::string& path) const { return find(path) == end() ? 0 : 1; }
  const Node& at(const std::string& path) const;
  Node& operator[](const std::string& path);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void clear() { parts_ = {}; }
  // The same paths with the same nodes, whatever the order.
  bool operator==(const NodeMap& o) const;

  // The walk's access to one part while it builds it.
  Part& part(std::size_t i) { return parts_[i]; }

 private:
  std::array<Part, kParts> parts_;
};

// The result of walk_with. The order of the four lists depends on scheduling.
struct Walk {
  std::vector<Candidate> candidates;
  std::vector<BigFile> big_files;
  std::vector<std::string>
      node_versions;                // first line of each ".nvmrc" / ".node-version" outside units
  std::vector<std::string> python_versions;  // the text of each ".python-version" outside units
  std::vector<std::string> denied;  // folders whose listing the system refused
  // Only the folders the scan needs: depth 0 to 3, roots, large folders down to
  // depth 8, the keep set and the candidates.
  NodeMap nodes;
  std::unordered_map<std::string, UnitKind> units;
  Totals total;  // the root's figures
};

using PathSet = std::unordered_set<std::string>;

// Called with the folder being walked (a folder one or two levels below the
// root) and the bytes measured so far. Runs on the walk's reporter thread.
using WalkProgressFn = std::function<void(const std::string& folder, std::uint64_t measured_bytes)>;

// Called once for each build-output candidate as soon as the walk finds it,
// before its folder is walked, with whether its root is a repository (its
// root's unit is RepoRoot). Runs on the walk's pool threads, many at once; it
// should hand the work on rather than do it, since the walk waits for it.
using CandidateFn = std::function<void(const Candidate& candidate, bool root_is_repo)>;

// Called once for each candidate that CandidateFn heard of, once its folder
// has been walked, with the allocated bytes its node records (0 when the
// folder could not be listed, which records no node). Runs on the walk's pool
// threads, many at once.
using MeasuredFn = std::function<void(const std::string& path, std::uint64_t alloc)>;

// Walks the tree at `root` in parallel. Every folder in `keep` gets a node
// whatever its depth; no folder in `skip` is entered, at any depth. `progress`
// (may be empty) is called about every 300 ms from a thread of the walk's own.
// Never fails: folders that cannot be listed only make figures smaller, mark
// the nodes above them partial, and, when the system refused, are listed in
// `denied`. Paths in `keep` and `skip` are absolute, without a trailing "/".
// `found` (may be empty) hears of each candidate while the walk goes on, and
// `measured` (may be empty) of its size once it is walked.
// Every folder in `whole` (the Trash) is measured as a whole and never looked
// into: no root, candidate, big file or version pin is found inside it.
// Safe from any thread; walks share nothing.
Walk walk_with(const std::string& root, PathSet keep, PathSet skip, const WalkProgressFn& progress,
               fsx::Fs& fs = fsx::Fs::real(), const CandidateFn& found = {},
               const MeasuredFn& measured = {}, const std::vector<std::string>& whole = {});

// The figures of one path: a folder's tree (as measure_dir), a regular file's
// own allocation, zeros for a symbolic link or anything else. Never follows a
// final symbolic link. None when the path's metadata cannot be read.
std::optional<Totals> measure(const std::string& path, fsx::Fs& fs = fsx::Fs::real());

// The figures of the tree at `folder`, in parallel, without units, keep or skip
// sets or device checks. Folders that cannot be listed count as empty; all zeros
// when `folder` itself cannot be.
Totals measure_dir(const std::string& folder, fsx::Fs& fs = fsx::Fs::real());

// When the files of a tree were last changed and last read.
struct Use {
  std::int64_t modified = 0;  // newest modification time of any regular file; 0 when none
  std::int64_t accessed = 0;  // newest access time of any regular file; 0 when none

  bool operator==(const Use&) const = default;
};

// The newest modification and access times among the regular files at `path`:
// a folder's whole tree, in parallel, or a regular file itself. Folders' own
// times are left out, since listing a folder (as the scan's walk does) moves
// its access time. Never follows a symbolic link; folders that cannot be
// listed count as empty; zeros when nothing can be read.
Use last_use(const std::string& path, fsx::Fs& fs = fsx::Fs::real());

// The at most `n` largest regular files of more than 1,000,000 allocated bytes
// at most eight levels below `folder`, largest first (ties in the order found),
// as (path, allocated bytes). Folders that cannot be listed are passed over.
std::vector<std::pair<std::string, std::uint64_t>> largest_files(const std::string& folder,
                                                                 std::size_t n,
                                                                 fsx::Fs& fs = fsx::Fs::real());

}  // namespace qv::walk
