#include "run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "fsx.h"
#include "sandbox.h"
#include "utf8.h"

extern char** environ;  // NOLINT: the C library's own declaration

namespace qv::run {
namespace {

using fsx::UniqueFd;
using Clock = std::chrono::steady_clock;

// Each reader reads through a buffer of this size.
constexpr std::size_t kReadBufferBytes = 8192;
// How often a child with a time limit is asked whether it has ended.
constexpr std::chrono::milliseconds kPollInterval{20};
// Where a tool's companion programs are looked for after its own folder.
constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The system's description of `err` with the error number, the way callers
// show it after "It couldn't start: ".
Status sys_error(int err) {
  const Status base = Status::from_errno(err, "");
  return Status(base.code(), fmt::format("{} (os error {})", base.message(), err), err);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys_error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Tells the readers from when on they no longer wait for the end of their
// streams. An eventfd wakes a reader blocked in poll; it is never drained, so
// a reader that looks later still sees it. Safe from any thread.
class StopSignal final {
 public:
  StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool valid() const { return event_.valid(); }
  int fd() const { return event_.get(); }

  void stop_at(Clock::time_point deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(event_.get(), &one, sizeof one);
  }

  std::optional<Clock::time_point> deadline() const {
    const Clock::rep at = deadline_.load(std::memory_order_acquire);
    if (at == kNotSet) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  static constexpr Clock::rep kNotSet = std::numeric_limits<Clock::rep>::min();
  UniqueFd event_;
  std::atomic<Clock::rep> deadline_{kNotSet};
};

// The children this process has started and not yet reaped, each the leader
// of its own process group. A group is signalled only while its leader is
// registered, and the leader is forgotten before it is reaped: until then its
// process id (the group's id) cannot be taken by another process, so a group
// of strangers is never signalled. Never destroyed: end_all runs on the way
// out, after static objects may have gone.
//
// A child's parent-death signal ends the child alone, not what the child
// started in turn (git's own helpers, say). So the groups are told to a
// watchdog as well: a small process that outlives us by a moment, reads
// "+ id start" and "- id start" lines for each group started and forgotten,
// and at the end of its input (we have ended, however we ended) kills every
// group still listed that is still ours.
//
// The watchdog acts after we are gone, when no one holds our leaders' ids any
// more: by then a leader may have been reaped (its parent-death signal ends
// it and the system's reaper takes it) and its number taken by a stranger, or
// a "-" of ours may never have reached it. So each leader is named by its id
// and its start time (read from /proc while it cannot have been reaped), and
// the watchdog kills a group whose leader is there only when the process with
// that id is still the one that started then. A group whose leader has gone
// while members live (git's helpers, say, once git itself was killed with us)
// is the watchdog's main work: it is killed when a member is in our session.
// While members of our group live they hold its number; so such a group is a
// stranger's only if all of ours ended, the number came free and another
// group of our own session took it and lost its leader, all while the
// watchdog was held back. That is left open: closing it would take a process
// that owns the children or holds pidfds, more than /bin/sh can be. Where
// /proc cannot tell a leader's start time, its group is not told: the leader
// still ends with us, only what it started may live on.
UniqueFd start_watchdog();
std::optional<std::string> leader_start_time(pid_t pid);

// Kills the child `pid` and its process group. The leader is not reaped yet,
// so its id (the group's) is still ours. It is signalled by itself as well:
// a leader that left its group (a program that moved itself, or a session of
// its own) is still ended.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Our end of the watchdog's input. A line is never lost to a watchdog that is
// slow or held back: what its socket does not take now waits here, in order,
// and a thread of its own sends it once the socket takes more, so a start
// never waits on the watchdog. Closing the socket is what tells the watchdog
// we have ended, so nothing here ever closes it. The waiting lines are
// bounded: a group forgotten before its "+" went out takes its "+" back, so
// they stay about the groups that live now; past kMaxPendingBytes a line is
// dropped (a lost "-" leaves a stale entry the start time guards, a lost "+" a
// group that ends with us unwatched). Never destroyed, like Children.
class WatchdogLink final {
 public:
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024;

  // Takes the watchdog's socket; an invalid one: there is no watchdog.
  explicit WatchdogLink(UniqueFd socket) : socket_(std::move(socket)) {}
  WatchdogLink(const WatchdogLink&) = delete;
  WatchdogLink& operator=(const WatchdogLink&) = delete;

  void tell(char op, pid_t pid, const std::string& start) {
    std::lock_guard lock(mutex_);
    if (!socket_.valid() || gone_) return;
    std::string line = fmt::format("{} {} {}\n", op, pid, start);
    if (op == '-' && take_back_plus(pid, start)) return;
    if (pending_bytes_ + line.size() > kMaxPendingBytes) return;
    pending_bytes_ += line.size();
    pending_.push_back(std::move(line));
    flush_locked();
    if (!pending_.empty()) start_sender_locked();
  }

 private:
  // Drops a "+" for the same group that has not begun to go out.
  bool take_back_plus(pid_t pid, const std::string& start) {
    const std::string plus = fmt::format("+ {} {}\n", pid, start);
    const auto first = pending_.begin() + (front_sent_ > 0 ? 1 : 0);
    const auto found = std::find(first, pending_.end(), plus);
    if (found == pending_.end()) return false;
    pending_bytes_ -= found->size();
    pending_.erase(found);
    return true;
  }

  // Sends what the socket takes now, never waiting. Only a watchdog that has
  // gone ends the sending.
  void flush_locked() {
    constexpr std::size_t kLinesPerSend = 64;
    while (!pending_.empty()) {
      iovec parts[kLinesPerSend];
      std::size_t count = 0;
      for (auto it = pending_.begin(); it != pending_.end() && count < kLinesPerSend; ++it) {
        const std::size_t skip = count == 0 ? front_sent_ : 0;
        parts[count++] = {it->data() + skip, it->size() - skip};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) {
          gone_ = true;
          pending_.clear();
          pending_bytes_ = 0;
          front_sent_ = 0;
        }
        return;  // full, or short of memory for now: later
      }
      consume(static_cast<std::size_t>(sent));
    }
  }

  void consume(std::size_t bytes) {
    pending_bytes_ -= bytes;
    while (bytes > 0) {
      const std::size_t left = pending_.front().size() - front_sent_;
      if (bytes < left) {
        front_sent_ += bytes;
        return;
      }
      bytes -= left;
      front_sent_ = 0;
      pending_.pop_front();
    }
  }

  void start_sender_locked() {
    waiting_.notify_one();
    if (sender_started_) return;
    try {
      std::thread([this] { send_later(); }).detach();
      sender_started_ = true;
    } catch (const std::system_error&) {
      // The next line tries again.
    }
  }

  // Waits for the socket to take more whenever lines wait. Blocks every
  // signal, so no handler of the program runs here.
  void send_later() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      waiting_.wait(lock, [this] { return !pending_.empty() && !gone_; });
      lock.unlock();
      pollfd writable{socket_.get(), POLLOUT, 0};
      const int ready = ::poll(&writable, 1, 1000);
      lock.lock();
      const std::size_t before = pending_bytes_;
      flush_locked();
      // A socket said writable that took nothing: do not spin on it.
      if (ready > 0 && !pending_.empty() && pending_bytes_ == before) {
        waiting_.wait_for(lock, std::chrono::milliseconds(10));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable waiting_;
  const UniqueFd socket_;
  bool gone_ = false;                // guarded by mutex_
  std::deque<std::string> pending_;  // guarded by mutex_
  std::size_t pending_bytes_ = 0;    // guarded by mutex_; not counting what went out
  std::size_t front_sent_ = 0;       // guarded by mutex_; of pending_.front()
  bool sender_started_ = false;      // guarded by mutex_
};

class Children final {
 public:
  static Children& get() {
    static Children* children = new Children;  // NOLINT: outlives every static destructor
    return *children;
  }

  // Runs `spawn` under the registry's lock, so end_all cannot come between
  // the start and the registration; refuses once end_all has run.
  template <typename Spawn>
  Result<pid_t> start(const Spawn& spawn) {
    std::lock_guard lock(mutex_);
    if (closing_) return Status(Code::Other, "the program is quitting");
    if (!watchdog_) {
      watchdog_ = new WatchdogLink(start_watchdog());  // NOLINT: never destroyed, like us
    }
    Result<pid_t> pid = spawn();
    if (pid) {
      Leader leader{*pid, leader_start_time(*pid)};
      if (leader.start) watchdog_->tell('+', leader.pid, *leader.start);
      running_.push_back(std::move(leader));
    }
    return pid;
  }

  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(running_.begin(), running_.end(),
                                    [pid](const Leader& l) { return l.pid == pid; });
    if (found == running_.end()) return;
    if (found->start) watchdog_->tell('-', pid, *found->start);
    running_.erase(found);
  }

  void end_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const Leader& leader : running_) kill_group(leader.pid);
  }

