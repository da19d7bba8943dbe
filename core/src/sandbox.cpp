#include "sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "fsx.h"

namespace qv::sandbox {
namespace {

// System calls newer than the libseccomp of Debian 12 knows by name, by their
// x86_64 numbers (the filter is for that architecture alone).
constexpr int kFchmodat2 = 452;
constexpr int kMountSetattr = 442;
constexpr int kQuotactlFd = 443;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kOpenTreeAttr = 467;

// The open flags that create, truncate or only write. O_TRUNC truncates even
// with O_RDONLY on Linux; O_TMPFILE's own bit is checked apart from
// O_DIRECTORY, which alone is harmless. O_RDWR is refused where files may be
// mapped shared (Filter::build); elsewhere what keeps a file opened so from
// being written is that nothing is written through any descriptor but the
// output ones (kOutputs), and no file is mapped shared.
constexpr std::uint64_t kWritingOpenFlags[] = {
    O_WRONLY, O_CREAT, O_TRUNC, O_TMPFILE & ~static_cast<std::uint64_t>(O_DIRECTORY)};

// The only descriptors written to: standard output and standard error, which
// the starting process placed (pipes, or the null device). They cannot be
// closed or replaced, so no file opened later takes their numbers.
constexpr std::uint64_t kOutputs[] = {1, 2};

// The terminal and descriptor requests git, libgit2 and the C library make:
// is this a terminal, how wide is it, how much can be read, blocking and
// close-on-exec. Any other request (pushing input into a terminal, changing
// a file's flags or cloning a file system's subvolume, which need no write
// access to the descriptor) is refused as if the descriptor knew none.
constexpr unsigned long kAllowedIoctls[] = {TCGETS,  TIOCGWINSZ, TIOCGPGRP, FIONREAD,
                                            FIONBIO, FIOCLEX,    FIONCLEX};

struct Context {
  scmp_filter_ctx ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
};

Status failed(std::string_view what, int rc) {
  const int err = rc < 0 ? -rc : EINVAL;
  const Status base = Status::from_errno(err, "");
  return Status(
      Code::Other,
      fmt::format("the sandbox cannot be built: {}: {} (os error {})", what, base.message(), err),
      err);
}

// Adds rules, by a system call's name, or by its number for one that
// libseccomp does not know by name; keeps the first failure.
class Rules {
 public:
  explicit Rules(scmp_filter_ctx ctx) : ctx_(ctx) {}

  void add(std::uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) {
      note(-ENOSYS, name);
      return;
    }
    add_number(action, nr, args, name);
  }

  void add_number(std::uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args,
                  const char* name) {
    const int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(args.size()),
                                          args.size() == 0 ? nullptr : args.begin());
    note(rc, name);
  }

  // The first failure, if any.
  const Status& status() const { return status_; }

 private:
  void note(int rc, const char* name) {
    if (rc != 0 && status_.is_ok()) status_ = failed(fmt::format("rule for {}", name), rc);
  }

  scmp_filter_ctx ctx_;
  Status status_ = Status::ok();
};

