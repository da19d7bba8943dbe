#include "sandbox.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::sandbox {
namespace {

// What runs in the child is left out of the sanitizers, as in run.cpp: it
// shares our memory on a stack of its own.
#define QV_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

Status failed(std::string_view what, int rc) {
  const int err = rc < 0 ? -rc : EINVAL;
  const Status base = Status::from_errno(err, "");
  return Status(
      Code::Other,
      fmt::format("the sandbox cannot be built: {}: {} (os error {})", what, base.message(), err),
      err);
}

// ---- The filter -------------------------------------------------------------

// What a narrowed call comes to.
enum Target : int {
  kNext = 0,  // the next instruction
  kAllow = -1,
  kRefuse = -2,  // EPERM: a call the child may make, but not so
  kKill = -3,    // the child's end: it tried to start a process or program
  kNotTty = -4,  // ENOTTY: an ioctl request the descriptor "does not know"
  // Labels inside a block are 1 and up.
};

constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
// The two halves of argument `i` (little-endian). The kernel reads a
// descriptor, a command or a process id from the low half alone, so the
// rules compare that half wherever the call takes an int.
constexpr std::uint32_t low(unsigned i) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
}
constexpr std::uint32_t high(unsigned i) { return low(i) + sizeof(std::uint32_t); }

// A stand-in, put in place per child (Filter::install_in_child).
constexpr std::uint32_t kSlot = 0;

// Offsets beyond any file a repository holds (1 TiB). The offset of
// /proc/<pid>/mem is an address in that process, and every address of a
// position-independent program, its heap, its libraries and stacks lies above
// this: so the filter alone keeps a child from reading or writing another
// process's memory where no Landlock refuses the open. A read cannot walk up
// to them either: it stops at the first address nothing is mapped at.
constexpr std::uint32_t kOffsetHighLimit = 1u << 8;  // the high half of 2^40
// How far back a seek from the current position may go: the C library's
// streams step back over what they read ahead, at most a buffer. Forward
// steps from there are refused, or repeated ones would add up to an address.
constexpr std::uint32_t kBackStepLow = 0xff000000u;  // -2^24, low half

// One narrowed call: the instructions that decide it, after the dispatch on
// its number. Jumps go forward within the block, to labels or its returns.
class Block {
 public:
  explicit Block(int nr) : nr_(static_cast<std::uint32_t>(nr)) {}

  Block& load(std::uint32_t offset) {
    ops_.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), kNext, kNext, false, -1});
    return *this;
  }
  Block& jeq(std::uint32_t k, int yes, int no = kNext) { return jump(BPF_JEQ, k, yes, no); }
  Block& jge(std::uint32_t k, int yes, int no = kNext) { return jump(BPF_JGE, k, yes, no); }
  Block& jset(std::uint32_t k, int yes, int no = kNext) { return jump(BPF_JSET, k, yes, no); }
  // A comparison with the child's process id, filled in by the child.
  Block& jeq_pid(int yes, int no = kNext) {
    jump(BPF_JEQ, kSlot, yes, no);
    ops_.back().slot = kPidSlot;
    return *this;
  }
  Block& jeq_exec(bool high_half, int yes, int no = kNext) {
    jump(BPF_JEQ, kSlot, yes, no);
    ops_.back().slot = high_half ? kExecHighSlot : kExecLowSlot;
    return *this;
  }
  Block& label(int id) {
    labels_.push_back({id, ops_.size()});
    return *this;
  }
  Block& ret(int target) { return jump(BPF_JA, 0, target, target); }

  static constexpr int kPidSlot = 0;
  static constexpr int kExecHighSlot = 1;
  static constexpr int kExecLowSlot = 2;

  // Appends the block to `code`: the dispatch on the number (the number is
  // loaded already; the block's instructions load arguments, and every path
  // through them returns), then its instructions and returns. Records where
  // the stand-ins are.
  void emit(std::vector<sock_filter>& code, std::vector<std::size_t>& pid_slots,
            std::size_t& exec_high, std::size_t& exec_low, int errno_refused) const {
    // Returns used, in a fixed order after the instructions.
    const int kinds[] = {kAllow, kRefuse, kKill, kNotTty};
    const std::size_t body = ops_.size();
    const std::size_t rets = std::size(kinds);
    const std::size_t start = code.size();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr_, 0, static_cast<std::uint8_t>(body + rets)));
    const std::size_t first = code.size();
    auto where = [&](int target, std::size_t at) -> std::size_t {
      if (target == kNext) return at + 1;
      if (target > 0) {
        for (const auto& [id, pos] : labels_)
          if (id == target) return first + pos;
      }
      for (std::size_t i = 0; i < rets; ++i)
        if (kinds[i] == target) return first + body + i;
      return first + body;  // unreachable by construction
    };
    for (std::size_t i = 0; i < body; ++i) {
      const Op& op = ops_[i];
      const std::size_t at = first + i;
      sock_filter insn = op.insn;
      if (op.jump) {
        const std::size_t yes = where(op.yes, at) - (at + 1);
        const std::size_t no = where(op.no, at) - (at + 1);
        if (BPF_OP(insn.code) == BPF_JA) {
          insn.k = static_cast<std::uint32_t>(yes);
        } else {
          insn.jt = static_cast<std::uint8_t>(yes);
          insn.jf = static_cast<std::uint8_t>(no);
        }
      }
      if (op.slot == kPidSlot) pid_slots.push_back(at);
      if (op.slot == kExecHighSlot) exec_high = at;
      if (op.slot == kExecLowSlot) exec_low = at;
      code.push_back(insn);
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(errno_refused)));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY));
    (void)start;
  }

  std::size_t size() const { return ops_.size() + 5; }

 private:
  struct Op {
    sock_filter insn;
    int yes;
    int no;
    bool jump;
    int slot;
  };
  Block& jump(std::uint16_t op, std::uint32_t k, int yes, int no) {
    const std::uint16_t code = BPF_JMP | op | (op == BPF_JA ? 0 : BPF_K);
    ops_.push_back({BPF_JUMP(code, k, 0, 0), yes, no, true, -1});
    return *this;
  }

  std::uint32_t nr_;
  std::vector<Op> ops_;
  std::vector<std::pair<int, std::size_t>> labels_;
};