 private:
  struct Leader {
    pid_t pid = 0;
    std::optional<std::string> start;  // as /proc gives it; none: not told to the watchdog
  };

  Children() = default;
  std::mutex mutex_;
  std::vector<Leader> running_;       // guarded by mutex_
  bool closing_ = false;              // guarded by mutex_
  WatchdogLink* watchdog_ = nullptr;  // guarded by mutex_; set at the first start
};

// What the readers tell the waiting thread: when output last came, and
// whether there has been too much of it. Safe from any thread.
class Activity final {
 public:
  explicit Activity(std::optional<std::size_t> cap)
      : cap_(cap), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    touch();
  }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  bool valid() const { return wake_.valid(); }
  // Becomes readable once the output has gone over its cap.
  int wake_fd() const { return wake_.get(); }
  bool over_cap() const { return over_.load(std::memory_order_acquire); }
  Clock::time_point last_output() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

  // Notes `bytes` just read and gives the part of them that may be handed on:
  // all of them while under the cap, then what still fits, then nothing.
  std::string_view arrived(std::string_view bytes) {
    touch();
    if (!cap_) return bytes;
    const std::size_t before = total_.fetch_add(bytes.size(), std::memory_order_relaxed);
    if (before + bytes.size() <= *cap_) return bytes;
    if (!over_.exchange(true, std::memory_order_acq_rel)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }
    return before >= *cap_ ? std::string_view() : bytes.substr(0, *cap_ - before);
  }

 private:
  void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  const std::optional<std::size_t> cap_;
  UniqueFd wake_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> over_{false};
};

// Reads what `fd` holds already, without waiting, up to one pipe's worth. At
// the deadline this is output written before the child ended that a slow sink
// had not reached yet; the bound keeps a grandchild that writes on for ever
// from holding the reader.
void drain_ready(int fd, char* buffer, Activity& activity, const ChunkFn& sink) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
  while (left > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
    const ssize_t got = ::read(fd, buffer, std::min(kReadBufferBytes, left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const std::string_view wanted =
        activity.arrived(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!wanted.empty()) sink(wanted);
    left -= static_cast<std::size_t>(got);
  }
}

// Reads `fd` into `sink` until the end of the stream, a read error, or the
// stop signal's deadline (what the pipe then holds is still read); then tells
// the sink the stream has ended. Output beyond the cap is read and dropped, so
// the child never blocks on a full pipe.
void pump(int fd, const StopSignal& stop, Activity& activity, const ChunkFn& sink) {
  char buffer[kReadBufferBytes];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    nfds_t count = 2;
    int timeout_ms = -1;
    if (const auto deadline = stop.deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        drain_ready(fd, buffer, activity, sink);
        break;
      }
      count = 1;
      timeout_ms = static_cast<int>(left);
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {  // the deadline passed
      drain_ready(fd, buffer, activity, sink);
      break;
    }
    if (fds[0].revents == 0) continue;  // woken by the stop signal: look again
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      const std::string_view wanted =
          activity.arrived(std::string_view(buffer, static_cast<std::size_t>(got)));
      if (!wanted.empty()) sink(wanted);
    } else if (got == 0 || errno != EINTR) {
      break;  // end of stream, or a read error: what was read stays
    }
  }
  sink({});
}

