#include "remove.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan_rules.h"
#include "testing/remove_fixture.h"

namespace qv::remove {
namespace {

using qv::testing::put_file;
using qv::testing::put_folder;
using qv::testing::TempDir;

TEST(HowTest, MethodFollowsToolCommandPathAndKind) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  Options o = options_for(home.c_str(), nullptr);
  o.programs = no_programs(tmp.path());
  o.programs.docker = {qv::testing::write_tool(tmp.path(), "docker", "exit 0")};

  const auto item = [&](std::optional<std::string> path, std::string kind, model::Replace replace,
                        std::optional<std::string> command = std::nullopt) {
    model::Item i;
    i.path = path;
    i.kind = std::move(kind);
    i.replace = replace;
    i.command = command ? *command : (path ? scan::rm_command(*path) : "");
    return i;
  };
  const std::string p = home + "/Library/Caches/com.example";
  struct Row {
    const char* name;
    model::Item item;
    model::How want;
  };
  const Row rows[] = {
      {"cache that comes back is deleted", item(p, "app-caches", model::Replace::Free),
       model::How::Delete},
      {"cache gone for good goes to the Trash", item(p, "app-caches", model::Replace::Gone),
       model::How::Trash},
      {"tool caches", item(p, "tool-caches", model::Replace::Download), model::How::Delete},
      {"package caches", item(p, "package-caches", model::Replace::Download), model::How::Delete},
      {"models go to the Trash", item(p, "models", model::Replace::Download), model::How::Trash},
      {"tool command",
       item(std::nullopt, "docker", model::Replace::Free, "docker image prune -a -f"),
       model::How::Tool},
      {"tool command with a path",
       item(p, "docker", model::Replace::Free, "docker image prune -a -f"), model::How::Tool},
      {"no path", item(std::nullopt, "models", model::Replace::Free, "nvm uninstall 18"),
       model::How::None},
      {"deletion line of another path",
       item(p, "app-caches", model::Replace::Free, scan::rm_command(home + "/x/y")),
       model::How::None},
      {"refused path", item(home + "/Library/Caches", "app-caches", model::Replace::Free),
       model::How::None},
      {"path outside home", item("/tmp/x/y", "models", model::Replace::Free), model::How::None},
  };
  for (const auto& row : rows) EXPECT_EQ(how(row.item, o), row.want) << row.name;
}

TEST_F(ToolTest, CommandsMatchTheirRowWholly) {
  o_.programs.xcrun = {fake("xcrun")};
  o_.programs.docker = {fake("docker")};
  o_.programs.podman = {fake("podman")};
  o_.programs.opener = {fake("xdg-open")};
  struct Row {
    std::string command;
    std::optional<Tool> want;
  };
  const std::string bin = tmp_.path() + "/bin/";
  const Row rows[] = {
      {"xcrun simctl runtime delete 0A1b2C3d-4E5F-6789-abcd-EF0123456789",
       Tool{bin + "xcrun",
            {"simctl", "runtime", "delete", "0A1b2C3d-4E5F-6789-abcd-EF0123456789"}}},
      {"xcrun simctl runtime delete ", std::nullopt},
      {"xcrun simctl runtime delete 12g4", std::nullopt},
      {"xcrun simctl delete unavailable", Tool{bin + "xcrun", {"simctl", "delete", "unavailable"}}},
      {"docker image prune -a -f", Tool{bin + "docker", {"image", "prune", "-a", "-f"}}},
      {"docker builder prune -a -f", Tool{bin + "docker", {"builder", "prune", "-a", "-f"}}},
      {"docker builder prune -a", std::nullopt},
      {"docker builder prune -a -f --all", std::nullopt},
      {"docker builder prune -a -f\n", std::nullopt},
      {" docker builder prune -a -f", std::nullopt},
      {"docker volume prune -a -f", std::nullopt},
      {"podman machine rm -f", Tool{bin + "podman", {"machine", "rm", "-f"}}},
      {"open steam://uninstall/440", Tool{bin + "xdg-open", {"steam://uninstall/440"}, true}},
      {"open steam://uninstall/440; rm -rf ~", std::nullopt},
      {"open steam://uninstall/", std::nullopt},
      {"open -a Steam steam://uninstall/440", std::nullopt},
      {scan::rm_command(home_ + "/a/b"), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(tool(row.command, o_), row.want) << row.command;
}

TEST_F(ToolTest, CandidatesInOrderSkippingMissingAndNonExecutable) {
  const std::string plain = tmp_.path() + "/bin/docker-plain";
  put_file(plain, 10);
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  put_folder(home_ + "/.docker/bin");
  qv::testing::write_tool(home_ + "/.docker/bin", "docker", "exit 0");
  o_.programs.docker = {tmp_.path() + "/bin/missing", plain, tmp_.path() + "/bin",
                        "~/.docker/bin/docker", fake("docker")};
  const auto t = tool("docker image prune -a -f", o_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->program, home_ + "/.docker/bin/docker");

  // The matching row's candidates all missing: no tool, no other row tried.
  o_.programs.docker = {tmp_.path() + "/bin/missing"};
  EXPECT_EQ(tool("docker image prune -a -f", o_), std::nullopt);
}

TEST_F(ToolTest, DefaultTableHasLinuxCandidatesAndNeverOpen) {
  const Programs defaults;
  EXPECT_EQ(defaults.docker.back(), "/usr/bin/docker");
  EXPECT_EQ(defaults.podman.back(), "/usr/bin/podman");
  EXPECT_EQ(defaults.opener, std::vector<std::string>{"/usr/bin/xdg-open"});
  // xcrun does not exist on Linux: its commands have no tool.
  if (::access("/usr/bin/xcrun", F_OK) == 0) GTEST_SKIP() << "/usr/bin/xcrun exists here";
  Options o = options_for(home_.c_str(), nullptr);
  EXPECT_EQ(tool("xcrun simctl delete unavailable", o), std::nullopt);
}

TEST(CompanionsTest, IniFilesThatNameTheDevice) {
  TempDir tmp;
  const std::string avd = tmp.path() + "/avd";
  const std::string device = avd + "/Pixel.avd";
  put_folder(device);
  {
    std::ofstream(avd + "/Pixel.ini")
        << "avd.ini.encoding=UTF-8\n  path=" << device << " \t\ntarget=x\n";
    std::ofstream(avd + "/Other.ini") << "path=" << avd << "/Other.avd\n";
    std::ofstream(avd + "/Pixel.txt") << "path=" << device << "\n";
    std::ofstream(avd + "/Bad.ini") << "path=" << device << "\n\xff\n";  // not UTF-8
  }
  ASSERT_EQ(::mkfifo((avd + "/Fifo.ini").c_str(), 0644), 0);  // must not hang
  EXPECT_EQ(companions(device), std::vector<std::string>{avd + "/Pixel.ini"});

  const std::string upper = avd + "/Pixel.AVD";
  put_folder(upper);
  { std::ofstream(avd + "/Upper.ini") << "path=" << upper << "\n"; }
  EXPECT_TRUE(companions(upper).empty());
  EXPECT_TRUE(companions(tmp.path() + "/missing/x.avd").empty());
}

}  // namespace
}  // namespace qv::remove
