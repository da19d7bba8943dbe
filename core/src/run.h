// Child processes: the tool runner that removes an item through its owner's
// tool, and the plain process layer under it that the probes use too.
//
// Only this module starts programs. No shell is ever involved: a program gets
// its arguments as a list, exactly as given (the one shell started here is
// the module's own watchdog, with a fixed script and no outside input). Every
// descriptor we open is close-on-exec, so a child never inherits another
// run's pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace qv {

// One cleaned output line of a tool. Called from the two output readers of
// run::run, possibly at the same time: whoever supplies it must be safe to call
// from two threads at once. It must not throw.
using LineFn = std::function<void(const std::string& line)>;

// The bytes freed so far by a freeing job. Called from the job's ticker thread.
using FreedBytesFn = std::function<void(std::uint64_t freed_bytes)>;

namespace run {

// How many output lines run::run keeps.
inline constexpr std::size_t kKeptLines = 400;

// How long a tool may print nothing before it is ended. A real prune of a large
// image store can work quietly for many minutes; one that prints nothing for
// this long is taken to hang.
inline constexpr std::chrono::milliseconds kToolIdleLimit{30 * 60 * 1000};

// How long a tool may run in all, however much it prints. A tool that keeps
// printing a line now and then never trips the silence limit, and no scan can
// start while it runs; the largest real prune ends well within this.
inline constexpr std::chrono::milliseconds kToolRunLimit{2 * 60 * 60 * 1000};

// The longest line run::run keeps or passes on; the rest of a longer line is
// dropped. Bounds memory: the kept lines are at most kKeptLines of this.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;

// How long a child's pipes are still read once the child itself has ended. A
// grandchild that inherited them may keep them open for ever; whatever it
// writes after this is not waited for.
inline constexpr std::chrono::milliseconds kGraceAfterExit{500};

// The most data memory (RLIMIT_DATA: heap and private writable mappings) a
// child may hold. A data limit rather than an address-space one: git maps pack
// files read-only and starts threads, and Go programs such as the Docker and
// Podman clients reserve address space they never use; neither is counted
// here. Measured: `git status` on a repository of 100,000 files and a 300 MB
// pack peaks at 1.6 GB of address space but 130 MB of data, and fails under an
// address-space limit of 1 GiB; `docker --version` needs 800 MB of address
// space but under 64 MB of data. A child reading a link to /dev/zero into
// memory stops here.
inline constexpr std::uint64_t kChildMemoryLimit = std::uint64_t{1} << 30;

// The bounds of one tool run. A plain value, so tests set short ones.
struct Limits {
  // The tool, with every process it started, is ended when it has printed
  // nothing on either stream for this long; none: it may run silent for ever.
  std::optional<std::chrono::milliseconds> idle = kToolIdleLimit;
  // The same once it has run this long in all; none: no bound on the whole run.
  std::optional<std::chrono::milliseconds> whole = kToolRunLimit;
  // Bytes of one line kept and passed on (cut at a character boundary).
  std::size_t line_bytes = kMaxLineBytes;
  // The tool's data memory limit, as Command::memory_limit.
  std::optional<std::uint64_t> memory_limit = kChildMemoryLimit;

  bool operator==(const Limits&) const = default;
};

// What a tool run left behind.
struct RunOutput {
  // The kept lines (the last kKeptLines, standard output and standard error
  // interleaved by arrival) joined with "\n"; no "\n" at the end.
  std::string text;
  // The exit code (0 to 255) when the program exited by itself; none when a
  // signal ended it.
  std::optional<std::int32_t> code;
  // The tool reached one of its Limits (silence or the whole run) and was
  // ended, with every process it started; `code` is then none.
  bool stopped = false;
  // Of those, the whole-run limit: it was still running at Limits::whole.
  bool ran_too_long = false;

