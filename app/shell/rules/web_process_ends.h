// What a window does when the web process drawing its page ends: it loads its
// page again in a new one, unless the ends come so fast that the pages would
// never stay up (a web process that fails as it starts, a WebKitGTK broken by
// an update): then it stops and says so, until the user asks it to try again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qv::shell {

// A web process that ends this often, within kWebProcessLoopSpanUs, ends in a
// loop: 3 ends are taken for chance (a crash, the out-of-memory killer, an
// update of WebKitGTK under the program), each followed by a load of the page
// that costs about half a second of processor time; a 4th within half a
// minute of the first of them would make a loop that never stops.
inline constexpr std::size_t kWebProcessEndsInLoop = 4;
inline constexpr std::int64_t kWebProcessLoopSpanUs = 30'000'000;

class WebProcessEnds {
 public:
  enum class Answer { Reload, Stop };

  // Notes an end at `now_us` (monotonic microseconds): Stop when it closes a
  // loop, which also forgets the ends noted (trying again starts afresh).
  Answer note_end(std::int64_t now_us) {
    ends_.push_back(now_us);
    while (now_us - ends_.front() >= kWebProcessLoopSpanUs) ends_.pop_front();
    if (ends_.size() < kWebProcessEndsInLoop) return Answer::Reload;
    ends_.clear();
    return Answer::Stop;
  }

 private:
  std::deque<std::int64_t> ends_;
};

}  // namespace qv::shell
