/*
 * Carries closures between threads: one function hands work to the GLib main loop, the other runs
 * a body on its own detached thread, and both log exceptions to stderr.
 */
#include "workers.h"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qv::shell {
namespace {

gboolean on_main_thread_call(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quorvane: unknown error on the event loop\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_call(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main_thread(std::function<void()> fn) {
  // A caller that already owns the main context runs the closure before this returns; otherwise it
  // is queued. GLib calls delete_call afterwards either way.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, on_main_thread_call,
                             new std::function<void()>(std::move(fn)), delete_call);
}

bool start_detached(std::string_view name, std::function<void()> body) {
  // Linux keeps at most 15 characters of a thread's name.
  std::string label = "qv-" + std::string(name.substr(0, 12));
  try {
    std::thread([label, body = std::move(body)] {
      pthread_setname_np(pthread_self(), label.c_str());
      // An exception leaving a thread's function would terminate the whole process.
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane: thread %s ended: %s\n", label.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "quorvane: thread %s ended\n", label.c_str());
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The thread could not be started, so body never runs.
    return false;
  }
}

}  // namespace qv::shell