// The terminal and descriptor requests git, libgit2 and the C library make:
// is this a terminal, how wide is it, which group has it, how much can be
// read, blocking and close-on-exec. Any other request (pushing input into a
// terminal, changing a file's flags or cloning a file system's subvolume,
// which need no write access to the descriptor) is refused as if the
// descriptor knew none.
constexpr std::uint32_t kAllowedIoctls[] = {TCGETS,  TIOCGWINSZ, TIOCGPGRP, FIONREAD,
                                            FIONBIO, FIOCLEX,    FIONCLEX};

// The open flags that create, truncate or write. O_TRUNC truncates even with
// O_RDONLY; O_TMPFILE's own bit is checked apart from O_DIRECTORY. O_RDWR is
// refused where files may be mapped shared (Reader::Helper); elsewhere what
// keeps a file opened so from being written is that nothing is written
// through any descriptor but the outputs, and no file is mapped shared.
constexpr std::uint32_t kWritingOpenFlags =
    O_WRONLY | O_CREAT | O_TRUNC | (O_TMPFILE & ~static_cast<std::uint32_t>(O_DIRECTORY));

// The narrowed calls. Descriptors 1 and 2 are the outputs the starting
// process placed (pipes, or the null device): the only ones written to, and
// never closed or replaced, so no file opened later takes their numbers.
std::vector<Block> narrowed(Reader reader) {
  std::vector<Block> blocks;
  auto add = [&blocks](int nr) -> Block& { return blocks.emplace_back(nr); };
  // Opening only to read: to write, create or truncate is refused.
  add(SYS_openat)
      .load(low(2))
      .jset(kWritingOpenFlags | (reader == Reader::Helper ? O_RDWR : 0), kRefuse, kAllow);
  add(SYS_close).load(low(0)).jeq(1, kRefuse).jeq(2, kRefuse, kAllow);
  // A file mapped shared is written through memory: none for git. The
  // helper opens every file to read only, so its shared mappings of them
  // cannot be made writable.
  if (reader == Reader::Git) {
    add(SYS_mmap)
        .load(low(3))
        .jset(MAP_ANONYMOUS, kAllow)
        .jset(MAP_SHARED, kRefuse, kAllow);  // MAP_SHARED_VALIDATE has the bit too
  } else {
    add(SYS_mmap).ret(kAllow);
  }
  add(SYS_pread64).load(high(3)).jge(kOffsetHighLimit, kRefuse, kAllow);
  add(SYS_lseek)
      .load(low(2))
      .jeq(SEEK_SET, 1)
      .jeq(SEEK_CUR, 2)
      .jeq(SEEK_END, kAllow)
      .jeq(SEEK_DATA, 1)
      .jeq(SEEK_HOLE, 1, kRefuse)
      .label(1)
      .load(high(1))
      .jge(kOffsetHighLimit, kRefuse, kAllow)
      .label(2)
      .load(high(1))
      .jeq(0, 3)
      .jeq(0xffffffffu, kNext, kRefuse)
      .load(low(1))
      .jge(kBackStepLow, kAllow, kRefuse)
      .label(3)
      .load(low(1))
      .jeq(0, kAllow, kRefuse);
  add(SYS_write).load(low(0)).jeq(1, kAllow).jeq(2, kAllow, kRefuse);
  add(SYS_writev).load(low(0)).jeq(1, kAllow).jeq(2, kAllow, kRefuse);
  // Descriptor flags and copies; no owner, signal, lock, lease, seal or
  // notification, and no asynchronous signalling flag.
  add(SYS_fcntl)
      .load(low(1))
      .jeq(F_GETFD, kAllow)
      .jeq(F_SETFD, kAllow)
      .jeq(F_GETFL, kAllow)
      .jeq(F_DUPFD, kAllow)
      .jeq(F_DUPFD_CLOEXEC, kAllow)
      .jeq(F_SETFL, kNext, kRefuse)
      .load(low(2))
      .jset(O_ASYNC, kRefuse, kAllow);
  {
    Block& ioctl = add(SYS_ioctl).load(low(1));
    for (const std::uint32_t request : kAllowedIoctls) ioctl.jeq(request, kAllow);
    ioctl.ret(kNotTty);
  }
  add(SYS_dup2).load(low(1)).jeq(1, kRefuse).jeq(2, kRefuse, kAllow);
  add(SYS_dup3).load(low(1)).jeq(1, kRefuse).jeq(2, kRefuse, kAllow);
  // Threads only: a fork, or a clone that is not a thread, ends the child at
  // once (whatever it was about to run, it ran nothing).
  add(SYS_clone).load(low(0)).jset(CLONE_THREAD, kAllow, kKill);
  // Its own memory only, and advice that changes no other process's view.
  add(SYS_madvise)
      .load(low(2))
      .jeq(MADV_NORMAL, kAllow)
      .jeq(MADV_RANDOM, kAllow)
      .jeq(MADV_SEQUENTIAL, kAllow)
      .jeq(MADV_WILLNEED, kAllow)
      .jeq(MADV_DONTNEED, kAllow)
      .jeq(MADV_FREE, kAllow, kRefuse);
  // Signals to itself only (the C library's raise and abort, a thread's
  // signal to another of its threads); kill(0) reaches its own group, which
  // holds the child alone (it leads it and can neither fork nor move).
  add(SYS_kill).load(low(0)).jeq(0, kAllow).jeq_pid(kAllow, kRefuse);
  add(SYS_tgkill).load(low(0)).jeq_pid(kAllow, kRefuse);
  // Its own limits, read and never set; its own processors.
  add(SYS_prlimit64)
      .load(low(0))
      .jeq(0, 1)
      .jeq_pid(1, kRefuse)
      .label(1)
      .load(low(2))
      .jeq(0, kNext, kRefuse)
      .load(high(2))
      .jeq(0, kAllow, kRefuse);
  add(SYS_sched_getaffinity).load(low(0)).jeq(0, kAllow).jeq_pid(kAllow, kRefuse);
  // Tightening its own sandbox (the helper forbids itself every exec).
  add(SYS_prctl)
      .load(low(0))
      .jeq(PR_SET_NO_NEW_PRIVS, kAllow)
      .jeq(PR_SET_SECCOMP, kNext, kRefuse)
      .load(low(1))
      .jeq(SECCOMP_MODE_FILTER, kAllow, kRefuse);
  // No program but its own: its one execve passes the very address the child
  // put its program's path at, a page mapped at a random place for that
  // exec alone and gone from every process once it has run; any other ends
  // the child.
  add(SYS_execve).load(high(0)).jeq_exec(true, kNext, kKill).load(low(0)).jeq_exec(false, kAllow, kKill);
  return blocks;
}