// The body of one reader thread. A sink that throws loses the rest of its
// stream, but the pipe is still drained so the child never blocks on it.
void reader_main(int fd, const StopSignal& stop, Activity& activity, const ChunkFn& sink) noexcept {
  try {
    pump(fd, stop, activity, sink);
  } catch (...) {
    try {
      pump(fd, stop, activity, [](std::string_view) {});
    } catch (...) {
    }
  }
}

// argv or envp for exec: pointers into `texts`, ending with a null pointer.
std::vector<char*> c_strings(const std::vector<std::string>& texts, const std::string* first) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything a child does between its start and exec, made before it starts:
// in the child only async-signal-safe calls are allowed.
struct ExecPlan {
  const char* program = nullptr;
  std::size_t program_bytes = 0;  // with its NUL
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  // Descriptors for the standard streams; -1: the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<rlimit> data_limit;
  // Killed when we end (the parent-death signal); only the watchdog is not.
  bool ends_with_us = true;
  pid_t parent = 0;
  // The sandbox: the child's own copy of the filter, completed and installed
  // there right before exec (null: no sandbox), and the Landlock ruleset it
  // restricts itself to (-1: none).
  sandbox::Filter* filter = nullptr;
  int landlock = -1;
  // Set by the child in the sandbox: the page it copied its program's path
  // to, the one address its execve may pass; we unmap it once it has run.
  void* exec_page = nullptr;
  // Set by the child when it could not execute the program: the error number,
  // and which step of the sandbox failed, if one did. The child shares our
  // memory until it executes or exits.
  int error = 0;
  enum class Step { None, Page, Landlock, Filter } failed = Step::None;
};

// The size of the page a sandboxed child's exec path is copied to.
constexpr std::size_t kPage = 4096;

// What runs in a child before exec is left out of the sanitizers: it shares
// our memory on a stack of its own, and their bookkeeping (a "no return"
// before _exit, say) would write into the child's standard error or map
// memory past the child's data limit.
#define QV_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Places `fd` (or the null device when -1) at `target`, without close-on-exec.
// False with errno set when it cannot.
QV_CHILD_CODE bool place_stream(int fd, int target, int null_flags) {
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (fd < 0) return false;
  }
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child between its start and exec. Runs on its own small stack in our
// memory while the starting thread waits, so it only makes system calls.
// Notes why the child could not go on and ends it.
[[noreturn]] QV_CHILD_CODE void child_fails(ExecPlan& plan, int err,
                                            ExecPlan::Step step = ExecPlan::Step::None) {
  plan.error = err;
  plan.failed = step;
  ::_exit(127);
}

// A page for the path of a sandboxed child's one exec, at a random address
// in a range where nothing is mapped in an ordinary process (1 TiB to 64 TiB;
// the filter lets the child read no process's memory there). Where the range
// is taken (a sanitizer's shadow memory), where the system picks.
QV_CHILD_CODE void* map_exec_page() {
  constexpr std::uint64_t kLowest = std::uint64_t{1} << 40;
  constexpr std::uint64_t kSpan = (std::uint64_t{1} << 46) - kLowest;
  constexpr int kRw = PROT_READ | PROT_WRITE;
  constexpr int kPrivate = MAP_PRIVATE | MAP_ANONYMOUS;
  for (int tries = 0; tries < 32; ++tries) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r) &&
        ::getrandom(&r, sizeof r, GRND_INSECURE) != static_cast<ssize_t>(sizeof r)) {
      break;
    }
    void* want = reinterpret_cast<void*>((kLowest + r % kSpan) & ~std::uint64_t{kPage - 1});
    void* got = ::mmap(want, kPage, kRw, kPrivate | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) return got;
    if (got != MAP_FAILED) ::munmap(got, kPage);  // a kernel that took the address as a hint
  }
  void* got = ::mmap(nullptr, kPage, kRw, kPrivate, -1, 0);
  return got == MAP_FAILED ? nullptr : got;
}

