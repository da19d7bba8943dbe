#include "remove.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "testing/remove_fixture.h"

namespace qv::remove {
namespace {

using qv::testing::put_file;
using qv::testing::put_folder;

TEST_F(ToolTest, BusyReadsPsThenProcCommandLines) {
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps",
                                           "[ \"$1 $2\" = '-axo args=' ] || exit 2\necho "
                                           "'/usr/bin/java -jar Minecraft.jar'\necho 'bash'");
  EXPECT_TRUE(busy("Minecraft.jar", o_));
  EXPECT_TRUE(busy("", o_));
  EXPECT_FALSE(busy("minecraft.jar", o_));  // case counts
  EXPECT_FALSE(busy("jar\nbash", o_));      // within one line

  // ps failing: the process list comes from /proc-like command lines.
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps-fails", "echo 'Steam'; exit 1");
  const std::string proc = tmp_.path() + "/proc";
  o_.programs.proc = proc;
  put_folder(proc + "/self");
  put_file(proc + "/2/cmdline", 0);  // a kernel thread
  put_folder(proc + "/4242");
  {
    std::ofstream(proc + "/4242/cmdline", std::ios::binary)
        << std::string("/opt/steam/steam\0-silent\0", 25);
  }
  EXPECT_TRUE(busy("steam -silent", o_));
  EXPECT_FALSE(busy("Steam", o_));

  o_.programs.proc = "";
  EXPECT_FALSE(busy("", o_));  // neither source answers
}

TEST_F(ToolTest, SlowPsIsStoppedAndCountsAsNotBusy) {
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps", "echo found; sleep 30");
  o_.programs.ps_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(busy("found", o_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv::remove