  bool operator==(const RunOutput&) const = default;
};

// Runs `program` (an absolute path) with `args`, hands every non-blank cleaned
// output line to `on_line` while it runs, and returns the last lines and the
// exit code once it has ended.
//
// The child inherits this process's environment (environment()) and working folder, with PATH
// set to the program's folder followed by "/usr/bin:/bin:/usr/sbin:/sbin",
// TERM=dumb and NO_COLOR=1; standard input is the null device.
//
// Blocks until the program has ended and its output has been read (at most
// kGraceAfterExit longer than the program itself). A tool that prints
// nothing for `limits.idle`, or runs for `limits.whole` in all, is ended with
// its whole process group and the result says `stopped` (and `ran_too_long`
// for the whole-run limit). A line longer than `limits.line_bytes` is cut there.
// A non-zero exit or an end by signal is a normal return; the error cases are:
// the program cannot be started (the system's reason with its error number,
// and `on_line` is never called), `program` is not an absolute path (Invalid),
// the program is quitting (end_all), or waiting for the program fails.
// Safe from any thread; each call has its own child and readers.
Result<RunOutput> run(const std::string& program, const std::vector<std::string>& args,
                      const LineFn& on_line, const Limits& limits = {});

// One raw output line (its bytes, with or without the line ending) as run::run
// passes it on: invalid UTF-8 repaired, carriage returns and line feeds at the
// end removed, only the text after the last remaining carriage return kept,
// terminal control sequences (ESC [ ... final) and operating-system commands
// (ESC ] ... BEL) removed. None when what is left is empty or white space only;
// otherwise the text, untrimmed.
std::optional<std::string> clean_line(std::string_view raw);

// Ends every program this process has started and not yet waited for, each
// with its whole process group (SIGKILL), and refuses to start any more: the
// program is quitting, and no tool or probe may outlive it. The runs waiting
// for those programs return as for a program ended by a signal. Safe from any
// thread.
void end_all();

// ---- The process layer ----------------------------------------------------

// Receives the bytes of one output stream as they are read, on that stream's
// reader thread, and then once an empty piece when the stream has ended (end of
// file, read error, or kGraceAfterExit ran out after the child ended).
using ChunkFn = std::function<void(std::string_view bytes)>;

// Every child starts as the leader of a process group of its own, so that
// ending it at a limit or at quit ends whatever it started too (the leader
// is signalled by itself as well). Every child,
// with whatever it started in its group, is killed (SIGKILL) when this
// process ends, however it ends, even before it has executed its program. Every descriptor from 3 up is closed in it, and
// every signal has its default disposition and is unblocked.

// One program to start.
struct Command {
  // Handed to exec as it stands: never looked up in a search path.
  std::string program;
  std::vector<std::string> args;  // argv[1...]
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // The child's working folder; none keeps ours.
  std::optional<std::string> cwd;
  // Standard output goes to a pipe read into `on_stdout`, or to the null device
  // when it is empty; the same for standard error. Standard input is the null
  // device.
  ChunkFn on_stdout;
  ChunkFn on_stderr;
  // Kill the child's process group (SIGKILL) when the child still runs after
  // this long. The wait wakes when the child ends (or, on kernels without
  // process descriptors, asks every 20 ms); without any limit it simply blocks.
  std::optional<std::chrono::milliseconds> limit;
  // The same when neither stream has given a byte for this long.
  std::optional<std::chrono::milliseconds> idle_limit;
  // The same once the two streams together have given more than this many
  // bytes; what comes beyond it is read and dropped, never handed on.
  std::optional<std::size_t> output_cap;
  // The child's data memory limit in bytes (RLIMIT_DATA, soft and hard; never
  // above the limit this process has itself): an allocation past it fails in
  // the child. None: the child keeps this process's limit.
  std::optional<std::uint64_t> memory_limit = kChildMemoryLimit;
  // Run it in the sandbox (sandbox.h): it cannot start a process, run another
  // program, write to the disk, open a socket, signal or read another
  // process, or leave its group; a try to start a process or another program
  // ends it (SIGSYS). It runs in a session of its own (no terminal) and
  // writes no core file. For a program that reads outside input. When the
  // sandbox cannot be built or installed the program is not started: the
  // error's message then starts with kNoSandbox.
  bool sandbox = false;
  // In the sandbox, files may be mapped shared and none opened to read and
  // write (libgit2's way of reading); otherwise the reverse (git's). See
  // sandbox::Reader.
  bool sandbox_maps_shared = false;
  // In the sandbox, Landlock as its second layer where the kernel has it.
  // Tests turn it off to show the filter alone holds, as on a kernel without.
  bool sandbox_landlock = true;
};

// How the error of a start refused for want of its sandbox begins.
inline constexpr std::string_view kNoSandbox = "no sandbox: ";

// How a started program ended.
struct Exit {
  // Present (0 to 255) when the program exited by itself.
  std::optional<std::int32_t> code;
  // The signal that ended it otherwise (SIGSYS: its sandbox ended it).
  std::optional<std::int32_t> signal;
  // The program outlived Command::limit or Command::idle_limit and was killed.
  bool timed_out = false;
  // The program printed more than Command::output_cap and was killed.
  bool over_cap = false;