// The calls allowed as they are: what git 2.39, libgit2 1.5 and the C
// library's start-up make on the questions asked (found by tracing them over
// the probes' and the scan's tests and real homes), each reaching nothing
// beyond the child. Everything not named here or in narrowed() is refused
// with ENOSYS, as by a kernel without the call.
constexpr int kAllowed[] = {
    // Reading files and folders.
    SYS_read, SYS_access, SYS_faccessat, SYS_faccessat2, SYS_newfstatat, SYS_fstat, SYS_stat,
    SYS_lstat, SYS_statx, SYS_readlink, SYS_readlinkat, SYS_getdents64, SYS_getcwd, SYS_chdir,
    SYS_fchdir, SYS_statfs, SYS_fstatfs,
    // Its own memory.
    SYS_brk, SYS_mprotect, SYS_munmap, SYS_mremap,
    // Threads and their start.
    SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_set_tid_address, SYS_arch_prctl,
    SYS_sched_yield,
    // Signal dispositions and masks, and returning from a handler.
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack, SYS_restart_syscall,
    // Its end.
    SYS_exit, SYS_exit_group,
    // Who and where it is.
    SYS_getpid, SYS_gettid, SYS_getppid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid,
    SYS_getpgrp, SYS_uname, SYS_sysinfo, SYS_getrandom,
    // Time.
    SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_time, SYS_clock_nanosleep,
    SYS_nanosleep,
    // Pipes: git makes them for a process it would start (and the start ends
    // it); nothing is written into them.
    SYS_pipe2};