void add_rules(Rules& r, std::uint64_t exec_value, bool maps_shared) {
  const std::uint32_t kill = SCMP_ACT_KILL_PROCESS;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  const std::uint32_t absent = SCMP_ACT_ERRNO(ENOSYS);

  // No process of its own: a fork, or a clone that is not a thread, ends the
  // child at once (whatever it was about to run, it ran nothing). clone3
  // passes its flags in memory the filter cannot read: "not implemented",
  // and the C library starts its threads with clone instead.
  r.add(kill, "fork");
  r.add(kill, "vfork");
  r.add(kill, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
  r.add(absent, "clone3");

  // No program but its own. The filter is installed in the child just before
  // its one execve, whose path argument is the very pointer `exec_value` (in
  // our memory, which the child shares until that execve): every other
  // execve ends it, and execveat always does. The rule is still there after
  // the execve, now with a number that names nothing in particular in the
  // child's new memory: a program that ran another one (a hook, a pager, a
  // filter) would first have to fork, which ends it, and its own exec of a
  // helper builds the path in memory of its own, which the random layouts of
  // both processes keep from landing on that number; only code that had
  // taken over the child and guessed the number in a single try (a wrong one
  // ends it) could use it, and it would still run under this same filter.
  // The git helper, whose libgit2 reads the repository's bytes, forbids
  // every execve itself once it runs.
  r.add(kill, "execve", {SCMP_A0(SCMP_CMP_NE, exec_value)});
  r.add(kill, "execveat");

  // Nothing written to disk: no file opened only to write, created or
  // truncated, nothing written through any descriptor but the outputs,
  // nothing made, removed, renamed, linked, or its owner, mode, times or
  // attributes changed. Descriptor numbers are compared whole (the kernel
  // reads the low 32 bits), so stray high bits are refused too.
  for (const std::uint64_t flag : kWritingOpenFlags) {
    r.add(refuse, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)});
    r.add(refuse, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  // openat2 passes its flags in memory: "not implemented", and the C
  // library's open uses openat.
  r.add(absent, "openat2");
  // Writes, each by the argument that names the descriptor written to:
  // refused unless it is one of the outputs.
  static constexpr std::pair<const char*, unsigned> kWriters[] = {
      {"write", 0},    {"writev", 0},   {"pwrite64", 0}, {"pwritev", 0}, {"pwritev2", 0},
      {"sendfile", 0}, {"vmsplice", 0}, {"tee", 1},      {"splice", 2},  {"copy_file_range", 2}};
  static_assert(kOutputs[0] == 1 && kOutputs[1] == 2 && std::size(kOutputs) == 2);
  for (const auto& [name, arg] : kWriters) {
    r.add(refuse, name, {scmp_arg_cmp{arg, SCMP_CMP_LT, kOutputs[0], 0}});
    r.add(refuse, name, {scmp_arg_cmp{arg, SCMP_CMP_GT, kOutputs[1], 0}});
  }
  // The outputs stay what they are: not closed, nothing put in their place.
  for (const std::uint64_t fd : kOutputs) {
    r.add(refuse, "close", {SCMP_A0(SCMP_CMP_EQ, fd)});
    r.add(refuse, "dup2", {SCMP_A1(SCMP_CMP_EQ, fd)});
    r.add(refuse, "dup3", {SCMP_A1(SCMP_CMP_EQ, fd)});
  }
  r.add(refuse, "close_range", {SCMP_A0(SCMP_CMP_LE, kOutputs[1])});
  // A file opened to read and write and mapped shared could be written
  // through memory (mprotect can add writing later): one or the other. A
  // shared anonymous mapping is only memory.
  if (maps_shared) {
    r.add(refuse, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, O_RDWR, O_RDWR)});
    r.add(refuse, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, O_RDWR, O_RDWR)});
  } else {
    r.add(refuse, "mmap", {SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED)});
  }
  // Asynchronous writes name their descriptors in memory.
  r.add(refuse, "io_setup");
  r.add(refuse, "io_submit");
  for (const char* name : {"creat",       "mkdir",        "mkdirat",      "unlink",
                           "unlinkat",    "rmdir",        "rename",       "renameat",
                           "renameat2",   "link",         "linkat",       "symlink",
                           "symlinkat",   "chmod",        "fchmod",       "fchmodat",
                           "chown",       "fchown",       "lchown",       "fchownat",
                           "truncate",    "ftruncate",    "fallocate",    "mknod",
                           "mknodat",     "utime",        "utimes",       "utimensat",
                           "futimesat",   "setxattr",     "lsetxattr",    "fsetxattr",
                           "removexattr", "lremovexattr", "fremovexattr", "open_by_handle_at",
                           "mq_open"}) {
    r.add(refuse, name);
  }
  for (const int nr : {kFchmodat2, kSetxattrat, kRemovexattrat})
    r.add_number(refuse, nr, {}, "a call newer than libseccomp");

  // No socket of any kind: a local one to the user's session bus could ask
  // it to start a program.
  r.add(refuse, "socket");
  r.add(refuse, "socketpair");

  // Nothing that reaches into another process, the kernel or the system.
  // clang-format off
  for (const char* name : {
      "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "unshare", "setns",
      "io_uring_setup", "io_uring_enter", "io_uring_register", "bpf", "perf_event_open",
      "userfaultfd", "mount", "umount2", "pivot_root", "chroot", "open_tree", "move_mount",
      "fsopen", "fsconfig", "fsmount", "fspick", "keyctl", "add_key", "request_key",
      "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot",
      "swapon", "swapoff", "acct", "quotactl", "sethostname", "setdomainname", "settimeofday",
      "clock_settime", "clock_adjtime", "adjtimex", "iopl", "ioperm", "syslog", "personality",
      "modify_ldt", "uselib", "vhangup", "fanotify_init", "setrlimit"}) {
    r.add(refuse, name);
  }
  // clang-format on
  for (const int nr : {kMountSetattr, kQuotactlFd, kOpenTreeAttr})
    r.add_number(refuse, nr, {}, "a call newer than libseccomp");
  // No signal to another process (the user's other programs): kill only to
  // its own group. The C library's raise and a thread's signal to another
  // thread use tgkill, which stays: the filter is made before the child's
  // process id exists.
  r.add(refuse, "kill", {SCMP_A0(SCMP_CMP_NE, 0)});
  for (const char* name :
       {"pidfd_open", "pidfd_send_signal", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    r.add(refuse, name);
  }
  // Its limits (data memory, descriptors) may be read, never raised: the C
  // library reads them through prlimit64 with no new value.
  r.add(refuse, "prlimit64", {SCMP_A2(SCMP_CMP_NE, 0)});
}

