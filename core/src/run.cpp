#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fsx.h"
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

// Reads what `fd` holds already, without waiting, up to one pipe's worth. At
// the deadline this is output written before the child ended that a slow sink
// had not reached yet; the bound keeps a grandchild that writes on for ever
// from holding the reader.
void drain_ready(int fd, char* buffer, const ChunkFn& sink) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
  while (left > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
    const ssize_t got = ::read(fd, buffer, std::min(kReadBufferBytes, left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    sink(std::string_view(buffer, static_cast<std::size_t>(got)));
    left -= static_cast<std::size_t>(got);
  }
}

// Reads `fd` into `sink` until the end of the stream, a read error, or the
// stop signal's deadline (what the pipe then holds is still read); then tells
// the sink the stream has ended.
void pump(int fd, const StopSignal& stop, const ChunkFn& sink) {
  char buffer[kReadBufferBytes];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    nfds_t count = 2;
    int timeout_ms = -1;
    if (const auto deadline = stop.deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        drain_ready(fd, buffer, sink);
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
      drain_ready(fd, buffer, sink);
      break;
    }
    if (fds[0].revents == 0) continue;  // woken by the stop signal: look again
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(got)));
    } else if (got == 0 || errno != EINTR) {
      break;  // end of stream, or a read error: what was read stays
    }
  }
  sink({});
}

// The body of one reader thread. A sink that throws loses the rest of its
// stream, but the pipe is still drained so the child never blocks on it.
void reader_main(int fd, const StopSignal& stop, const ChunkFn& sink) noexcept {
  try {
    pump(fd, stop, sink);
  } catch (...) {
    try {
      pump(fd, stop, [](std::string_view) {});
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

// Starts the child with posix_spawn (never a shell) and returns its pid.
Result<pid_t> spawn(const Command& command, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return sys_error(rc);
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return sys_error(rc);
  }

  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdout_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1)
                        : ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = stderr_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2)
                        : ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && command.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  }
  // A GUI process may ignore SIGPIPE or block signals; its tools must not
  // inherit that.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv = c_strings(command.args, &command.program);
    std::vector<char*> envp = c_strings(command.env, nullptr);
    rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sys_error(rc);
  return pid;
}

struct Waited {
  int status = 0;          // as waitpid reports it
  bool timed_out = false;  // killed at the limit
};

// Waits for `pid`; with a limit, kills the child once the limit has passed.
// A process descriptor becomes readable the moment the child ends, so the wait
// wakes then rather than at the next kPollInterval tick (every probe would pay
// up to one tick otherwise); without one it asks every kPollInterval.
Result<Waited> wait_for(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  const auto started = Clock::now();
  int status = 0;
  UniqueFd ended;
  if (limit) ended = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (got == pid) return Waited{status, false};
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    // Only a wait with a limit can find the child still running.
    if (Clock::now() - started > *limit) {
      ::kill(pid, SIGKILL);  // may fail if it has just ended; the wait tells
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Waited{status, true};
    }
    if (ended.get() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - (Clock::now() - started));
      pollfd fd{ended.get(), POLLIN, 0};
      // One extra millisecond so the next round finds the limit passed; at
      // most a minute at a time, so any limit fits poll's int.
      const std::int64_t wait_ms = std::clamp<std::int64_t>(left.count() + 1, 1, 60'000);
      (void)::poll(&fd, 1, static_cast<int>(wait_ms));
    } else {
      std::this_thread::sleep_for(kPollInterval);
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

// Cuts one stream into lines and hands each cleaned line on. Owned by one
// reader thread.
class LineSplitter final {
 public:
  LineSplitter(const LineFn& on_line, KeptLines& kept) : on_line_(on_line), kept_(kept) {}

  void feed(std::string_view bytes) {
    if (bytes.empty()) {  // end of stream: the last line may lack its line feed
      if (!pending_.empty()) emit();
      return;
    }
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      pending_.append(bytes.substr(0, newline + 1));
      emit();
      bytes.remove_prefix(newline + 1);
    }
  }

 private:
  void emit() {
    std::optional<std::string> line = clean_line(pending_);
    pending_.clear();  // keeps its capacity for the next line
    if (!line) return;
    if (on_line_) on_line_(*line);  // outside any lock: the readers may overlap here
    kept_.add(std::move(*line));
  }

  const LineFn& on_line_;
  KeptLines& kept_;
  std::string pending_;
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
        readers.emplace_back(reader_main, pipe->read.get(), std::cref(stop), std::cref(sink));
    };
    start_reader(out, command.on_stdout);
    start_reader(err, command.on_stderr);
  } catch (const std::system_error& e) {
    finish_readers(Clock::now());
    return Status(Code::Other, fmt::format("cannot start an output reader: {}", e.what()));
  }

  const auto pid = spawn(command, out ? out->write.get() : -1, err ? err->write.get() : -1);
  if (!pid) {
    finish_readers(Clock::now());
    return pid.status();
  }
  // The child holds its own copies now; ours would keep the readers waiting.
  if (out) out->write.reset();
  if (err) err->write.reset();

  const auto waited = wait_for(*pid, command.limit);
  if (!waited) {
    finish_readers(Clock::now());
    return waited.status();
  }
  const auto [status, timed_out] = *waited;
  // A killed child's output is not wanted; an ended child's output is all in
  // the pipes already, and a grandchild may hold them open for ever.
  finish_readers(timed_out ? Clock::now() : Clock::now() + kGraceAfterExit);

  Exit exit;
  exit.timed_out = timed_out;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  return exit;
}

Result<RunOutput> run(const std::string& program, const std::vector<std::string>& args,
                      const LineFn& on_line) {
  if (program.empty() || program.front() != '/') {
    return Status(Code::Invalid, "not an absolute program path: " + utf8::repair(program));
  }
  Command command;
  command.program = program;
  command.args = args;
  command.env = with_var(
      with_var(with_var(environment(), "PATH", child_search_path(program)), "TERM", "dumb"),
      "NO_COLOR", "1");
  KeptLines kept;
  LineSplitter out_lines(on_line, kept);
  LineSplitter err_lines(on_line, kept);
  command.on_stdout = [&out_lines](std::string_view bytes) { out_lines.feed(bytes); };
  command.on_stderr = [&err_lines](std::string_view bytes) { err_lines.feed(bytes); };

  auto exit = execute(command);
  if (!exit) return exit.status();
  return RunOutput{kept.joined(), exit->code};
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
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

}  // namespace qv::run