// Refused as "not permitted" rather than unknown, so that the programs take
// the way they take on a read-only file system or without a network.
constexpr int kRefused[] = {
    SYS_utimensat, SYS_unlink,   SYS_unlinkat, SYS_rename,   SYS_renameat, SYS_renameat2,
    SYS_mkdir,     SYS_mkdirat,  SYS_link,     SYS_linkat,   SYS_symlink,  SYS_symlinkat,
    SYS_chmod,     SYS_fchmod,   SYS_fchmodat, SYS_truncate, SYS_ftruncate, SYS_socket,
    SYS_socketpair};

struct Context {
  scmp_filter_ctx ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
};

struct Template {
  std::vector<sock_filter> code;
  std::size_t exec_high = 0;
  std::size_t exec_low = 0;
  std::vector<std::size_t> pid_slots;
};

// The checks before the narrowed calls: the architecture, and a call through
// the x32 interface (x86_64's token with the numbers' 0x40000000 bit set).
// Both end the child.
void head(std::vector<sock_filter>& code) {
  constexpr std::uint32_t kX32Bit = 0x40000000;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
}

Result<Template> make_template(Reader reader) {
#if !defined(__x86_64__) || defined(__ILP32__)
  // The numbers and the architecture checks above are x86_64's: elsewhere no
  // child is started rather than one with a filter that does not fit.
  (void)reader;
  return failed("made for x86_64 alone", -ENOSYS);
#else
  Template t;
  head(t.code);
  for (const Block& block : narrowed(reader)) {
    block.emit(t.code, t.pid_slots, t.exec_high, t.exec_low, EPERM);
  }
  // The rest by libseccomp: its own architecture check, then a tree of the
  // allowed numbers; whatever falls out of it is unknown.
  Context c;
  c.ctx = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (c.ctx == nullptr) return failed("seccomp_init", -ENOMEM);
  if (const int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc != 0) {
    return failed("the action for other architectures", rc);
  }
  (void)seccomp_attr_set(c.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);  // a tree where it can
  auto rule = [&c](std::uint32_t action, int nr) -> Status {
    const int rc = seccomp_rule_add(c.ctx, action, nr, 0);
    return rc == 0 ? Status::ok() : failed(fmt::format("rule for call {}", nr), rc);
  };
  for (const int nr : kAllowed)
    if (Status s = rule(SCMP_ACT_ALLOW, nr); !s.is_ok()) return s;
  for (const int nr : kRefused)
    if (Status s = rule(SCMP_ACT_ERRNO(EPERM), nr); !s.is_ok()) return s;
  // No process of its own, nor another program by a descriptor.
  for (const int nr : {SYS_fork, SYS_vfork, SYS_execveat})
    if (Status s = rule(SCMP_ACT_KILL_PROCESS, nr); !s.is_ok()) return s;

  fsx::UniqueFd memory(::memfd_create("qv-sandbox", MFD_CLOEXEC));
  if (!memory.valid()) return failed("memfd_create", -errno);
  if (const int rc = seccomp_export_bpf(c.ctx, memory.get()); rc != 0) return failed("export", rc);
  struct stat st;
  if (::fstat(memory.get(), &st) != 0) return failed("export", -errno);
  const auto bytes = static_cast<std::size_t>(st.st_size);
  if (bytes == 0 || bytes % sizeof(sock_filter) != 0) return failed("export", -EINVAL);
  const std::size_t at = t.code.size();
  t.code.resize(at + bytes / sizeof(sock_filter));
  if (t.code.size() > BPF_MAXINSNS) return failed("export", -E2BIG);
  if (::pread(memory.get(), t.code.data() + at, bytes, 0) != static_cast<ssize_t>(bytes)) {
    return failed("export", -EIO);
  }
  return t;
#endif
}