// What libseccomp cannot say, checked before its program: the architecture
// (its own check comes first there too), a call through the x32 interface
// (x86_64's token with the numbers' 0x40000000 bit set, which libseccomp's
// x86_64 filter lets through to its default action), and ioctl's allowed
// requests (libseccomp takes one comparison per argument and rule, and a
// list of allowed values needs several). Jumps go forward only, so the
// returns sit at the end; "next" is the first instruction of libseccomp's
// program.
std::vector<sock_filter> prefix() {
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kRequestLow = offsetof(seccomp_data, args) + 1 * sizeof(std::uint64_t);
  constexpr std::uint32_t kRequestHigh = kRequestLow + sizeof(std::uint32_t);  // little-endian
  constexpr std::uint32_t kX32Bit = 0x40000000;
  constexpr std::size_t kIoctls = std::size(kAllowedIoctls);
  // Positions of the returns, after the checks.
  const std::size_t refuse = 8 + kIoctls;
  const std::size_t kill = refuse + 1;
  const std::size_t next = kill + 1;
  std::vector<sock_filter> code;
  auto jump = [&](std::uint16_t op, std::uint32_t k, std::size_t yes, std::size_t no) {
    const std::size_t here = code.size() + 1;  // jumps count from the next instruction
    code.push_back(BPF_JUMP(op, k, static_cast<std::uint8_t>(yes - here),
                            static_cast<std::uint8_t>(no - here)));
  };
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 2, kill);
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
  jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, kill, 4);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 5, next);
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kRequestHigh));
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 7, refuse);
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kRequestLow));
  for (std::size_t i = 0; i < kIoctls; ++i) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kAllowedIoctls[i]), next,
         code.size() + 1);
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  return code;
}

