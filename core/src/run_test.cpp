#include "run.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  for (int i = 601; i <= 1000; ++i) want += (i == 601 ? "" : "\n") + ("line" + std::to_string(i));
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

  const std::string bytes_tool = testing::write_tool(dir.path(), "bytes", "head -c 40000 /dev/zero");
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

}  // namespace
}  // namespace qv::run
