#include "run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tool.h"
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
  // Lingers like a desktop launcher that keeps running.
  const std::string opener = testing::write_tool(
      dir.path(), "opener",
      "echo \"$# $1\" > '" + said + ".tmp'; mv '" + said + ".tmp' '" + said + "'; exec sleep 8");
  const auto start = std::chrono::steady_clock::now();
  const Status s = start_detached(opener, {"steam://uninstall/440"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.message();
  EXPECT_LT(took, std::chrono::seconds(5));
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::ifstream in(said);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "1 steam://uninstall/440");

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
  // The grandchild inherits both pipes and outlives the tool by far.
  const std::string tool = testing::write_tool(
      dir.path(), "tool", "sleep 30 & echo $! > \"$(dirname \"$0\")/pid\"; echo started");
  Lines lines;
  const auto start = std::chrono::steady_clock::now();
  auto out = run(tool, {}, lines.fn());
  const auto took = std::chrono::steady_clock::now() - start;

  int grandchild = 0;
  std::ifstream(dir / "pid") >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);

  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "started");
  EXPECT_EQ(out->code, 0);
  EXPECT_LT(took, 3s);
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
  Lines lines;
  Limits limits;
  limits.idle = 1s;
  limits.whole = 2s;
  const auto began = std::chrono::steady_clock::now();
  auto out = run(chatty, {}, lines.fn(), limits);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(out) << out.status().message();
  EXPECT_TRUE(out->stopped);
  EXPECT_TRUE(out->ran_too_long);
  EXPECT_EQ(out->code, std::nullopt);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  EXPECT_GT(lines.get().size(), 10u) << "it printed all along, so silence never ended it";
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
  const std::string tool = testing::write_tool(dir.path(), "tool", "echo early; exec sleep 30");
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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

// Whether process `pid` has ended (or is a zombie) within `within`.
bool ends_within(int pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (testing::running_in_group(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr const char* kHolderDir = "QV_RUN_TEST_HOLDER_DIR";

// Not a test of its own: the process that ParentDeathEndsEveryChild starts
// and kills. It holds a helper started from a thread that has ended and a
// program that execute() waits for, then waits to be killed.
TEST(RunHolder, HoldsChildrenUntilKilled) {
  const char* folder = std::getenv(kHolderDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by ParentDeathEndsEveryChild";
  const std::string dir = folder;
  std::unique_ptr<Piped> helper;
  std::thread([&] {
    auto started = Piped::start(helper_command(dir + "/piped", kEchoHelper));
    if (started) helper = std::move(*started);
  }).join();
  std::thread([&] {
    Command command;
    command.program = testing::write_tool(dir + "/executed", "tool",
                                          "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 300");
    command.env = environment();
    (void)execute(command);
  }).detach();
  std::this_thread::sleep_for(300s);
}

TEST(RunTest, ParentDeathEndsEveryChild) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "piped");
  std::filesystem::create_directory(dir / "executed");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=RunHolder.HoldsChildrenUntilKilled";
  const std::string env = fmt::format("{}={}", kHolderDir, dir.path());
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::setenv(kHolderDir, dir.path().c_str(), 1);
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int piped = 0, executed = 0;
  for (int i = 0; i < 1000 && (piped <= 0 || executed <= 0); ++i) {
    std::this_thread::sleep_for(10ms);
    piped = testing::pid_in(dir / "piped/pid");
    executed = testing::pid_in(dir / "executed/pid");
  }
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_GT(piped, 0);
  ASSERT_GT(executed, 0);
  EXPECT_TRUE(ends_within(piped, 1s));
  EXPECT_TRUE(ends_within(executed, 1s));
  for (const int pid : {piped, executed}) {
    if (testing::running_in_group(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace qv::run