// A finished program for `exec_value` in the place of execve's path pointer.
Result<std::vector<sock_filter>> compile(std::uint64_t exec_value, bool maps_shared) {
#if !defined(__x86_64__) || defined(__ILP32__)
  // The numbers and the architecture checks above are x86_64's: elsewhere no
  // child is started rather than one with a filter that does not fit.
  (void)exec_value;
  (void)maps_shared;
  return failed("made for x86_64 alone", -ENOSYS);
#endif
  Context c;
  c.ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (c.ctx == nullptr) return failed("seccomp_init", -ENOMEM);
  // One architecture: a call made through the 32-bit or the x32 interface
  // (other numbers for the same calls) ends the child.
  if (const int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc != 0) {
    return failed("the action for other architectures", rc);
  }
  Rules rules(c.ctx);
  add_rules(rules, exec_value, maps_shared);
  if (!rules.status().is_ok()) return rules.status();

  fsx::UniqueFd memory(::memfd_create("qv-sandbox", MFD_CLOEXEC));
  if (!memory.valid()) return failed("memfd_create", -errno);
  if (const int rc = seccomp_export_bpf(c.ctx, memory.get()); rc != 0) return failed("export", rc);
  struct stat st;
  if (::fstat(memory.get(), &st) != 0) return failed("export", -errno);
  const auto bytes = static_cast<std::size_t>(st.st_size);
  if (bytes == 0 || bytes % sizeof(sock_filter) != 0) return failed("export", -EINVAL);
  std::vector<sock_filter> code = prefix();
  const std::size_t at = code.size();
  code.resize(at + bytes / sizeof(sock_filter));
  if (code.size() > BPF_MAXINSNS) return failed("export", -E2BIG);
  if (::pread(memory.get(), code.data() + at, bytes, 0) != static_cast<ssize_t>(bytes)) {
    return failed("export", -EIO);
  }
  return code;
}

// Building a filter takes libseccomp some 0.6 ms, and every git a probe runs
// needs one: each kind is built once, with a stand-in for execve's path
// pointer, whose two halves (libseccomp compares the upper and the lower 32
// bits apart) are then put in place for each child. A stand-in that is not
// found exactly once per half (another libseccomp) builds nothing: no child.
constexpr std::uint64_t kStandIn = 0x5ecc0ffe'5eccf00dULL;

struct Template {
  std::vector<sock_filter> code;
  std::size_t high = 0;  // the instructions comparing the two halves
  std::size_t low = 0;
};

Result<Template> make_template(bool maps_shared) {
  auto code = compile(kStandIn, maps_shared);
  if (!code) return code.status();
  Template t;
  std::size_t highs = 0;
  std::size_t lows = 0;
  for (std::size_t i = 0; i < code->size(); ++i) {
    const sock_filter& op = (*code)[i];
    if (BPF_CLASS(op.code) != BPF_JMP) continue;
    if (op.k == static_cast<std::uint32_t>(kStandIn >> 32)) {
      t.high = i;
      ++highs;
    }
    if (op.k == static_cast<std::uint32_t>(kStandIn)) {
      t.low = i;
      ++lows;
    }
  }
  if (highs != 1 || lows != 1) return failed("placing the program's path", -EINVAL);
  t.code = std::move(*code);
  return t;
}

const Result<Template>& template_for(bool maps_shared) {
  static std::once_flag once[2];
  static std::optional<Result<Template>> made[2];
  std::call_once(once[maps_shared], [&] { made[maps_shared].emplace(make_template(maps_shared)); });
  return *made[maps_shared];
}

}  // namespace

Result<Filter> Filter::build(const char* exec_path, bool maps_shared) {
  const Result<Template>& t = template_for(maps_shared);
  if (!t) return t.status();
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(exec_path));
  Filter filter;
  filter.code_ = t->code;
  filter.code_[t->high].k = static_cast<std::uint32_t>(value >> 32);
  filter.code_[t->low].k = static_cast<std::uint32_t>(value);
  filter.program_.len = static_cast<unsigned short>(filter.code_.size());
  filter.program_.filter = filter.code_.data();
  return filter;
}

}  // namespace qv::sandbox
