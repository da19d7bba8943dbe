// The fixture shared by the tests that ask git and the git helper about real
// repositories: a temporary folder that is also the user's home, with its own
// git configuration folder, tools that point nowhere but git and its helper,
// and limits long enough for a loaded machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "probe.h"
#include "run.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::probe {

class GitHomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    tools_ = tools_from_env();
    tools_.docker = tools_.lsof = tools_.xcrun = dir_ / "none";
    if (!run::find_program("git", tools_.search_path)) GTEST_SKIP() << "git is not installed";
    if (tools_.git_helper.empty()) GTEST_SKIP() << "the git helper is not built";
    // The user's own git configuration and ignore file are the test's.
    std::filesystem::create_directories(dir_ / "config/git");
    home_.emplace("HOME", dir_.path());
    xdg_.emplace("XDG_CONFIG_HOME", dir_ / "config");
    tools_.git_limit = 20s;
    tools_.git_helper_limit = 20s;
  }

  // Runs a shell snippet in `folder` (made first); fails the test when it fails.
  void sh(const std::string& folder, const std::string& script) {
    std::filesystem::create_directories(folder);
    const std::string command = "cd '" + folder + "' && (" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }

  testing::TempDir dir_;
  Tools tools_;
  std::optional<testing::ScopedEnv> home_;
  std::optional<testing::ScopedEnv> xdg_;
};

}  // namespace qv::probe
