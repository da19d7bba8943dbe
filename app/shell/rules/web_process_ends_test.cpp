#include "web_process_ends.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::shell {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
using Answer = WebProcessEnds::Answer;

// The answers to ends at the given seconds, in turn.
std::vector<Answer> answers(const std::vector<double>& seconds) {
  WebProcessEnds ends;
  std::vector<Answer> out;
  for (const double s : seconds)
    out.push_back(ends.note_end(static_cast<std::int64_t>(s * kSecond)));
  return out;
}

TEST(WebProcessEndsTest, EndsAreReloadedUntilTheyComeInALoop) {
  constexpr Answer R = Answer::Reload;
  constexpr Answer S = Answer::Stop;
  struct Case {
    const char* what;
    std::vector<double> seconds;
    std::vector<Answer> expect;
  };
  const Case cases[] = {
      {"three ends 5 s apart", {100, 105, 110}, {R, R, R}},
      {"a fourth within 30 s of the first", {100, 105, 110, 129.9}, {R, R, R, S}},
      {"one end a minute, for ever", {0, 60, 120, 180, 240, 300}, {R, R, R, R, R, R}},
      {"ends 10 s apart: never 4 within 30 s", {0, 10, 20, 30, 40, 50}, {R, R, R, R, R, R}},
      {"a loop: ends 1 s apart", {0, 1, 2, 3}, {R, R, R, S}},
      // Stopping forgets the ends: trying again is a fresh start, and a loop
      // that goes on stops again after as many ends.
      {"tried again after a stop", {0, 1, 2, 3, 40, 41, 42, 43}, {R, R, R, S, R, R, R, S}},
      {"tried again at once, still in a loop", {0, 1, 2, 3, 4, 5, 6, 7}, {R, R, R, S, R, R, R, S}},
  };
  for (const Case& c : cases) EXPECT_EQ(answers(c.seconds), c.expect) << c.what;
}

}  // namespace
}  // namespace qv::shell
