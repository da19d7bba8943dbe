#include "run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tool.h"
#include "testing/proc_file.h"
#include "testing/temp_dir.h"

namespace qv::run {
namespace {

using namespace std::chrono_literals;

// Collects the lines a run hands out; safe from the two reader threads.
class Lines final {
 public:
  LineFn fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using testing::pid_in;
using testing::running_in_group;
using testing::wait_group_gone;

// The start of every fake tool below that must be ended with all it started:
// it notes its own id (its process group's), starts a grandchild that would
// sleep for five minutes, and notes that one's id too.
constexpr const char* kWithGrandchild =
    "d=$(dirname \"$0\"); echo $$ > \"$d/pid\"; sleep 300 & echo $! > \"$d/grandchild\"; ";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

TEST(RunTest, CleansOutputLinesAndReportsTheExit) {
  struct Case {
    const char* name;
    const char* script;  // "{dir}" stands for the tool's folder
    std::vector<std::string> lines;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"progress keeps its final state", R"(printf '50%%\r75%%\r100%%\n')", {"100%"}, 0},
      {"colour escapes", R"(printf '\033[1;32mDone\033[0m\r\n')", {"Done"}, 0},
      {"window title removed whole", R"(printf '\033]0;my title\007Building\n')", {"Building"}, 0},
      {"blank and escape-only lines dropped, spaces kept",
       R"(printf '   \n\033[0m\n\n  word  \n')",
       {"  word  "},
       0},
      {"invalid UTF-8 repaired",
       R"(printf 'a\377b\n')",
       {"a\xEF\xBF\xBD"
        "b"},
       0},
      {"exit status 3", "printf 'bye\\n'; exit 3", {"bye"}, 3},
      {"killed by a signal", "printf 'before\\n'; kill -9 $$", {"before"}, std::nullopt},
      {"no final newline", R"(printf 'first\nlast')", {"first", "last"}, 0},
      {"nothing printed", ":", {}, 0},
      {"standard error interleaved by arrival",
       "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three",
       {"one", "two", "three"},
       0},
      {"environment and null input",
       R"(printf '%s|%s|%s\n' "$PATH" "$TERM" "$NO_COLOR"; cat; echo "in:$?")",
       {"{dir}:/usr/bin:/bin:/usr/sbin:/sbin|dumb|1", "in:0"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string tool = testing::write_tool(dir.path(), "tool", c.script);
    std::vector<std::string> want;
    for (const auto& line : c.lines) want.push_back(replace_all(line, "{dir}", dir.path()));
    std::string want_text;
    for (const auto& line : want) want_text += (want_text.empty() ? "" : "\n") + line;

    Lines lines;
    auto out = run(tool, {}, lines.fn());
    ASSERT_TRUE(out) << out.status().message();
    EXPECT_EQ(lines.get(), want);
    EXPECT_EQ(out->text, want_text);
    EXPECT_EQ(out->code, c.code);
  }
}

TEST(RunTest, PassesArgumentsWithoutAShell) {
  testing::TempDir dir;
  const std::string tool =
      testing::write_tool(dir.path(), "tool", R"(for a; do echo "[$a]"; done)");
  Lines lines;
  auto out = run(tool, {"a b", "$HOME", "; touch x", ""}, lines.fn());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "[a b]\n[$HOME]\n[; touch x]\n[]");
}

TEST(RunTest, KeepsTheLast400Lines) {
  testing::TempDir dir;
  const std::string tool = testing::write_tool(
      dir.path(), "tool", "i=1; while [ $i -le 1000 ]; do echo line$i; i=$((i+1)); done");
  Lines lines;
  auto out = run(tool, {}, lines.fn());
  ASSERT_TRUE(out);
  EXPECT_EQ(lines.get().size(), 1000u);
  std::string want;
  for (int i = 601; i <= 1000; ++i) {
    if (i > 601) want += '\n';
    want += "line" + std::to_string(i);
  }
  EXPECT_EQ(out->text, want);
}

// The child ends long before a slow reader is through; what it wrote is in
// the pipe already and must all arrive, however long after the end.
TEST(RunTest, ASlowReaderStillGetsEverythingTheChildWrote) {
  testing::TempDir dir;
  const std::string lines_tool = testing::write_tool(
      dir.path(), "lines", "i=1; while [ $i -le 3000 ]; do echo line$i; i=$((i+1)); done");
  std::size_t calls = 0;
  auto out = run(lines_tool, {}, [&calls](const std::string&) {
    if (calls++ == 0) std::this_thread::sleep_for(700ms);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 3000u);
  EXPECT_TRUE(out->text.ends_with("\nline3000")) << out->text.substr(out->text.size() - 20);

  const std::string bytes_tool =
      testing::write_tool(dir.path(), "bytes", "head -c 40000 /dev/zero");
  Command command;
  command.program = bytes_tool;
  command.env = environment();
  command.limit = 10s;
  std::string seen;
  command.on_stdout = [&seen](std::string_view chunk) {
    if (seen.empty()) std::this_thread::sleep_for(700ms);
    seen += chunk;
  };
  auto exit = execute(command);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(seen.size(), 40000u);
}

TEST(RunTest, BothStreamsAtOnceKeepEachStreamsOrder) {
  testing::TempDir dir;
  const std::string tool = testing::write_tool(dir.path(), "tool", R"(
i=1; while [ $i -le 500 ]; do echo out$i; i=$((i+1)); done &
j=1; while [ $j -le 500 ]; do echo err$j >&2; j=$((j+1)); done
wait)");
  Lines lines;
  auto out = run(tool, {}, lines.fn());
  ASSERT_TRUE(out);
  const auto seen = lines.get();
  ASSERT_EQ(seen.size(), 1000u);
  // Each stream's lines stay in their order, in the callback and in the text.
  auto check_order = [](const std::vector<std::string>& lines) {
    int last_out = 0, last_err = 0;
    for (const auto& line : lines) {
      int& last = line.starts_with("out") ? last_out : last_err;
      const int number = std::stoi(line.substr(3));
      EXPECT_GT(number, last) << line;
      last = number;
    }
    return std::pair{last_out, last_err};
  };
  EXPECT_EQ(check_order(seen), (std::pair{500, 500}));

  std::vector<std::string> kept;
  for (std::size_t at = 0; at <= out->text.size();) {
    const std::size_t end = std::min(out->text.find('\n', at), out->text.size());
    kept.push_back(out->text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(kept.size(), 400u);
  const auto [kept_out, kept_err] = check_order(kept);
  EXPECT_TRUE(kept_out == 500 || kept_err == 500);
}

TEST(RunTest, ProgramThatCannotStartIsAnErrorWithoutLines) {
  testing::TempDir dir;
  const std::string not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  struct Case {
    const char* name;
    std::string program;
    Code code;
    const char* message_part;
  };
  const Case cases[] = {
      {"missing program", dir / "missing", Code::NotFound, "(os error 2)"},
      {"not executable", not_executable, Code::Denied, "(os error 13)"},
      {"relative path", "tool", Code::Invalid, "not an absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto out = run(c.program, {}, lines.fn());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.status().code(), c.code);
    EXPECT_NE(out.status().message().find(c.message_part), std::string::npos)
        << out.status().message();
    EXPECT_TRUE(lines.get().empty());
  }
}

TEST(RunTest, StartDetachedReturnsAtOnceWhileTheProgramRuns) {
  testing::TempDir dir;
  const std::string said = dir / "said";
  // Lingers like a desktop launcher that keeps running: a minute, which a
  // call that waited for it would outlast.
  const std::string opener = testing::write_tool(
      dir.path(), "opener",
      "echo $$ > '" + said + ".pid'; echo \"$# $1\" > '" + said + ".tmp'; mv '" + said + ".tmp' '" +
          said + "'; exec sleep 60");
  const Status s = start_detached(opener, {"steam://uninstall/440"});
  ASSERT_TRUE(s) << s.message();
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (text.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(said);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "1 steam://uninstall/440");
  const int lingering = pid_in(said + ".pid");
  ASSERT_GT(lingering, 0);
  EXPECT_TRUE(running_in_group(lingering)) << "the call returned while the program ran";
  ::kill(lingering, SIGKILL);

  const Status missing = start_detached(dir / "no-such-opener", {"x"});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.sys_errno(), ENOENT);
  const Status relative = start_detached("opener", {"x"});
  EXPECT_EQ(relative.code(), Code::Invalid);
}

TEST(RunTest, AnEntryThisProcessKeepsToItselfReachesNoProgramItStarts) {
  testing::TempDir dir;
  const std::string said = dir / "said";
  const std::string tool =
      testing::write_tool(dir.path(), "tool",
                          "echo \"${QV_RUN_OWN-unset}\"; echo \"${QV_RUN_OWN-unset}\" > '" + said +
                              ".tmp'; mv '" + said + ".tmp' '" + said + "'");
  const auto detached_says = [&] {
    std::filesystem::remove(said);
    EXPECT_TRUE(start_detached(tool, {}));
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
      std::ifstream in(said);
      std::getline(in, text);
      if (text.empty()) std::this_thread::sleep_for(10ms);
    }
    return text;
  };
  const auto run_says = [&] {
    Lines lines;
    EXPECT_TRUE(run(tool, {}, lines.fn()));
    return lines.get();
  };

  ::setenv("QV_RUN_OWN", "mine", 1);
  keep_to_this_process("QV_RUN_OWN", "mine");
  EXPECT_STREQ(std::getenv("QV_RUN_OWN"), "mine");
  const std::vector<std::string> env = environment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "QV_RUN_OWN=mine"), 0);
  EXPECT_EQ(run_says(), std::vector<std::string>{"unset"});
  EXPECT_EQ(detached_says(), "unset");

  // Only that entry: the same variable holding another value is passed on.
  ::setenv("QV_RUN_OWN", "theirs", 1);
  EXPECT_EQ(run_says(), std::vector<std::string>{"theirs"});
  EXPECT_EQ(detached_says(), "theirs");
  ::unsetenv("QV_RUN_OWN");
}

TEST(RunTest, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
  testing::TempDir dir;
  // The grandchild inherits both pipes and outlives the tool by a minute,
  // which a call that waited for the pipes to close would outlast.
  const std::string tool = testing::write_tool(
      dir.path(), "tool", "sleep 60 & echo $! > \"$(dirname \"$0\")/pid\"; echo started");
  Lines lines;
  auto out = run(tool, {}, lines.fn());
  const int grandchild = pid_in(dir / "pid");
  const bool held = grandchild > 0 && running_in_group(grandchild).has_value();
  if (grandchild > 0) ::kill(grandchild, SIGKILL);

  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "started");
  EXPECT_EQ(out->code, 0);
  EXPECT_TRUE(held) << "the call returned while the grandchild still held the pipes";
}

TEST(RunTest, CleanLineHandlesEscapesCarriageReturnsAndBlanks) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"line ending removed", "text\r\n", "text"},
      {"repeated returns at the end", "a\r\r\n", "a"},
      {"erase then rewrite", "old\x1b[2K\rnew\n", "new"},
      {"private mode sequence", "\x1b[?25lHi\x1b[?25h", "Hi"},
      {"intermediate byte", "\x1b[1 qX", "X"},
      {"unfinished sequence stays", "a\x1b[12", "a\x1b[12"},
      {"lone escape stays",
       "a\x1b"
       "b",
       "a\x1b"
       "b"},
      {"command without BEL stays", "\x1b]0;title", "\x1b]0;title"},
      {"command ends at the first BEL",
       "\x1b]0;a\x07"
       "b\x07",
       "b\x07"},
      {"only a line ending", "\r\n", std::nullopt},
      {"no-break spaces only", "\xC2\xA0\xE3\x80\x80\t", std::nullopt},
      {"escapes around blanks", "\x1b[0m  \x1b]2;t\x07", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_line(c.raw), c.want);
  }
}