// Building a filter takes libseccomp some 0.6 ms, and every git a probe runs
// needs one: each kind is built once and copied per child. Only a build that
// worked is kept: one that failed for want of descriptors or memory is tried
// again at the next child.
const Template* template_for(Reader reader, Status& why) {
  static std::mutex mutex;
  static std::optional<Template> made[2];
  const auto index = static_cast<std::size_t>(reader);
  std::lock_guard lock(mutex);
  if (!made[index]) {
    Result<Template> built = make_template(reader);
    if (!built) {
      why = built.status();
      return nullptr;
    }
    made[index].emplace(std::move(*built));
  }
  return &*made[index];
}

// ---- Landlock ---------------------------------------------------------------

// Debian 12's kernel headers predate most of what is used here: the ABI's
// own numbers and structures.
constexpr long kSysLandlockCreateRuleset = 444;
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
constexpr std::uint64_t kFsAbi1 = (1ull << 13) - 1;  // execute ... make a symbolic link
constexpr std::uint64_t kRefer = 1ull << 13;         // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;      // ABI 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;      // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ull << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;

// Says once which layers are in force when Landlock is missing or lacks the
// scoping of signals and sockets, on a line of its own.
void say_layers(int abi, int err) {
  static std::once_flag said;
  std::call_once(said, [abi, err] {
    std::string text;
    if (abi == 0) {
      const Status why = Status::from_errno(err, "");
      text = fmt::format(
          "quorvane: the readers of repositories run in the seccomp sandbox alone: this kernel "
          "has no Landlock ({} (os error {}))",
          why.message(), err);
    } else {
      text = fmt::format(
          "quorvane: the readers of repositories run in the seccomp sandbox and Landlock ABI {} "
          "(signals and abstract sockets are scoped from ABI 6 on)",
          abi);
    }
    std::fprintf(stderr, "\n%s\n", text.c_str());
  });
}

Status add_path(int ruleset, const std::string& path, std::uint64_t access) {
  const fsx::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return failed(fmt::format("a Landlock rule for {}", path), -errno);
  PathBeneathAttr attr{access, fd.get()};
  if (::syscall(kSysLandlockAddRule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    return failed(fmt::format("a Landlock rule for {}", path), -errno);
  }
  return Status::ok();
}

// The interpreter a file names for the kernel: PT_INTERP of an ELF program,
// the first word after "#!" of a script. None when the file cannot be read or
// names none; "" for a static program.
std::optional<std::string> interpreter_of(const std::string& path) {
  const fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char start[256];  // the kernel's look at a script's first line is as long
  const ssize_t got = ::pread(fd.get(), start, sizeof start, 0);
  if (got < 4) return std::nullopt;
  const std::string_view head(start, static_cast<std::size_t>(got));
  if (head.starts_with("#!")) {
    std::size_t i = 2;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' &&
           head[end] != '\0') {
      ++end;
    }
    if (end == i || head[i] != '/') return std::nullopt;
    return std::string(head.substr(i, end - i));
  }
  if (!head.starts_with(ELFMAG) || static_cast<std::size_t>(got) < sizeof(Elf64_Ehdr)) {
    return std::nullopt;
  }
  // Both classes, read the same way.
  auto interp = [&](auto ehdr, auto phdr) -> std::optional<std::string> {
    std::memcpy(&ehdr, start, sizeof ehdr);
    if (ehdr.e_phentsize != sizeof phdr || ehdr.e_phnum > 256) return std::nullopt;
    for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
      const auto at = static_cast<off_t>(ehdr.e_phoff + i * sizeof phdr);
      if (::pread(fd.get(), &phdr, sizeof phdr, at) != static_cast<ssize_t>(sizeof phdr)) {
        return std::nullopt;
      }
      if (phdr.p_type != PT_INTERP) continue;
      if (phdr.p_filesz < 2 || phdr.p_filesz > 4096) return std::nullopt;
      std::string name(phdr.p_filesz, '\0');
      if (::pread(fd.get(), name.data(), name.size(), static_cast<off_t>(phdr.p_offset)) !=
          static_cast<ssize_t>(name.size())) {
        return std::nullopt;
      }
      name.resize(std::strlen(name.c_str()));
      if (name.empty() || name.front() != '/') return std::nullopt;
      return name;
    }
    return std::string();
  };
  if (start[EI_CLASS] == ELFCLASS64) return interp(Elf64_Ehdr{}, Elf64_Phdr{});
  if (start[EI_CLASS] == ELFCLASS32) return interp(Elf32_Ehdr{}, Elf32_Phdr{});
  return std::nullopt;
}

}  // namespace

