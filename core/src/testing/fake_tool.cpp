/*
 * Writes shell scripts that stand in for real programs, and watches processes through /proc. The
 * process helpers all build on one reader of /proc files and one parser of the stat line, which
 * treats a zombie as already ended. Group and descendant searches scan /proc entry by entry, so
 * processes may come and go during a scan. The waiting helpers poll these checks up to a limit and
 * report what they last saw.
 */
#include "testing/fake_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qv::testing {

std::string write_tool(const std::string& folder, const std::string& name,
                       const std::string& body) {
  const std::string path = folder + "/" + name;
  {
    // The inner scope closes the file before anyone runs it; Linux refuses to execute a file still
    // open for writing (ETXTBSY).
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) ADD_FAILURE() << "cannot write the fake tool " << path;
  }
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
  return path;
}

std::optional<std::string> read_proc(int pid, const std::string& name) {
  // A process that ends between the open and the read fails the read with
  // ESRCH, which a stream turns into an exception; here it only means gone.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Files in /proc do not report a useful size, so reading goes on until read returns 0.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<int> running_in_group(int pid) {
  const auto read = read_proc(pid, "stat");
  if (!read || read->empty()) return std::nullopt;
  const std::string& text = *read;
  // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  int parent = 0, pgrp = 0;
  // A zombie keeps its stat entry until its parent reaps it, so without this test waiting for its
  // end could time out.
  if (!(rest >> state >> parent >> pgrp) || state == 'Z' || state == 'X') return std::nullopt;
  return pgrp;
}

std::vector<int> living_members(int group) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // Names that are not numbers give 0 from atoi and are skipped. An ended process gives nullopt,
    // which never equals a group.
    if (pid > 0 && running_in_group(pid) == group) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<int> wait_group_gone(int group) {
  std::vector<int> left = living_members(group);
  // 1000 rounds of 10 ms wait about ten seconds at least; whatever is still alive then is returned
  // for the test to report.
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = living_members(group);
  }
  return left;
}

bool wait_ended(int pid) {
  for (int i = 0; i < 1000; ++i) {
    // Also true at once for a pid that does not exist.
    if (!running_in_group(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int pid_in(const std::string& file) {
  // Remains 0 when the file is missing or does not start with a number.
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

std::vector<int> descendants(int pid) {
  // The parent links are collected first, since a child may be listed before its parent.
  std::vector<std::pair<int, int>> parents;  // (process, its parent)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    const int child = std::atoi(entry->d_name);
    if (child <= 0 || !running_in_group(child)) continue;
    const auto read = read_proc(child, "stat");
    if (!read) continue;
    const std::string& text = *read;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    int parent = 0;
    if (rest >> state >> parent) parents.emplace_back(child, parent);
  }
  ::closedir(proc);
  std::vector<int> found;
  // Walks down from `pid`, which is not itself in the result. With 11 and 13 under 10, and 12
  // under 11, it finds 11 and 13, then 12.
  std::vector<int> next{pid};
  while (!next.empty()) {
    const int at = next.back();
    next.pop_back();
    for (const auto& [child, parent] : parents) {
      if (parent == at) {
        found.push_back(child);
        next.push_back(child);
      }
    }
  }
  return found;
}

}  // namespace qv::testing
