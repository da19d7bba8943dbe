// Threads of the program and their way back to the event loop.
#pragma once

#include <functional>
#include <string_view>

namespace qv::shell {

// Runs `fn` on the event-loop thread: at once when called there, else from the
// loop as soon as it can. Any thread.
void on_main_thread(std::function<void()> fn);

// Starts a detached, named thread; false when the system refuses one. The
// body catches everything at its top, so no exception can end the process.
bool start_detached(std::string_view name, std::function<void()> body);

}  // namespace qv::shell