QV_CHILD_CODE int child_main(void* arg) {
  auto& plan = *static_cast<ExecPlan*>(arg);
  // A group of its own: whatever the child starts can be ended with it. A
  // sandboxed child gets a session of its own too, so that it has no
  // terminal to open (/dev/tty) or to read keys from.
  if (plan.filter ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fails(plan, errno);
  // Killed when its parent ends. Should we have ended before this took
  // effect, the child has a new parent already and must not go on. The
  // sandbox refuses every later change of it.
  if (plan.ends_with_us) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
    if (::getppid() != plan.parent) child_fails(plan, ECHILD);
  }
  // Before the data limit: the page counts against the data of the memory
  // we share, which may be above the child's limit.
  char* exec_path = const_cast<char*>(plan.program);
  if (plan.filter) {
    void* page = map_exec_page();
    if (page == nullptr) child_fails(plan, errno, ExecPlan::Step::Page);
    plan.exec_page = page;  // ours to unmap from here on
    if (plan.program_bytes > kPage) child_fails(plan, ENAMETOOLONG, ExecPlan::Step::Page);
    exec_path = static_cast<char*>(page);
    for (std::size_t i = 0; i < plan.program_bytes; ++i) exec_path[i] = plan.program[i];
  }
  if (plan.data_limit && ::setrlimit(RLIMIT_DATA, &*plan.data_limit) != 0) child_fails(plan, errno);
  // No core file of a sandboxed child: its end by the filter would write one
  // into its working folder.
  const rlimit no_core{0, 0};
  if (plan.filter && ::setrlimit(RLIMIT_CORE, &no_core) != 0) child_fails(plan, errno);
  if (!place_stream(plan.stdin_fd, 0, O_RDONLY) || !place_stream(plan.stdout_fd, 1, O_WRONLY) ||
      !place_stream(plan.stderr_fd, 2, O_WRONLY)) {
    child_fails(plan, errno);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan, errno);
  // A GUI process may ignore SIGPIPE or block signals; its tools must not
  // inherit that. Every signal is still blocked here (the starting thread
  // blocks them all), so no handler of ours can run in the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // A descriptor some library opened without close-on-exec stays ours.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Last, so that nothing above runs under it: Landlock, then the filter,
  // completed with this child's own id and the page's address; from here on
  // the one execve the filter lets through is this one.
  if (plan.filter) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      child_fails(plan, errno, ExecPlan::Step::Filter);
    }
    if (plan.landlock >= 0) {
      if (const int err = sandbox::restrict_in_child(plan.landlock); err != 0) {
        child_fails(plan, err, ExecPlan::Step::Landlock);
      }
    }
    if (const int err = plan.filter->install_in_child(exec_path, ::getpid()); err != 0) {
      child_fails(plan, err, ExecPlan::Step::Filter);
    }
  }
  ::execve(exec_path, plan.argv, plan.envp);
  child_fails(plan, errno);
  return 127;
}

// The one thread that starts every child. The parent-death signal is sent
// when the *thread* that started a child ends, not the process: a child
// started from a probe's worker thread would be killed when that worker
// ends, while its caller may still be using it (a Piped helper outlives the
// scan thread that started it). This thread is never ended, so a child's
// parent-death signal comes only when this process ends. It blocks every
// signal, so no handler runs in it or, before exec, in a child sharing its
// memory. Immortal, like Children.
class Starter final {
 public:
  static Result<Starter*> get() {
    static Starter* starter = []() -> Starter* {
      auto* made = new Starter;  // NOLINT: outlives every static destructor
      try {
        std::thread([made] { made->main(); }).detach();
      } catch (const std::system_error&) {
        delete made;
        return nullptr;
      }
      return made;
    }();
    if (!starter) return Status(Code::Other, "cannot start the thread that starts programs");
    return starter;
  }

  // Starts a child for `plan` on the starter thread; one at a time.
  Result<pid_t> start(ExecPlan& plan) {
    std::lock_guard one_at_a_time(caller_);
    std::unique_lock lock(mutex_);
    plan.parent = ::getpid();
    plan.error = 0;
    plan.failed = ExecPlan::Step::None;
    request_ = &plan;
    result_.reset();
    wake_.notify_all();
    done_.wait(lock, [this] { return result_.has_value(); });
    return *std::exchange(result_, std::nullopt);
  }

 private:
  Starter() = default;

  void main() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return request_ != nullptr; });
      ExecPlan* plan = std::exchange(request_, nullptr);
      result_ = start_child(*plan);
      done_.notify_all();
    }
  }

  // Like vfork: the child shares our memory and this thread waits until it
  // has executed its program or exited, so nothing is copied for it. Its own
  // stack keeps it off this thread's frames.
  Result<pid_t> start_child(ExecPlan& plan) {
    const pid_t pid = static_cast<pid_t>(
        ::clone(child_main, stack_ + sizeof stack_, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan));
    if (plan.filter) forget_exec_page(plan);
    if (pid < 0) return sys_error(errno);
    if (plan.error != 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      const Status why = sys_error(plan.error);
      switch (plan.failed) {
        case ExecPlan::Step::None:
          return why;
        case ExecPlan::Step::Page:
          return Status(why.code(),
                        fmt::format("{}no page for the program's path: {}", kNoSandbox,
                                    why.message()),
                        plan.error);
        case ExecPlan::Step::Landlock:
          return Status(why.code(),
                        fmt::format("{}Landlock cannot be applied: {}", kNoSandbox, why.message()),
                        plan.error);
        case ExecPlan::Step::Filter:
          return Status(why.code(),
                        fmt::format("{}the filter cannot be installed: {}", kNoSandbox,
                                    why.message()),
                        plan.error);
      }
    }
    return pid;
  }

  // Once a sandboxed child has executed (or ended), no process holds the
  // address its filter lets execve pass: its page is unmapped, and the stack
  // it ran on in our memory, which held the address, is cleared.
  void forget_exec_page(ExecPlan& plan) {
    if (plan.exec_page != nullptr) ::munmap(plan.exec_page, kPage);
    plan.exec_page = nullptr;
    ::explicit_bzero(stack_, sizeof stack_);
  }

  std::mutex caller_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  ExecPlan* request_ = nullptr;          // guarded by mutex_
  std::optional<Result<pid_t>> result_;  // guarded by mutex_
  alignas(16) char stack_[64 * 1024];    // the child's, one child at a time
};

// The data limit a child gets for `limit`: never above ours.
std::optional<rlimit> data_limit_for(std::optional<std::uint64_t> limit) {
  if (!limit) return std::nullopt;
  rlimit ours{};
  if (::getrlimit(RLIMIT_DATA, &ours) != 0) ours = {RLIM_INFINITY, RLIM_INFINITY};
  const auto wanted = static_cast<rlim_t>(*limit);
  return rlimit{std::min(wanted, ours.rlim_cur), std::min(wanted, ours.rlim_max)};
}

