// Answers to three git questions read from a repository's own files, for the
// plain cases where the files say exactly what git would print; every other
// case gets no answer here, and git itself is asked.
//
// The caller vouches for the folder: git has already read the repository
// there (its guard succeeded, so git owns it and knows its format), the
// folder is the repository's own ".git", and its configuration turns on no
// extension.
#pragma once

#include <cstddef>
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

// "git status --porcelain --ignore-submodules=dirty" counted in lines, for
// the work tree at `work_tree` whose repository is its ".git": when the
// index (versions 2 to 4, plain files at stage 0, no untracked cache, split
// or sparse index, file-system monitor state) holds exactly HEAD's tree,
// every untracked name is one the ignore files leave out (names, "*.ext"
// forms, folder-only and anchored ones; anything else is git's), and each
// tracked file is either unchanged by its recorded figures (not "racily
// clean"), gone, or of another size: the count is the files gone or resized.
// `bare_settings` is how many core.bare settings git listed, all of them the
// repository's own; the last one in its config file must say it is not
// bare. The caller vouches, besides, that git's configuration changes
// nothing status counts (probe.cpp). None otherwise.
std::optional<std::uint64_t> uncommitted(const std::string& work_tree, std::size_t bare_settings);

}  // namespace qv::probe::git_files