TEST(RunTest, FindProgramSkipsEmptyElements) {
  testing::TempDir dir;
  testing::write_tool(dir.path(), "tool", ":");
  EXPECT_EQ(find_program("tool", "::" + dir.path() + ":"), dir / "tool");
  EXPECT_EQ(find_program("tool", "/nonexistent"), std::nullopt);
  EXPECT_EQ(find_program("sub/tool", dir.path()), std::nullopt);
}

TEST(RunTest, LongLinesAreCutAndProgressLinesKeepTheirFinalState) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  const std::string a100(100, 'a');
  const Case cases[] = {
      {"a long line is cut, the next is whole",
       "printf '%0300d\\nnext\\n' 0 | tr 0 a",
       {a100, "next"}},
      {"a long progress line keeps what follows its last return",
       "i=0; while [ $i -lt 200 ]; do printf 'step %03d of 200\\r' $i; i=$((i+1)); done; "
       "printf 'done\\n'",
       {"done"}},
      {"a return after the cut starts the line afresh",
       "printf '%0300d\\rtail\\n' 0 | tr 0 a",
       {"tail"}},
      {"returns at the very end of a cut line are dropped",
       "printf '%0300d\\r\\r\\n' 0 | tr 0 a",
       {a100}},
      {"never inside a character",
       "printf '%099d\\303\\251b\\n' 0 | tr 0 a",
       {std::string(99, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string tool = testing::write_tool(dir.path(), "tool", c.script);
    Lines lines;
    Limits limits;
    limits.line_bytes = 100;
    auto out = run(tool, {}, lines.fn(), limits);
    ASSERT_TRUE(out) << out.status().message();
    EXPECT_EQ(lines.get(), c.lines);
    EXPECT_EQ(out->code, 0);
    EXPECT_FALSE(out->stopped);
  }
}

// 8 MB on one line, then a line of its own: what is kept of the long line
// is the default cap's worth, however much the tool prints.
TEST(RunTest, AToolPrintingALotKeepsItsLinesBounded) {
  testing::TempDir dir;
  const std::string tool = testing::write_tool(
      dir.path(), "tool", "head -c 8000000 /dev/zero | tr '\\0' x; printf '\\nlast\\n'");
  std::size_t longest = 0;
  std::size_t calls = 0;
  auto out = run(tool, {}, [&](const std::string& line) {
    longest = std::max(longest, line.size());
    ++calls;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(longest, kMaxLineBytes);
  EXPECT_EQ(out->text, std::string(kMaxLineBytes, 'x') + "\nlast");
}

// A tool that hangs quietly is ended, with what it started, once it has
// printed nothing for the idle limit; one that keeps printing is not.
TEST(RunTest, AToolSilentForItsIdleLimitIsEndedWithEverythingItStarted) {
  testing::TempDir dir;
  const std::string hanging = testing::write_tool(
      dir.path(), "hanging", std::string(kWithGrandchild) + "echo pruning; exec sleep 300");
  Lines lines;
  Limits limits;
  limits.idle = 1s;  // long enough for a shell to start on a busy machine
  auto out = run(hanging, {"system", "prune"}, lines.fn(), limits);
  const int group = pid_in(dir / "pid");
  const int grandchild = pid_in(dir / "grandchild");
  ASSERT_TRUE(out) << out.status().message();
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->code, std::nullopt);
  EXPECT_EQ(out->text, "pruning");
  ASSERT_GT(group, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(wait_group_gone(group), std::vector<int>{}) << "the tool's whole group ended";
  EXPECT_EQ(running_in_group(grandchild), std::nullopt) << "the grandchild ended with it";

  // Output resets the idle clock: twenty lines a tenth of a second apart take
  // twice the limit, yet the tool ends by itself.
  const std::string ticking =
      testing::write_tool(dir.path(), "ticking",
                          "i=0; while [ $i -lt 20 ]; do echo tick$i; sleep 0.1; i=$((i+1)); done");
  limits.idle = 1s;
  Lines ticks;
  auto ticked = run(ticking, {}, ticks.fn(), limits);
  ASSERT_TRUE(ticked);
  EXPECT_FALSE(ticked->stopped);
  EXPECT_EQ(ticked->code, 0);
  EXPECT_EQ(ticks.get().size(), 20u);
}

// A tool that never stops printing never trips the silence limit; the
// whole-run limit ends it, with what it started, all the same.
TEST(RunTest, AToolPrintingForeverIsEndedAtItsWholeRunLimit) {
  testing::TempDir dir;
  const std::string chatty = testing::write_tool(
      dir.path(), "chatty",
      std::string(kWithGrandchild) + "while :; do echo 'Still pruning'; sleep 0.05; done");
  // A turn of its loop starts a program, which on a busy machine takes far
  // longer than its 50 ms: the silence limit leaves room for that.
  Limits limits;
  limits.idle = 2s;
  limits.whole = 4s;
  const auto began = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_line = began;
  auto out = run(chatty, {}, [&](const std::string&) {
    std::lock_guard lock(mutex);
    last_line = std::chrono::steady_clock::now();
  }, limits);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(out) << out.status().message();
  EXPECT_TRUE(out->stopped);
  EXPECT_TRUE(out->ran_too_long);
  EXPECT_EQ(out->code, std::nullopt);
  EXPECT_GE(took, limits.whole);
  EXPECT_LT(took, 30s);
  // However slowly a busy machine let it print, it printed past the silence
  // limit: silence never ended it.
  std::lock_guard lock(mutex);
  EXPECT_GT(last_line - began, limits.idle) << "it printed all along, so silence never ended it";
  const int group = pid_in(dir / "pid");
  ASSERT_GT(group, 0);
  EXPECT_EQ(wait_group_gone(group), std::vector<int>{}) << "the tool's whole group ended";
  EXPECT_EQ(running_in_group(pid_in(dir / "grandchild")), std::nullopt);

  // Silence still ends a run long before the whole limit, and says so.
  const std::string quiet = testing::write_tool(dir.path(), "quiet", "echo once; exec sleep 300");
  limits.whole = 60s;
  auto silent = run(quiet, {}, nullptr, limits);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->stopped);
  EXPECT_FALSE(silent->ran_too_long);
}

TEST(RunTest, DefaultLimitsAreGenerousAndBounded) {
  const Limits limits;
  EXPECT_EQ(limits.idle, std::chrono::milliseconds(30 * 60 * 1000));
  EXPECT_EQ(limits.whole, std::chrono::milliseconds(2 * 60 * 60 * 1000));
  EXPECT_EQ(limits.line_bytes, 16u * 1024);
  EXPECT_EQ(limits.memory_limit, std::uint64_t{1} << 30);
  EXPECT_EQ(Command().memory_limit, std::uint64_t{1} << 30);
}

// At quit every running child is ended with its group, the runs waiting for
// them return, and nothing new starts. Runs in a process of its own, since
// nothing can start in it afterwards.
TEST(RunDeathTest, EndAllEndsEveryRunningToolAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string tool = testing::write_tool(
      dir.path(), "tool", std::string(kWithGrandchild) + "echo ready; exec sleep 300");
  auto body = [&] {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    Limits no_idle;
    no_idle.idle = std::nullopt;
    Result<RunOutput> out = Status(Code::Other, "not run");
    std::thread runner([&] {
      out = run(
          tool, {},
          [&](const std::string& line) {
            std::lock_guard lock(mu);
            ready = ready || line == "ready";
            cv.notify_all();
          },
          no_idle);
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready; });
    }
    end_all();
    runner.join();
    const int group = pid_in(dir / "pid");
    if (!out || out->code || out->stopped) std::_Exit(2);  // ended by a signal
    if (group <= 0 || !wait_group_gone(group).empty()) std::_Exit(3);
    auto refused = run(tool, {}, nullptr);
    if (refused || refused.status().message().find("quitting") == std::string::npos) std::_Exit(4);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(ExecuteTest, EveryLimitEndsTheChildsWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<std::chrono::milliseconds> idle;
    std::optional<std::size_t> cap;
    bool timed_out;
    bool over_cap;
  };
  const std::string start = kWithGrandchild;
  const Case cases[] = {
      {"time limit", start + "echo early; exec sleep 300", 2s, std::nullopt, std::nullopt, true,
       false},
      {"idle limit", start + "echo early; exec sleep 300", std::nullopt, 1s, std::nullopt, true,
       false},
      {"output cap", start + "exec yes", std::nullopt, std::nullopt, 100'000, false, true},
      {"output cap on standard error", start + "exec yes >&2", std::nullopt, std::nullopt, 100'000,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Command command;
    command.program = testing::write_tool(dir.path(), "tool", c.script);
    command.env = environment();
    std::atomic<std::size_t> seen{0};  // the two readers add at once
    command.on_stdout = [&seen](std::string_view bytes) { seen += bytes.size(); };
    command.on_stderr = [&seen](std::string_view bytes) { seen += bytes.size(); };
    command.limit = c.limit;
    command.idle_limit = c.idle;
    command.output_cap = c.cap;
    auto exit = execute(command);
    ASSERT_TRUE(exit) << exit.status().message();
    EXPECT_EQ(exit->timed_out, c.timed_out);
    EXPECT_EQ(exit->over_cap, c.over_cap);
    EXPECT_FALSE(exit->success());
    EXPECT_EQ(exit->code, std::nullopt);
    if (c.cap) {
      EXPECT_EQ(seen, *c.cap) << "exactly the cap is handed on";
    }
    const int group = pid_in(dir / "pid");
    ASSERT_GT(group, 0);
    ASSERT_GT(pid_in(dir / "grandchild"), 0);
    EXPECT_EQ(wait_group_gone(group), std::vector<int>{});
  }

  // Output up to the cap is no fault.
  testing::TempDir dir;
  Command command;
  command.program = testing::write_tool(dir.path(), "tool", "head -c 100000 /dev/zero");
  command.env = environment();
  std::size_t seen = 0;
  command.on_stdout = [&seen](std::string_view bytes) { seen += bytes.size(); };
  command.output_cap = 100'000;
  auto exit = execute(command);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(seen, 100'000u);
}

TEST(ExecuteTest, KillsAtTheLimit) {
  testing::TempDir dir;
  // A minute of sleep: the limit, not its end, must end the call, with half
  // of that to spare however busy the machine.
  const std::string tool = testing::write_tool(dir.path(), "tool", "echo early; exec sleep 60");
  Command command;
  command.program = tool;
  command.env = environment();
  std::string seen;
  command.on_stdout = [&seen](std::string_view bytes) { seen += bytes; };
  command.limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto exit = execute(command);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->timed_out);
  EXPECT_FALSE(exit->success());
  EXPECT_EQ(exit->code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A fake that reserves `mib` MiB of writable memory (without touching it) and
// says whether it could: only the data limit refuses it.
std::string reserving_tool(const std::string& folder, std::uint64_t mib) {
  return testing::write_tool(folder, "reserve",
                             fmt::format("exec python3 -c 'import mmap, sys\n"
                                         "try:\n  mmap.mmap(-1, {} << 20, "
                                         "flags=mmap.MAP_PRIVATE)\nexcept OSError:\n  sys.exit(3)'",
                                         mib));
}

TEST(ExecuteTest, AChildCannotAllocatePastItsMemoryLimit) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::uint64_t reserve_mib;
    std::int32_t code;
  };
  const Case cases[] = {
      {"under the default limit", kChildMemoryLimit, 512, 0},
      {"over the default limit", kChildMemoryLimit, 1536, 3},
      {"over a small limit", std::uint64_t{64} << 20, 256, 3},
      {"without a limit", std::nullopt, 1536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Command command;
    command.program = reserving_tool(dir.path(), c.reserve_mib);
    command.env = environment();
    command.memory_limit = c.limit;
    auto exit = execute(command);
    ASSERT_TRUE(exit) << exit.status().message();
    EXPECT_EQ(exit->code, c.code);
  }
  // Owner tools get the same bound.
  testing::TempDir dir;
  Limits small;
  small.memory_limit = std::uint64_t{64} << 20;
  auto out = run(reserving_tool(dir.path(), 256), {}, nullptr, small);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 3);
}

// A fake helper that answers each line it reads with "got:" and the line.
constexpr const char* kEchoHelper =
    "echo $$ > \"$(dirname \"$0\")/pid\"; "
    "while IFS= read -r line; do printf 'got:%s\\n' \"$line\"; done";

Command helper_command(const std::string& folder, const std::string& script) {
  Command command;
  command.program = testing::write_tool(folder, "helper", script);
  command.env = environment();
  return command;
}

TEST(PipedTest, AnswersRequestsAndKeepsWhatFollowsAnAnswer) {
  testing::TempDir dir;
  // Started from a thread that ends before the helper is used: the helper
  // must not die with that thread.
  Result<std::unique_ptr<Piped>> started = Status(Code::Other, "not started");
  std::thread([&] { started = Piped::start(helper_command(dir.path(), kEchoHelper)); }).join();
  ASSERT_TRUE(started) << started.status().message();
  Piped& helper = **started;
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(helper.write_all("one\ntwo\n"));
  EXPECT_EQ(helper.read_until('\n', 5s, 100), "got:one");
  EXPECT_EQ(helper.read_until('\n', 5s, 100), "got:two");
  // Nothing more comes: a time-out, and an answer still arrives afterwards.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.read_until('\n', 300ms, 100), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  ASSERT_TRUE(helper.write_all("three\n"));
  EXPECT_EQ(helper.read_until('\n', 5s, 100), "got:three");
  // An answer longer than asked for is none.
  ASSERT_TRUE(helper.write_all(std::string(500, 'x') + "\n"));
  EXPECT_EQ(helper.read_until('\n', 5s, 100), std::nullopt);

  const int group = helper.pid();
  EXPECT_EQ(testing::pid_in(dir / "pid"), group);
  helper.kill();
  helper.kill();
  EXPECT_EQ(testing::wait_group_gone(group), std::vector<int>{});
  EXPECT_FALSE(helper.write_all("four\n"));
  EXPECT_EQ(helper.read_until('\n', 5s, 100), std::nullopt);
}

TEST(PipedTest, AHelperThatEndsOrSwellsGivesNoAnswer) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"exits at once", "exit 0"},
      {"closes its input", "exec 0<&-; printf 'half'; exec sleep 300"},
      {"over its memory limit",
       "python3 -c 'import mmap; mmap.mmap(-1, 1536 << 20, flags=mmap.MAP_PRIVATE)' 2>/dev/null && "
       "echo mapped; "
       "exec sleep 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto helper = Piped::start(helper_command(dir.path(), c.script));
    ASSERT_TRUE(helper) << helper.status().message();
    EXPECT_EQ((*helper)->read_until('\n', 2s, 100), std::nullopt);
    // Once its input is closed, writing fails rather than raising SIGPIPE.
    std::this_thread::sleep_for(100ms);
    if (c.script.starts_with("exit") || c.script.starts_with("exec 0")) {
      EXPECT_FALSE((*helper)->write_all(std::string(1 << 20, 'x')));
    }
  }
}

TEST(PipedTest, AMissingProgramIsAnError) {
  testing::TempDir dir;
  Command command;
  command.program = dir / "missing";
  auto helper = Piped::start(command);
  ASSERT_FALSE(helper);
  EXPECT_NE(helper.status().message().find("os error 2"), std::string::npos);
}

TEST(PipedDeathTest, EndAllEndsHelpersToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  auto body = [&] {
    auto helper = Piped::start(helper_command(dir.path(), kEchoHelper));
    if (!helper) std::_Exit(2);
    const int group = (*helper)->pid();
    end_all();
    if (!testing::wait_group_gone(group).empty()) std::_Exit(3);
    if ((*helper)->read_until('\n', 5s, 100)) std::_Exit(4);
    if (Piped::start(helper_command(dir.path(), kEchoHelper))) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Whether process `pid` has ended (or is a zombie) by `until`.
bool ends_by(int pid, std::chrono::steady_clock::time_point until) {
  while (testing::running_in_group(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr const char* kHolderDir = "QV_RUN_TEST_HOLDER_DIR";

// This test program run again for one test, with `variable` set to `value`:
// the exec is made ready here, so a forked child only calls exec.
class SelfCommand final {
 public:
  SelfCommand(const std::string& test, const char* variable, const std::string& value)
      : self_(std::filesystem::read_symlink("/proc/self/exe")),
        filter_("--gtest_filter=" + test),
        env_(with_var(environment(), variable, value)) {
    for (const std::string& entry : env_) envp_.push_back(const_cast<char*>(entry.c_str()));
    envp_.push_back(nullptr);
    argv_ = {const_cast<char*>(self_.c_str()), const_cast<char*>(filter_.c_str()), nullptr};
  }

  [[noreturn]] void exec() const {
    ::execve(self_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

  // The child's id; -1 when it could not start.
  pid_t start() const {
    const pid_t child = ::fork();
    if (child == 0) exec();
    return child;
  }

 private:
  std::string self_;
  std::string filter_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

// Not a test of its own: the process that ParentDeathEndsEveryChild starts
// and kills. It holds a helper started from a thread that has ended and a
// program that execute() waits for, each with a grandchild, then waits to be
// killed.
TEST(RunHolder, HoldsChildrenUntilKilled) {
  const char* folder = std::getenv(kHolderDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by ParentDeathEndsEveryChild";
  const std::string dir = folder;
  std::unique_ptr<Piped> helper;
  std::thread([&] {
    auto started = Piped::start(helper_command(
        dir + "/piped", std::string(kWithGrandchild) + "while read -r line; do :; done"));
    if (started) helper = std::move(*started);
  }).join();
  std::thread([&] {
    Command command;
    command.program = testing::write_tool(dir + "/executed", "tool",
                                          std::string(kWithGrandchild) + "exec sleep 300");
    command.env = environment();
    (void)execute(command);
  }).detach();
  std::this_thread::sleep_for(300s);
}

// Killing the parent with SIGKILL ends its children and what they started.
// Nothing else would end any of them for five minutes, so each is given 30
// seconds, which holds however busy the machine is.
TEST(RunTest, ParentDeathEndsEveryChild) {
  testing::TempDir dir;
  const std::vector<std::string> folders{dir / "piped", dir / "executed"};
  for (const std::string& folder : folders) std::filesystem::create_directory(folder);
  const SelfCommand command("RunHolder.HoldsChildrenUntilKilled", kHolderDir, dir.path());
  const pid_t holder = command.start();
  ASSERT_GE(holder, 0);
  std::vector<int> started;
  const auto starting = std::chrono::steady_clock::now() + 60s;
  while (started.size() < 4 && std::chrono::steady_clock::now() < starting) {
    std::this_thread::sleep_for(10ms);
    started.clear();
    for (const std::string& folder : folders) {
      for (const char* file : {"/pid", "/grandchild"}) {
        if (const int pid = testing::pid_in(folder + file); pid > 0) started.push_back(pid);
      }
    }
  }
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_EQ(started.size(), 4u) << "the children and grandchildren never started";
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (const int pid : started) EXPECT_TRUE(ends_by(pid, until)) << pid;
  for (const int pid : started) {
    if (testing::running_in_group(pid)) ::kill(pid, SIGKILL);
  }
}

// ---- The watchdog ----------------------------------------------------------
// What ends the groups of a program that died: the tests below kill a holder
// process (this program run again for one role) and look at what is left.

constexpr const char* kWatchdogDir = "QV_RUN_TEST_WATCHDOG_DIR";

// Whether `done` comes true within `within`, asked every 10 ms.
template <typename Done>
bool eventually(const Done& done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter and the parent of process `pid`; none once it is gone.
struct ProcState {
  char state = 0;
  int parent = 0;
};
std::optional<ProcState> proc_state(int pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  ProcState out;
  std::istringstream rest(text.substr(name_end + 1));
  if (!(rest >> out.state >> out.parent)) return std::nullopt;
  return out;
}

// Our watchdog: the child that runs /bin/sh -c with its script. 0: none yet.
int find_watchdog() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(entry.path().filename().c_str());
    const auto state = pid > 0 ? proc_state(pid) : std::nullopt;
    if (!state || state->parent != ::getpid()) continue;
    const std::string line = testing::read_proc_file(entry.path() / "cmdline");
    if (line.starts_with(std::string_view("/bin/sh\0-c\0", 11))) return pid;
  }
  return 0;
}

// Holds the watchdog back (SIGSTOP) until it has stopped.
bool stop_watchdog(int watchdog) {
  ::kill(watchdog, SIGSTOP);
  return eventually([&] { return proc_state(watchdog).value_or(ProcState{}).state == 'T'; }, 5s);
}

// A helper that reads its input for ever; with a grandchild, or alone.
Command reading_helper(const std::string& folder, bool with_grandchild) {
  return helper_command(
      folder,
      std::string(with_grandchild ? kWithGrandchild : "echo $$ > \"$(dirname \"$0\")/pid\"; ") +
          "while read -r line; do :; done");
}

// The ids a reading helper in `folder` wrote: itself, then its grandchild if
// it has one; empty until all are written.
std::vector<int> ids_in(const std::string& folder, bool with_grandchild) {
  std::vector<int> ids{testing::pid_in(folder + "/pid")};
  if (with_grandchild) ids.push_back(testing::pid_in(folder + "/grandchild"));
  if (std::ranges::find(ids, 0) != ids.end()) return {};
  return ids;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path + ".part") << text;
  std::filesystem::rename(path + ".part", path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The tools of the reused-number test: a and d with a grandchild each, b and
// c alone.
constexpr std::array<std::pair<const char*, bool>, 4> kNamespaceTools{
    {{"a", true}, {"b", false}, {"c", false}, {"d", true}}};

// The sleeping processes the watchdog looks through in the test below.
constexpr int kCrowd = 2'000;

// Not a test of its own: the program the two tests below kill. Starts the
// helpers of kNamespaceTools and writes its watchdog's id into `watchdog`.
// Where a file `flood` is there it starts only a, holds the watchdog back,
// runs twice as many quick programs as the watchdog's socket takes lines (a
// "+" and a "-" each), starts c, lets the watchdog go on and starts e. Writes
// `ready` ("ok", or why not), then waits to be killed.
TEST(RunWatchdogRoles, HoldsToolsUntilKilled) {
  const char* folder = std::getenv(kWatchdogDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by the watchdog's tests";
  const std::string dir = folder;
  auto give_up = [&](const std::string& why) {
    write_file(dir + "/ready", why);
    std::_Exit(1);
  };
  std::vector<std::unique_ptr<Piped>> helpers;
  auto start_helper = [&](const std::string& name, bool with_grandchild) {
    auto helper = Piped::start(reading_helper(dir + "/tools/" + name, with_grandchild));
    if (!helper) give_up("cannot start " + name + ": " + helper.status().message());
    helpers.push_back(std::move(*helper));
    if (!eventually([&] { return !ids_in(dir + "/tools/" + name, with_grandchild).empty(); },
                    20s)) {
      give_up(name + " never started");
    }
  };
  const bool flood = std::filesystem::exists(dir + "/flood");
  if (flood) {
    start_helper("a", true);
  } else {
    for (const auto& [name, with_grandchild] : kNamespaceTools) start_helper(name, with_grandchild);
  }
  const int watchdog = find_watchdog();
  if (watchdog == 0) give_up("no watchdog");
  write_file(dir + "/watchdog", std::to_string(watchdog));
  if (flood) {
    if (!stop_watchdog(watchdog)) give_up("the watchdog did not stop");
    // Each program is two lines: twice what the socket takes.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) give_up("no socket");
    int takes = 0;
    while (takes < 100'000 &&
           ::send(ends[0], "+ 123456 1234567\n", 17, MSG_DONTWAIT | MSG_NOSIGNAL) == 17) {
      ++takes;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    Command quick;
    quick.program = testing::write_tool(dir, "quick", "exit 0");
    for (int i = 0; i < takes; ++i) {
      if (!execute(quick)) give_up("cannot run the quick tool");
    }
    start_helper("c", true);  // told while the watchdog is held back
    ::kill(watchdog, SIGCONT);
    start_helper("e", true);
  }
  write_file(dir + "/ready", "ok");
  std::this_thread::sleep_for(300s);
}

// The tools of kNamespaceTools orphaned: the holder started, its watchdog
// held back, the holder killed. Their ids (leader, then grandchild) and the
// watchdog's; the leaders end with the holder and come to the caller, a
// reaper. `give_up(code, why)` ends the caller.
struct Orphaned {
  std::map<std::string, std::vector<int>> ids;
  int watchdog = 0;
};
template <typename GiveUp>
Orphaned orphan_tools(const std::string& dir, const GiveUp& give_up) {
  const SelfCommand holder_command("RunWatchdogRoles.HoldsToolsUntilKilled", kWatchdogDir, dir);
  const pid_t holder = holder_command.start();
  if (!eventually([&] { return std::filesystem::exists(dir + "/ready"); }, 60s)) {
    give_up(1, "the holder never got ready");
  }
  if (read_file(dir + "/ready") != "ok") give_up(1, "the holder: " + read_file(dir + "/ready"));
  Orphaned out;
  for (const auto& [name, with_grandchild] : kNamespaceTools) {
    out.ids[name] = ids_in(dir + "/tools/" + name, with_grandchild);
  }
  out.watchdog = testing::pid_in(dir + "/watchdog");
  if (!stop_watchdog(out.watchdog)) give_up(1, "the watchdog did not stop");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  return out;
}

// Not a test of its own: the first process of a new process-id namespace for
// TheWatchdogEndsNoStrangerThatTookAFormerGroupNumber, its reaper. Starts the
// holder, holds its watchdog back, kills it, reaps the leaders of a, b and c
// (d's stays a zombie) and starts strangers under the numbers of b and c: one
// that leads a group of its own under b, and under c a group of a session of
// its own whose leader has left. Then lets the watchdog go on and writes
// what it finds into `result`.
TEST(RunWatchdogRoles, NamespaceInit) {
  const char* folder = std::getenv(kWatchdogDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by the watchdog's tests";
  const std::string dir = folder;
  auto give_up = [&](int code, const std::string& why) {
    write_file(dir + "/result", why);
    std::_Exit(code);
  };
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    give_up(77, fmt::format("cannot mount /proc in a mount namespace (os error {})", errno));
  }
  auto [ids, watchdog] = orphan_tools(dir, give_up);
  for (const char* name : {"a", "b", "c"}) {
    const int leader = ids[name][0];
    if (!eventually([&] { return ::waitpid(leader, nullptr, WNOHANG) == leader; }, 30s)) {
      give_up(1, fmt::format("{} was never reaped", name));
    }
  }
  const int zombie = ids["d"][0];
  if (!eventually([&] { return proc_state(zombie).value_or(ProcState{}).state == 'Z'; }, 30s)) {
    give_up(1, "d never ended");
  }
  // The next process gets the number after the one written here.
  auto next_is = [&](int pid) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    return pid;
  };
  const int b = ids["b"][0];
  const int c = ids["c"][0];
  next_is(b);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  next_is(c);
  const pid_t session_leader = ::fork();
  if (session_leader == 0) {
    ::setsid();
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::waitpid(session_leader, nullptr, 0);
  if (stranger != b || session_leader != c || testing::living_members(c).empty()) {
    give_up(1, fmt::format("the strangers got {} and {}, not {} and {}", stranger, session_leader,
                           b, c));
  }
  // A stranger of a session of its own whose name reads as the start of the
  // fields of a member of group c in our session: only the fields after the
  // name count.
  std::string session;
  {
    std::istringstream fields(read_file("/proc/" + std::to_string(watchdog) + "/stat"));
    for (std::string field; fields >> field && field.back() != ')';) {
    }
    std::string skip;
    fields >> skip >> skip >> skip >> session;
  }
  const std::string forged = fmt::format(") S 1 {} {} 0", c, session);
  if (session.empty() || forged.size() > 15) give_up(1, "cannot forge a name for " + session);
  if (::fork() == 0) {
    ::setsid();
    ::prctl(PR_SET_NAME, forged.c_str());
    for (;;) ::pause();
  }
  ::kill(watchdog, SIGCONT);
  const bool watchdog_ended =
      eventually([&] { return ::waitpid(watchdog, nullptr, WNOHANG) == watchdog; }, 10s);
  std::this_thread::sleep_for(200ms);
  auto yes = [](bool is) { return is ? "yes" : "no"; };
  give_up(0,
          fmt::format("the watchdog ended: {}\n"
                      "a's grandchild ended (its leader reaped): {}\n"
                      "d's grandchild ended (its leader a zombie): {}\n"
                      "the stranger that leads group b runs: {}\n"
                      "the stranger group c runs: {}\n",
                      yes(watchdog_ended), yes(testing::wait_ended(ids["a"][1])),
                      yes(testing::wait_ended(ids["d"][1])), yes(testing::running_in_group(b) == b),
                      yes(!testing::living_members(c).empty())));
}

// The read system calls a process and the children it reaped have made
// (/proc/<pid>/io, read while it is a zombie); none where the kernel keeps
// no such count.
std::optional<std::uint64_t> reads_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    if (!(in >> value)) break;
    if (key == "syscr:") return value;
  }
  return std::nullopt;
}

// Not a test of its own: the process TheWatchdogLooksThroughThousandsOf...
// starts, a subreaper beside 2,000 sleeping processes of its own. Starts the
// holder, holds its watchdog back, kills the holder and reaps the leaders of
// every tool, so the watchdog finds each group only by its members among all
// processes; lets it go, and once it has ended (a zombie of ours) writes into
// `result` what ended and how many reads it made.
TEST(RunWatchdogRoles, ReaperAmongACrowd) {
  const char* folder = std::getenv(kWatchdogDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by the watchdog's tests";
  const std::string dir = folder;
  auto give_up = [&](int code, const std::string& why) {
    write_file(dir + "/result", why);
    std::_Exit(code);  // the crowd's pipe closes with us, and it ends
  };
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) give_up(77, "cannot be a subreaper");
  // The crowd: one shell that forks kCrowd copies of itself, each waiting to
  // read a line from a pipe only we hold (cheaper than as many forks of this
  // program, which under AddressSanitizer cost milliseconds each). It says
  // when all are started, and they end when we close the pipe or end.
  int feed[2];
  int ready[2];
  if (::pipe2(feed, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) give_up(1, "no pipe");
  const std::string crowd_script = fmt::format(
      "i=0; while [ $i -lt {} ]; do read -r x <&3 4>&- & i=$((i + 1)); done; echo >&4; exec 4>&-; wait",
      kCrowd);
  const pid_t crowd = ::fork();
  if (crowd == 0) {
    // Above 4 first: a pipe's end may already be 3 or 4, and dup2 onto
    // itself would leave it to close at the exec.
    const int in = ::fcntl(feed[0], F_DUPFD, 10);
    const int out = ::fcntl(ready[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    ::execl("/bin/sh", "sh", "-c", crowd_script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(feed[0]);
  ::close(ready[1]);
  char said = 0;
  pollfd started{ready[0], POLLIN, 0};
  if (crowd < 0 || ::poll(&started, 1, 120'000) != 1 || ::read(ready[0], &said, 1) != 1) {
    give_up(77, "the crowd of processes could not be started");
  }
  auto [ids, watchdog] = orphan_tools(dir, give_up);
  for (const auto& [name, with_grandchild] : kNamespaceTools) {
    const int leader = ids[name][0];
    if (!eventually([&] { return ::waitpid(leader, nullptr, WNOHANG) == leader; }, 30s)) {
      give_up(1, fmt::format("{} was never reaped", name));
    }
  }
  ::kill(watchdog, SIGCONT);
  siginfo_t info{};
  const bool watchdog_ended = eventually(
      [&] {
        info.si_pid = 0;
        return ::waitid(P_PID, watchdog, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == watchdog;
      },
      60s);
  const std::optional<std::uint64_t> reads = reads_of(watchdog);
  ::waitpid(watchdog, nullptr, 0);
  std::size_t processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    processes += std::atoi(entry.path().filename().c_str()) > 0;
  }
  auto yes = [](bool is) { return is ? "yes" : "no"; };
  give_up(0, fmt::format("the watchdog ended: {}\n"
                         "a's grandchild ended: {}\n"
                         "d's grandchild ended: {}\n"
                         "{} {}\n",
                         yes(watchdog_ended), yes(testing::wait_ended(ids["a"][1])),
                         yes(testing::wait_ended(ids["d"][1])), reads ? std::to_string(*reads) : "-",
                         processes));
}

// Among thousands of processes the watchdog still ends every tool whose
// leader has gone, and reads each process's stat line whole rather than a
// byte at a time: its look through /proc is a few system calls a process, so
// it fits in the time a program's end gives it however busy the machine is.
TEST(RunTest, TheWatchdogLooksThroughThousandsOfProcessesAFewReadsEach) {
  testing::TempDir dir;
  for (const auto& [name, with_grandchild] : kNamespaceTools) {
    std::filesystem::create_directories(dir / ("tools/" + std::string(name)));
  }
  const SelfCommand reaper("RunWatchdogRoles.ReaperAmongACrowd", kWatchdogDir, dir.path());
  const pid_t pid = reaper.start();
  ASSERT_GE(pid, 0);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 240s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the reaper never ended";
  }
  const std::string result = read_file(dir / "result");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << result;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
  const std::size_t last_line = result.rfind('\n', result.size() - 2) + 1;
  EXPECT_EQ(result.substr(0, last_line),
            "the watchdog ended: yes\n"
            "a's grandchild ended: yes\n"
            "d's grandchild ended: yes\n");
  std::istringstream counts(result.substr(last_line));
  std::string reads;
  std::uint64_t processes = 0;
  ASSERT_TRUE(counts >> reads >> processes) << result;
  if (reads == "-") {
    std::cout << "this kernel keeps no count of a process's reads: only what ended is checked\n";
    return;
  }
  // The shell's read takes a byte per call, some 300 a process; a line read
  // whole takes two, and the rest of the watchdog's work a few hundred.
  std::cout << "the watchdog made " << reads << " reads among " << processes << " processes\n";
  EXPECT_LE(std::stoull(reads), 10 * processes + 5'000) << processes << " processes";
}

// The watchdog kills a group the program started whether or not its leader is
// still there, and no group a stranger made under a former number of ours:
// the program is killed while its watchdog is held back, the leaders end and
// are reaped, strangers take their numbers, then the watchdog goes on. Run in
// a new process-id namespace, where the numbers can be chosen.
TEST(RunTest, TheWatchdogEndsNoStrangerThatTookAFormerGroupNumber) {
  testing::TempDir dir;
  for (const auto& [name, with_grandchild] : kNamespaceTools) {
    std::filesystem::create_directories(dir / ("tools/" + std::string(name)));
  }
  const SelfCommand init("RunWatchdogRoles.NamespaceInit", kWatchdogDir, dir.path());
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Nothing of it outlives this test: the namespace ends with its first
    // process, which ends with this one.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      init.exec();
    }
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(1);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(outer, &status, WNOHANG) == outer; }, 60s);
  if (!ended) {
    ::kill(outer, SIGKILL);
    ::waitpid(outer, &status, 0);
    FAIL() << "the namespace never ended";
  }
  const std::string result = read_file(dir / "result");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "needs root for a process-id namespace: " << result;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
  EXPECT_EQ(result,
            "the watchdog ended: yes\n"
            "a's grandchild ended (its leader reaped): yes\n"
            "d's grandchild ended (its leader a zombie): yes\n"
            "the stranger that leads group b runs: yes\n"
            "the stranger group c runs: yes\n");
}

// A watchdog held back while more lines come than its socket takes loses none
// and ends no live tool; once the program ends, it ends every tool, the ones
// started while it was held back and after too (nothing else would end them
// for five minutes: each is given 30 seconds, which holds under any load).
TEST(RunTest, AHeldBackWatchdogEndsNoLiveToolAndStillEndsThemAll) {
  testing::TempDir dir;
  for (const char* name : {"a", "c", "e"})
    std::filesystem::create_directories(dir / ("tools/" + std::string(name)));
  write_file(dir / "flood", "");
  const SelfCommand command("RunWatchdogRoles.HoldsToolsUntilKilled", kWatchdogDir, dir.path());
  const pid_t holder = command.start();
  ASSERT_GE(holder, 0);
  const bool ready = eventually([&] { return std::filesystem::exists(dir / "ready"); }, 60s);
  std::vector<int> started;
  for (const char* name : {"a", "c", "e"}) {
    for (const int id : ids_in(dir / ("tools/" + std::string(name)), true)) started.push_back(id);
  }
  const int watchdog = testing::pid_in(dir / "watchdog");
  if (watchdog > 0) ::kill(watchdog, SIGCONT);  // should the holder have failed
  std::this_thread::sleep_for(300ms);
  std::vector<int> running;
  for (const int id : started) {
    if (testing::running_in_group(id)) running.push_back(id);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(ready && read_file(dir / "ready") == "ok") << read_file(dir / "ready");
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(running, started) << "tools ended while the program ran";
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (const int id : started) EXPECT_TRUE(ends_by(id, until)) << id;
  for (const int id : started) {
    if (testing::running_in_group(id)) ::kill(id, SIGKILL);
  }
}

}  // namespace
}  // namespace qv::run