// Starts `command` (never through a shell) with the given standard streams
// (-1: the null device) and returns its pid.
Result<pid_t> spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd,
                    bool ends_with_us = true) {
  auto starter = Starter::get();
  if (!starter) return starter.status();
  std::vector<char*> argv = c_strings(command.args, &command.program);
  std::vector<char*> envp = c_strings(command.env, nullptr);
  ExecPlan plan;
  plan.program = command.program.c_str();
  plan.program_bytes = command.program.size() + 1;
  // Made here, before the child exists (libseccomp allocates); the child
  // completes its own copy of the filter.
  std::optional<sandbox::Filter> filter;
  sandbox::Ruleset ruleset;
  if (command.sandbox) {
    auto no_sandbox = [](const Status& why) {
      return Status(why.code(), fmt::format("{}{}", kNoSandbox, why.message()), why.sys_errno());
    };
    const auto reader =
        command.sandbox_maps_shared ? sandbox::Reader::Helper : sandbox::Reader::Git;
    auto built = sandbox::Filter::build(reader);
    if (!built) return no_sandbox(built.status());
    filter.emplace(std::move(*built));
    plan.filter = &*filter;
    if (command.sandbox_landlock) {
      // A program that is not there fails as its exec would, not as a
      // sandbox that cannot be made.
      if (!UniqueFd(::open(plan.program, O_PATH | O_CLOEXEC)).valid()) return sys_error(errno);
      auto rules = sandbox::Ruleset::for_program(command.program, reader);
      if (!rules) return no_sandbox(rules.status());
      ruleset = std::move(*rules);
      plan.landlock = ruleset.present() ? ruleset.fd() : -1;
    }
  }
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  plan.stdin_fd = stdin_fd;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.data_limit = data_limit_for(command.memory_limit);
  plan.ends_with_us = ends_with_us;
  return (*starter)->start(plan);
}

// The fields of /proc/<pid>/stat after the process's name, which may hold any
// byte: the name ends at the last ") ".
std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
  std::vector<std::string_view> fields;
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string_view::npos) return fields;
  stat.remove_prefix(name_end + 2);
  while (!stat.empty()) {
    const std::size_t end = std::min(stat.find_first_of(" \n"), stat.size());
    if (end > 0) fields.push_back(stat.substr(0, end));
    stat.remove_prefix(std::min(end + 1, stat.size()));
  }
  return fields;
}

// The start time (in clock ticks after boot, as /proc/<pid>/stat gives it) of
// our child `pid`, the leader of its own group; none when /proc does not show
// that child (no /proc, or one of another process-id namespace).
std::optional<std::string> leader_start_time(pid_t pid) {
  const UniqueFd file(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  char buffer[4096];
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (length == sizeof buffer) return std::nullopt;
  }
  const std::string_view stat(buffer, length);
  // The fields from the state on: 1 the parent, 2 the group, 19 the start.
  const auto fields = stat_fields_after_name(stat);
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string own = std::to_string(pid);
  if (!stat.starts_with(own + " (") || fields.size() < 20 ||
      fields[1] != std::to_string(::getpid()) || fields[2] != own || !digits(fields[19])) {
    return std::nullopt;
  }
  return std::string(fields[19]);
}

// The watchdog's program: the shell's own read, case, kill and /proc, and
// sed (essential to every Debian system), so it needs nothing installed
// beside us. Groups are kept as " id:start ... ". `see` reads a process's
// group, session and start time from /proc: 1 when there is no such process,
// 2 when its line cannot be read (a name with a line break in it). At the end
// a group is killed when its leader is still the process that started then; a
// group whose leader has gone, when a member of it is in our session (see
// Children). The members are looked for among every process: one sed reads
// all their stat lines whole, where the shell's read takes a byte per system
// call (some 300 a process, seconds among a few thousand), and gives only the
// group of each process of our session. As `see`, it reads the fields after
// the last ") " (a name may hold any byte), and only from a line that has
// them all: no part of a name, which is at most 15 bytes, can pass for them.
constexpr const char* kWatchdogScript =
    "g=' '\n"
    "while read -r op n s; do\n"
    "  case $op in\n"
    "    +) g=\"$g$n:$s \" ;;\n"
    "    -) case $g in *\" $n:$s \"*) g=\"${g%%\" $n:$s \"*} ${g#*\" $n:$s \"}\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "see() {\n"
    "  set -f\n"
    "  l=\n"
    "  { read -r l; } 2>/dev/null <\"/proc/$1/stat\" || return 1\n"
    "  set -- ${l##*\") \"}\n"
    "  [ $# -ge 20 ] || return 2\n"
    "  pg=$3 ss=$4\n"
    "  shift 19\n"
    "  st=$1\n"
    "}\n"
    "me=\n"
    "see $$ && me=$ss\n"
    "left=' '\n"
    "for e in $g; do\n"
    "  n=${e%%:*}\n"
    "  see \"$n\"\n"
    "  case $? in\n"
    "    0) [ \"$st\" = \"${e#*:}\" ] && kill -s KILL -- \"-$n\" 2>/dev/null ;;\n"
    "    1) kill -s 0 -- \"-$n\" 2>/dev/null && left=\"$left$n \" ;;\n"
    "  esac\n"
    "done\n"
    "[ \"$left\" = ' ' ] || [ -z \"$me\" ] && exit 0\n"
    "set +f\n"
    "for pg in $(sed -n -E \"s/^.*\\\\) [^ )]+ [^ )]+ ([0-9]+) $me( [^ )]+){16}[^)]*\\$/\\\\1/p\" \\\n"
    "    /proc/[0-9]*/stat 2>/dev/null); do\n"
    "  case $left in *\" $pg \"*)\n"
    "    kill -s KILL -- \"-$pg\" 2>/dev/null\n"
    "    left=\"${left%%\" $pg \"*} ${left#*\" $pg \"}\"\n"
    "    [ \"$left\" = ' ' ] && break ;;\n"
    "  esac\n"
    "done\n";

UniqueFd start_watchdog() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", kWatchdogScript};
  command.env = {"PATH=/usr/bin:/bin"};
  command.cwd = "/";
  command.memory_limit = std::uint64_t{64} << 20;
  // Not registered as a child: end_all leaves it be, and it ends by itself
  // once we have.
  if (!spawn(command, theirs.get(), -1, -1, /*ends_with_us=*/false)) return {};
  return ours;
}

