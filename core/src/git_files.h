// Answers to two git questions read from a repository's own files, for the
// plain cases where the files say exactly what git would print; every other
// case gets no answer here, and git itself is asked.
//
// The caller vouches for the folder: git has already read the repository
// there (its guard succeeded, so git owns it and knows its format), the
// folder is the repository's own ".git", and its configuration turns on no
// extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::probe::git_files {

// "git log --branches --not --remotes --oneline" counted in lines: the
// commits reachable from a branch and from no remote-tracking branch. 0 when
// every branch is at a remote-tracking branch's commit; otherwise counted
// when every commit to visit is a plain object, loose or packed whole
// (five hundred at most). None otherwise, and for anything unusual.
std::optional<std::uint64_t> unpushed(const std::string& git_dir);

// "git log -1 --format=%ct": the committer time of HEAD's commit, when that
// commit is an object (loose, or packed whole) whose committer line is
// plain. None otherwise.
std::optional<std::int64_t> head_commit_time(const std::string& git_dir);

}  // namespace qv::probe::git_files
