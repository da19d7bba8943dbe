#include "testing/fake_tool.h"

#include <dirent.h>
#include <sys/stat.h>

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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) ADD_FAILURE() << "cannot write the fake tool " << path;
  }
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
  return path;
}

std::optional<int> running_in_group(int pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat_file)),
                         std::istreambuf_iterator<char>());
  // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  int parent = 0, pgrp = 0;
  if (!(rest >> state >> parent >> pgrp) || state == 'Z' || state == 'X') return std::nullopt;
  return pgrp;
}

std::vector<int> living_members(int group) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && running_in_group(pid) == group) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<int> wait_group_gone(int group) {
  std::vector<int> left = living_members(group);
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = living_members(group);
  }
  return left;
}

bool wait_ended(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!running_in_group(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int pid_in(const std::string& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace qv::testing