// Why a child was ended before it ended by itself.
enum class Ended { ByItself, AtLimit, OverCap };

struct Waited {
  int status = 0;  // as waitpid reports it
  Ended ended = Ended::ByItself;
};

// What a wait watches besides the child.
struct Watch {
  std::optional<std::chrono::milliseconds> limit;
  std::optional<std::chrono::milliseconds> idle;
  const Activity* activity = nullptr;
  bool watch_cap = false;
};

// Reaps `pid`, which has ended or been sent SIGKILL, after forgetting it:
// from then on no one signals its group.
Result<int> reap(pid_t pid) {
  Children::get().forget(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sys_error(errno);
  }
  return status;
}

// Whether `pid` has ended, without reaping it (its id stays taken, so its
// group can still be signalled safely). `block`: wait until it has.
Result<bool> has_ended(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) ==
        0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return sys_error(errno);
  }
}

// Waits for `pid`; kills its whole process group once a limit has passed or
// the output went over its cap. A process descriptor becomes readable the
// moment the child ends, so the wait wakes then rather than at the next
// kPollInterval tick (every probe would pay up to one tick otherwise); without
// one it asks every kPollInterval.
Result<Waited> wait_for(pid_t pid, const Watch& watch) {
  const auto started = Clock::now();
  const bool bounded = watch.limit || watch.idle || watch.watch_cap;
  auto finish = [pid](Ended ended) -> Result<Waited> {
    auto status = reap(pid);
    if (!status) return status.status();
    return Waited{*status, ended};
  };
  UniqueFd ended;
  if (bounded) ended = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const auto done = has_ended(pid, !bounded);
    if (!done) {
      Children::get().forget(pid);
      return done.status();
    }
    if (*done) return finish(Ended::ByItself);

    // Only a bounded wait can find the child still running.
    const auto now = Clock::now();
    std::optional<Clock::duration> left;
    auto bound = [&left](Clock::duration d) { left = left ? std::min(*left, d) : d; };
    if (watch.limit) bound(*watch.limit - (now - started));
    if (watch.idle) bound(*watch.idle - (now - watch.activity->last_output()));
    const bool over = watch.watch_cap && watch.activity->over_cap();
    if (over || (left && *left < Clock::duration::zero())) {
      kill_group(pid);
      return finish(over ? Ended::OverCap : Ended::AtLimit);
    }

    // One extra millisecond so the next round finds the limit passed; at most
    // a minute at a time, so any limit fits poll's int.
    const std::int64_t wait_ms =
        left ? std::clamp<std::int64_t>(
                   std::chrono::ceil<std::chrono::milliseconds>(*left).count() + 1, 1, 60'000)
             : 60'000;
    pollfd fds[2] = {{ended.get(), POLLIN, 0},
                     {watch.watch_cap ? watch.activity->wake_fd() : -1, POLLIN, 0}};
    if (ended.get() >= 0) {
      (void)::poll(fds, 2, static_cast<int>(wait_ms));
    } else {
      // Without a process descriptor, only the cap can wake the wait early.
      (void)::poll(&fds[1], 1,
                   static_cast<int>(std::min<std::int64_t>(wait_ms, kPollInterval.count())));
    }
  }
}

// The PATH of a tool's child: the tool's own folder first, so that companion
// programs installed beside it are found.
std::string child_search_path(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  if (slash == std::string_view::npos || program == "/") return std::string(kSystemPath);
  const std::string_view parent = slash == 0 ? std::string_view("/") : program.substr(0, slash);
  return fmt::format("{}:{}", parent, kSystemPath);
}

// Length of the terminal escape that starts `text`, 0 when none does: a
// control sequence ESC "[" params* intermediates* final, or an operating-system
// command ESC "]" ... BEL. Without its final byte (or BEL) it is no escape and
// stays in the line.
std::size_t escape_length(std::string_view text) {
  if (text.size() < 2 || text[0] != '\x1b') return 0;
  if (text[1] == '[') {
    std::size_t i = 2;
    auto is_param = [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; };
    while (i < text.size() && is_param(text[i])) ++i;
    while (i < text.size() && text[i] >= ' ' && text[i] <= '/') ++i;
    return i < text.size() && text[i] >= '@' && text[i] <= '~' ? i + 1 : 0;
  }
  if (text[1] == ']') {
    const std::size_t bel = text.find('\x07', 2);
    return bel == std::string_view::npos ? 0 : bel + 1;
  }
  return 0;
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = text.find('\x1b', i);
    if (next == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, next - i));
    const std::size_t length = escape_length(text.substr(next));
    if (length == 0) {
      out.push_back('\x1b');
      i = next + 1;
    } else {
      i = next + length;
    }
  }
  return out;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Requires: `text` is valid UTF-8.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    if (!is_space(c)) return false;
    i += length;
  }
  return true;
}

// The lines a run keeps: the newest kKeptLines, in arrival order. Safe from
// any thread.
class KeptLines final {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKeptLines) lines_.pop_front();
  }

  std::string joined() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += lines_[i];
    }
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

// The length of the longest start of `text` of at most `limit` bytes that
// does not end inside a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  // Step back over continuation bytes (at most three) to the start of the
  // character that the cut would split.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80; ++i) --n;
  return n;
}