Result<Filter> Filter::build(Reader reader) {
  Status why = Status::ok();
  const Template* t = template_for(reader, why);
  if (t == nullptr) return why;
  Filter filter;
  filter.code_ = t->code;
  filter.pid_slots_ = t->pid_slots;
  // Moving the Filter moves the vectors' storage with it: the pointers hold.
  filter.program_ = filter.code_.data();
  filter.size_ = filter.code_.size();
  filter.exec_high_ = filter.program_ + t->exec_high;
  filter.exec_low_ = filter.program_ + t->exec_low;
  filter.pids_ = filter.pid_slots_.data();
  filter.pid_count_ = filter.pid_slots_.size();
  return filter;
}

QV_CHILD_CODE int Filter::install_in_child(const void* exec_path, pid_t pid) noexcept {
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(exec_path));
  exec_high_->k = static_cast<std::uint32_t>(value >> 32);
  exec_low_->k = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < pid_count_; ++i) program_[pids_[i]].k = static_cast<std::uint32_t>(pid);
  sock_fprog program{static_cast<unsigned short>(size_), program_};
  const int rc = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
  const int err = rc == 0 ? 0 : errno;
  // The kernel has its copy; ours, in the starting process's memory, no
  // longer says where the path was.
  *static_cast<volatile std::uint32_t*>(&exec_high_->k) = 0;
  *static_cast<volatile std::uint32_t*>(&exec_low_->k) = 0;
  return err;
}

int landlock_abi() {
  static const int abi = [] {
    const long got = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    return got > 0 ? static_cast<int>(got) : 0;
  }();
  return abi;
}

std::optional<std::vector<std::string>> interpreters_of(const std::string& program) {
  std::vector<std::string> chain;
  std::string current = program;
  // The kernel follows a script's interpreter that is a script itself a few
  // levels deep (binfmt_script), then an ELF interpreter.
  for (int depth = 0; depth < 6; ++depth) {
    auto next = interpreter_of(current);
    if (!next) return std::nullopt;
    if (next->empty()) return chain;
    chain.push_back(*next);
    current = *next;
  }
  return std::nullopt;
}

Result<Ruleset> Ruleset::for_program(const std::string& program, Reader reader) {
  const int abi = landlock_abi();
  if (abi == 0) {
    const long got = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
    say_layers(0, got < 0 ? errno : ENOSYS);
    return Ruleset();
  }
  if (abi < 6) say_layers(abi, 0);
  RulesetAttr attr{};
  attr.handled_access_fs = kFsAbi1 | (abi >= 2 ? kRefer : 0) | (abi >= 3 ? kTruncate : 0) |
                           (abi >= 5 ? kIoctlDev : 0);
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  Ruleset ruleset;
  ruleset.fd_.reset(static_cast<int>(::syscall(kSysLandlockCreateRuleset, &attr, size, 0)));
  if (!ruleset.fd_.valid()) return failed("the Landlock ruleset", -errno);
  if (Status s = add_path(ruleset.fd(), "/", kReadFile | kReadDir); !s.is_ok()) return s;
  if (Status s = add_path(ruleset.fd(), program, kExecute | kReadFile); !s.is_ok()) return s;
  const auto interpreters = interpreters_of(program);
  if (!interpreters) return failed(fmt::format("the interpreter of {}", program), -ENOEXEC);
  for (const std::string& interpreter : *interpreters) {
    if (Status s = add_path(ruleset.fd(), interpreter, kExecute | kReadFile); !s.is_ok()) return s;
  }
  if (reader == Reader::Git) {
    if (Status s = add_path(ruleset.fd(), "/dev/null", kReadFile | kWriteFile); !s.is_ok()) {
      return s;
    }
  }
  return ruleset;
}

QV_CHILD_CODE int restrict_in_child(int ruleset_fd) noexcept {
  return ::syscall(kSysLandlockRestrictSelf, ruleset_fd, 0) == 0 ? 0 : errno;
}

}  // namespace qv::sandbox