  bool success() const { return !timed_out && !over_cap && code == 0; }
};

// Starts `command`, feeds its output to the callbacks, and returns when the
// child has ended and both readers have finished. Errors: the program cannot
// be started (nothing was passed to the callbacks), a reader thread cannot be
// created (the program is not started), end_all() has run, or waiting for the
// child fails. Safe from any thread.
Result<Exit> execute(const Command& command);

// A program that answers many requests over its standard input and output.
// Started like execute() starts a program (own process group, memory limit,
// ends when we end); Command::on_stdout, on_stderr, limit, idle_limit and
// output_cap are not used; its standard error goes to the null device.
// One thread at a time writes and reads; kill() may come from any thread,
// also while another waits in write_all or read_until, which then return.
class Piped {
 public:
  static Result<std::unique_ptr<Piped>> start(const Command& command);
  ~Piped();  // kill()
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;
  // Writes all of `bytes` to its standard input; false once it has ended or
  // closed its input (never raises SIGPIPE).
  bool write_all(std::string_view bytes);
  // Reads its standard output up to and excluding the first `delim`; none on
  // time-out, end of output or more than `max_bytes` before `delim`. Bytes
  // after `delim` are kept for the next call.
  std::optional<std::string> read_until(char delim, std::chrono::milliseconds timeout,
                                        std::size_t max_bytes);
  // Kills its whole process group with SIGKILL and reaps it; idempotent.
  void kill();
  int pid() const;

 private:
  struct State;
  explicit Piped(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// This process's environment as "NAME=value" entries, without the entries
// marked as the process's own (keep_to_this_process): what every program
// started here inherits.
std::vector<std::string> environment();

// Marks the entry "name=value" of this process's environment as its own: set
// for this process and the helper processes its libraries start, never for
// the programs it runs itself (environment() and start_detached leave it
// out). Only that exact entry is left out: if the variable later holds
// another value, that value is passed on. Safe from any thread.
void keep_to_this_process(std::string_view name, std::string_view value);

// `env` with every entry for `name` removed and "name=value" appended.
std::vector<std::string> with_var(std::vector<std::string> env, std::string_view name,
                                  std::string_view value);

// The first executable regular file called `name` in the folders of
// `search_path` (colon-separated; empty elements are skipped, never read as
// the current folder). None when there is none, or `name` holds a slash.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// Starts `program` (an absolute path) with `args`, detached: in a session of
// its own, its standard streams on the null device, in the folder "/", and no
// longer our child once started, so a long-lived program (a desktop opener, a
// store's uninstaller) cannot hold the caller, and end_all() leaves it be. Ok
// when the program was executed; the system's error when it could not be
// (Invalid for a path that is not absolute). The program's environment is
// environment(). Safe from any thread.
Status start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace run
}  // namespace qv