// Cuts one stream into lines and hands each cleaned line on. Owned by one
// reader thread. A line holds at most `line_bytes` bytes: a progress display
// that rewrites its line with carriage returns and never ends it keeps only
// what follows its last return (all that cleaning would keep of it anyway),
// and the rest of a line still too long is dropped up to its end, or up to a
// carriage return that starts it afresh.
class LineSplitter final {
 public:
  LineSplitter(const LineFn& on_line, KeptLines& kept, std::size_t line_bytes)
      : on_line_(on_line), kept_(kept), line_bytes_(std::max<std::size_t>(line_bytes, 1)) {}

  void feed(std::string_view bytes) {
    if (bytes.empty()) {  // end of stream: the last line may lack its line feed
      if (!pending_.empty()) emit();
      return;
    }
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      if (newline == std::string_view::npos) {
        append(bytes);
        return;
      }
      append(bytes.substr(0, newline));
      emit();
      bytes.remove_prefix(newline + 1);
    }
  }

 private:
  // Adds bytes of the current line (no line feed among them).
  void append(std::string_view bytes) {
    if (dropping_) {
      // Only a carriage return followed by something other than another
      // return starts the line afresh; returns at the very end are dropped
      // by the cleaning.
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (return_seen_ && bytes[i] != '\r') {
          dropping_ = false;
          return_seen_ = false;
          pending_.clear();
          append(bytes.substr(i));
          return;
        }
        return_seen_ = bytes[i] == '\r';
        if (!return_seen_) {
          const std::size_t next = bytes.find('\r', i + 1);
          if (next == std::string_view::npos) return;
          i = next - 1;
        }
      }
      return;
    }
    pending_.append(bytes);
    if (pending_.size() <= line_bytes_) return;
    // Everything up to the last carriage return that some text follows is
    // what cleaning would drop.
    for (std::size_t at = pending_.size() - 1; at > 0; --at) {
      if (pending_[at - 1] == '\r' && pending_[at] != '\r') {
        pending_.erase(0, at);
        break;
      }
    }
    if (pending_.size() <= line_bytes_) return;
    return_seen_ = pending_.back() == '\r';
    pending_.resize(utf8_cut(pending_, line_bytes_));
    dropping_ = true;
  }

  void emit() {
    std::optional<std::string> line = clean_line(pending_);
    pending_.clear();  // keeps its capacity for the next line
    dropping_ = false;
    return_seen_ = false;
    if (!line) return;
    if (on_line_) on_line_(*line);  // outside any lock: the readers may overlap here
    kept_.add(std::move(*line));
  }

  const LineFn& on_line_;
  KeptLines& kept_;
  const std::size_t line_bytes_;
  std::string pending_;       // the current line so far, without its line feed
  bool dropping_ = false;     // the current line reached line_bytes_: the rest is dropped
  bool return_seen_ = false;  // while dropping: the last byte dropped was a carriage return
};

}  // namespace

std::optional<std::string> clean_line(std::string_view raw) {
  std::string text = utf8::repair(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (const std::size_t cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  text = strip_escapes(text);
  if (is_blank(text)) return std::nullopt;
  return text;
}

Result<Exit> execute(const Command& command) {
  // Everything that can fail is made before the child exists, so a failure
  // never leaves a child without readers.
  StopSignal stop;
  if (!stop.valid()) return sys_error(errno);
  Activity activity(command.output_cap);
  if (!activity.valid()) return sys_error(errno);
  std::optional<Pipe> out, err;
  if (command.on_stdout) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.status();
    out = std::move(*pipe);
  }
  if (command.on_stderr) {
    auto pipe = make_pipe();
    if (!pipe) return pipe.status();
    err = std::move(*pipe);
  }

  std::vector<std::thread> readers;
  // Closing our write ends lets the readers see the end of their streams once
  // the child (and anything it left behind) has closed its copies.
  auto finish_readers = [&](Clock::time_point deadline) {
    if (out) out->write.reset();
    if (err) err->write.reset();
    stop.stop_at(deadline);
    for (auto& reader : readers) {
      if (reader.joinable()) reader.join();
    }
  };
  // Should anything below throw, the readers are still joined: a joinable
  // thread left to its destructor would end the process.
  struct JoinOnUnwind {
    decltype(finish_readers)& finish;
    ~JoinOnUnwind() {
      if (std::uncaught_exceptions() > 0) finish(Clock::now());
    }
  } join_on_unwind{finish_readers};
  try {
    readers.reserve(2);
    auto start_reader = [&](const std::optional<Pipe>& pipe, const ChunkFn& sink) {
      if (pipe)
        readers.emplace_back(reader_main, pipe->read.get(), std::cref(stop), std::ref(activity),
                             std::cref(sink));
    };
    start_reader(out, command.on_stdout);
    start_reader(err, command.on_stderr);
  } catch (const std::system_error& e) {
    finish_readers(Clock::now());
    return Status(Code::Other, fmt::format("cannot start an output reader: {}", e.what()));
  }

  const auto pid = Children::get().start(
      [&] { return spawn(command, -1, out ? out->write.get() : -1, err ? err->write.get() : -1); });
  if (!pid) {
    finish_readers(Clock::now());
    return pid.status();
  }
  // The child holds its own copies now; ours would keep the readers waiting.
  if (out) out->write.reset();
  if (err) err->write.reset();

  const auto waited = wait_for(
      *pid, Watch{command.limit, command.idle_limit, &activity, command.output_cap.has_value()});
  if (!waited) {
    finish_readers(Clock::now());
    return waited.status();
  }
  const auto [status, ended] = *waited;
  // A killed child's output is not wanted; an ended child's output is all in
  // the pipes already, and a grandchild may hold them open for ever.
  finish_readers(ended != Ended::ByItself ? Clock::now() : Clock::now() + kGraceAfterExit);

  Exit exit;
  exit.timed_out = ended == Ended::AtLimit;
  exit.over_cap = ended == Ended::OverCap || activity.over_cap();
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

void end_all() { Children::get().end_all(); }

struct Piped::State {
  pid_t pid = -1;
  UniqueFd input;       // our end of its standard input, a socket: sending never raises SIGPIPE
  UniqueFd output;      // the read end of its standard output
  std::string pending;  // read past the last answer handed out
  std::mutex ending;
  bool ended = false;  // guarded by ending
};

Piped::Piped(std::unique_ptr<State> state) : state_(std::move(state)) {}

Piped::~Piped() { kill(); }

Result<std::unique_ptr<Piped>> Piped::start(const Command& command) {
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return sys_error(errno);
  UniqueFd ours(input[0]);
  UniqueFd theirs(input[1]);
  // Its end reads only; ours writes only.
  ::shutdown(ours.get(), SHUT_RD);
  ::shutdown(theirs.get(), SHUT_WR);
  auto output = make_pipe();
  if (!output) return output.status();
  const auto pid =
      Children::get().start([&] { return spawn(command, theirs.get(), output->write.get(), -1); });
  if (!pid) return pid.status();
  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->input = std::move(ours);
  state->output = std::move(output->read);
  return std::unique_ptr<Piped>(new Piped(std::move(state)));
}

bool Piped::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(state_->input.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> Piped::read_until(char delim, std::chrono::milliseconds timeout,
                                             std::size_t max_bytes) {
  const auto deadline = Clock::now() + timeout;
  std::string& pending = state_->pending;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t at = pending.find(delim, searched);
    if (at != std::string::npos) {
      if (at > max_bytes) return std::nullopt;
      std::string answer = pending.substr(0, at);
      pending.erase(0, at + 1);
      return answer;
    }
    searched = pending.size();
    if (pending.size() > max_bytes) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{state_->output.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    if (polled <= 0) continue;
    char buffer[kReadBufferBytes];
    // Never more than max_bytes + 1 held: a child that writes without end
    // costs us no more than that.
    const std::size_t room = max_bytes + 1 - pending.size();
    const ssize_t got = ::read(state_->output.get(), buffer, std::min(sizeof buffer, room));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // end of its output, or a read error
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

void Piped::kill() {
  std::lock_guard lock(state_->ending);
  if (state_->ended) return;
  state_->ended = true;
  kill_group(state_->pid);
  (void)reap(state_->pid);
}

int Piped::pid() const { return state_->pid; }

Result<RunOutput> run(const std::string& program, const std::vector<std::string>& args,
                      const LineFn& on_line, const Limits& limits) {
  if (program.empty() || program.front() != '/') {
    return Status(Code::Invalid, "not an absolute program path: " + utf8::repair(program));
  }
  Command command;
  command.program = program;
  command.args = args;
  command.env = with_var(
      with_var(with_var(environment(), "PATH", child_search_path(program)), "TERM", "dumb"),
      "NO_COLOR", "1");
  command.idle_limit = limits.idle;
  command.limit = limits.whole;
  command.memory_limit = limits.memory_limit;
  KeptLines kept;
  LineSplitter out_lines(on_line, kept, limits.line_bytes);
  LineSplitter err_lines(on_line, kept, limits.line_bytes);
  command.on_stdout = [&out_lines](std::string_view bytes) { out_lines.feed(bytes); };
  command.on_stderr = [&err_lines](std::string_view bytes) { err_lines.feed(bytes); };

  const auto started = Clock::now();
  auto exit = execute(command);
  if (!exit) return exit.status();
  // The child is killed only once a limit has passed, so a run that lasted the
  // whole limit was ended by it.
  const bool too_long = exit->timed_out && limits.whole && Clock::now() - started >= *limits.whole;
  return RunOutput{kept.joined(), exit->code, exit->timed_out, too_long};
}

namespace {

struct OwnEntries {
  std::mutex mu;
  std::vector<std::string> entries;  // "NAME=value"; guarded by mu
};

OwnEntries& own_entries() {
  static OwnEntries* own = new OwnEntries;  // Immortal: a detached thread may still start a tool.
  return *own;
}

}  // namespace

std::vector<std::string> environment() {
  OwnEntries& own = own_entries();
  std::lock_guard lock(own.mu);
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (std::find(own.entries.begin(), own.entries.end(), text) == own.entries.end()) {
      env.emplace_back(text);
    }
  }
  return env;
}

void keep_to_this_process(std::string_view name, std::string_view value) {
  OwnEntries& own = own_entries();
  std::lock_guard lock(own.mu);
  own.entries.push_back(fmt::format("{}={}", name, value));
}

std::vector<std::string> with_var(std::vector<std::string> env, std::string_view name,
                                  std::string_view value) {
  const std::string prefix = fmt::format("{}=", name);
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
  return env;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = fmt::format("{}/{}", folder, name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return Status(Code::Invalid, utf8::repair(program) + ": not an absolute program path", EINVAL);
  }
  // Everything the children need is built before fork: after it, in a process
  // with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::vector<std::string> env = environment();
  const std::vector<char*> envp = c_strings(env, nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Status::from_errno(errno, utf8::repair(program));
  UniqueFd read_end(report[0]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[1]);
    return Status::from_errno(err, utf8::repair(program));
  }
  if (pid == 0) {
    // The middle process: a new session, then a grandchild that init adopts
    // once we exit, so nothing of ours waits on or holds the program.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    (void)!::chdir("/");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Status::from_errno(child_errno, utf8::repair(program));
  }
  return Status::ok();
}

}  // namespace qv::run
