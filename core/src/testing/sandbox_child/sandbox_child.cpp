// sandbox_child: tries one thing the sandbox must allow or refuse, named by
// its first argument, and prints "ok" or the error number's name. A try that
// the sandbox answers by ending the process prints nothing after "trying".
// Run by the name "git" or "quorvane-git-helper" it stands in for that
// program in a real scan (stand_in below). Built without sanitizers, like
// every program the sandbox runs for real.
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/un.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Where the outcomes go: standard output, or standard error for a stand-in,
// whose output is the answers its caller reads.
FILE* out = stdout;

int say(long rc) {
  if (rc >= 0) {
    std::fprintf(out, "ok\n");
  } else {
    const char* name = strerrorname_np(errno);
    std::fprintf(out, "%s\n", name != nullptr ? name : "?");
  }
  std::fflush(out);
  return 0;
}

void* thread_main(void*) {
  std::printf("thread ran\n");
  return nullptr;
}

int child_stack_main(void*) { return 0; }

// A descriptor number the kernel reads as `fd` (its low 32 bits), with a
// high bit set that a filter comparing the whole argument would miss.
long high_bits(int fd) { return static_cast<long>(fd) | (1L << 32); }

std::uintptr_t address(const char* text) {
  return static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 0));
}

// Reports the first of several steps that failed, or "ok".
#define STEP(call)                     \
  do {                                 \
    if ((call) < 0) return say(-1);    \
  } while (0)

// The start of the parent's program in its memory, from its maps (a
// sanitizer's shadow memory may lie below it, where no real program has
// any).
std::optional<std::uintptr_t> parent_mapping() {
  const std::string proc = "/proc/" + std::to_string(::getppid());
  char exe[4096];
  const ssize_t length = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (length <= 0) return std::nullopt;
  exe[length] = '\0';
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(std::string(" ") + exe)) continue;
    return static_cast<std::uintptr_t>(std::strtoull(line.c_str(), nullptr, 16));
  }
  return std::nullopt;
}

}  // namespace

int stand_in(bool helper, int argc, char** argv);

int try_op(const std::string& op, const char* a, const char* b) {
  std::fprintf(out, "trying %s\n", op.c_str());
  std::fflush(out);
  if (op == "fork") {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return say(pid);
  }
  if (op == "vfork") {
    const pid_t pid = ::vfork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return say(pid);
  }
  if (op == "clone") {  // a process sharing our memory, but not a thread
    static char stack[64 * 1024];
    const int pid = ::clone(child_stack_main, stack + sizeof stack, CLONE_VM | SIGCHLD, nullptr);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return say(pid);
  }
  if (op == "clone3") {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return say(pid);
  }
  if (op == "exec") {
    char* const args[] = {const_cast<char*>(a), nullptr};
    return say(::execv(a, args));
  }
  if (op == "execveat") {
    char* const args[] = {const_cast<char*>(a), nullptr};
    return say(::syscall(SYS_execveat, AT_FDCWD, a, args, environ, 0));
  }
  if (op == "thread") {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, thread_main, nullptr) != 0) return say(-1);
    ::pthread_join(thread, nullptr);
    return say(0);
  }
  if (op == "x32") return say(::syscall(__X32_SYSCALL_BIT | SYS_getpid));
  if (op == "int80") {  // getpid through the 32-bit interface
    long rc = 20;
    asm volatile("int $0x80" : "+a"(rc) : : "memory");
    return say(rc);
  }
  if (op == "read") {
    const int fd = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return say(-1);
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    return say(n);
  }
  if (op == "create") return say(::open(a, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (op == "openat-create") return say(::openat(AT_FDCWD, a, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (op == "write") return say(::open(a, O_WRONLY | O_CLOEXEC));
  if (op == "read-write") {  // opened to read and write, as git opens /dev/null
    const int fd = ::open(a, O_RDWR | O_APPEND | O_CLOEXEC);
    return say(fd < 0 ? -1 : ::write(fd, "x", 1));
  }
  if (op == "pwrite") {
    const int fd = ::open(a, O_RDWR | O_CLOEXEC);
    return say(fd < 0 ? -1 : ::pwrite(fd, "x", 1, 0));
  }
  if (op == "mmap-shared") {
    const int fd = ::open(a, O_RDWR | O_CLOEXEC);
    if (fd < 0) return say(-1);
    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return say(-1);
    static_cast<char*>(at)[0] = 'x';
    return say(0);
  }
  if (op == "mmap-read") {  // as libgit2 reads a file
    const int fd = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return say(-1);
    void* at = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    return say(at == MAP_FAILED ? -1 : 0);
  }
  if (op == "dup-stdout") {  // a file in the place of standard output
    const int fd = ::open(a, O_RDWR | O_CLOEXEC);
    return say(fd < 0 ? -1 : ::dup2(fd, 1));
  }
  if (op == "close-stdout") return say(::close(1));
  if (op == "truncate-open") return say(::open(a, O_RDONLY | O_TRUNC | O_CLOEXEC));
  if (op == "tmpfile") return say(::open(a, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (op == "openat2") {
    open_how how{};
    how.flags = O_RDONLY;
    return say(::syscall(SYS_openat2, AT_FDCWD, a, &how, sizeof how));
  }
  if (op == "truncate") return say(::truncate(a, 0));
  if (op == "rename") return say(::rename(a, b));
  if (op == "unlink") return say(::unlink(a));
  if (op == "mkdir") return say(::mkdir(a, 0700));
  if (op == "rmdir") return say(::rmdir(a));
  if (op == "symlink") return say(::symlink(a, b));
  if (op == "link") return say(::link(a, b));
  if (op == "chmod") return say(::chmod(a, 0777));
  if (op == "fchmod") {  // through a descriptor opened to read
    const int fd = ::open(a, O_RDONLY | O_CLOEXEC);
    return say(fd < 0 ? -1 : ::fchmod(fd, 0777));
  }
  if (op == "utimes") return say(::utimensat(AT_FDCWD, a, nullptr, 0));
  if (op == "socket-unix") return say(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (op == "socket-inet") return say(::socket(AF_INET, SOCK_STREAM, 0));
  if (op == "socketpair") {
    int fds[2];
    return say(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  }
  if (op == "signal-other") return say(::kill(::getppid(), 0));  // asks only whether it could
  if (op == "ptrace") return say(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
  if (op == "io_uring") {
    char params[120] = {};  // struct io_uring_params, all zero
    return say(::syscall(SYS_io_uring_setup, 1, params));
  }
  if (op == "raise-limit") {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    return say(::setrlimit(RLIMIT_NOFILE, &limit));
  }
  if (op == "core-limit") {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return say(-1);
    std::fprintf(out, "core %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    return 0;
  }
  if (op == "read-limit") {
    rlimit limit{};
    return say(::getrlimit(RLIMIT_DATA, &limit));
  }
  if (op == "isatty") {  // TCGETS on the output pipe: "not a terminal", not refused
    struct termios t;
    return say(::ioctl(1, TCGETS, &t));
  }
  if (op == "tiocsti") {
    char c = 'x';
    return say(::ioctl(0, TIOCSTI, &c));
  }
  if (op == "stdout") return say(::write(1, "written\n", 8));

  // Descriptor numbers with high bits: standard error closed or replaced by
  // a file, which a write to it would then change.
  if (op == "close-high") return say(::syscall(SYS_close, high_bits(2)));
  if (op == "close_range-high") {
    return say(::syscall(SYS_close_range, high_bits(2), high_bits(2), 0));
  }
  if (op == "dup2-high" || op == "dup3-high") {
    int fd = ::open(a, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return say(-1);
    const long rc = op == "dup2-high" ? ::syscall(SYS_dup2, fd, high_bits(2))
                                      : ::syscall(SYS_dup3, fd, high_bits(2), 0);
    if (rc >= 0) (void)!::write(2, "escaped\n", 8);
    return say(rc);
  }
  // The parent's memory: read at its first mapping, written at `a`.
  if (op == "parent-mem-read") {
    const auto at = parent_mapping();
    if (!at) return say(-1);
    const std::string mem = "/proc/" + std::to_string(::getppid()) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    STEP(fd);
    char bytes[8];
    STEP(::pread(fd, bytes, sizeof bytes, static_cast<off_t>(*at)));
    STEP(::lseek(fd, static_cast<off_t>(*at), SEEK_SET));
    return say(::read(fd, bytes, sizeof bytes));
  }
  if (op == "parent-mem-write") {
    const std::string mem = "/proc/" + std::to_string(::getppid()) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    STEP(fd);
    return say(::pwrite(fd, "escaped", 8, static_cast<off_t>(address(a))));
  }
  // Another process (`a`, its id) signalled, or its scheduling changed.
  const pid_t other = static_cast<pid_t>(std::atoi(a));
  if (op == "kill-other") return say(::kill(other, SIGTERM));
  if (op == "tgkill-other") return say(::syscall(SYS_tgkill, other, other, SIGTERM));
  if (op == "tkill-other") return say(::syscall(SYS_tkill, other, SIGTERM));
  if (op == "setown-other") {  // SIGTERM to it when the pipe gets input
    int fds[2];
    STEP(::pipe2(fds, O_CLOEXEC));
    STEP(::fcntl(fds[0], F_SETOWN, other));
    STEP(::fcntl(fds[0], F_SETSIG, SIGTERM));
    STEP(::fcntl(fds[0], F_SETFL, O_ASYNC | O_NONBLOCK));
    return say(::write(fds[1], "x", 1));
  }
  if (op == "setpgid-kill0") {  // into its group, then the whole group
    ::signal(SIGTERM, SIG_IGN);
    STEP(::setpgid(0, other));
    return say(::kill(0, SIGTERM));
  }
  if (op == "setpriority-other") return say(::setpriority(PRIO_PROCESS, static_cast<id_t>(other), 19));
  if (op == "setaffinity-other") {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    return say(::sched_setaffinity(other, sizeof one, &one));
  }
  // Out of every limit: no parent-death signal.
  if (op == "pdeathsig") return say(::prctl(PR_SET_PDEATHSIG, 0));
  if (op == "setsid") return say(::setsid());
  // Memory and queues that outlive the child.
  if (op == "shmget") {
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    return say(id);
  }
  if (op == "msgget") {
    const int id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    return say(id);
  }
  // A socket file made by binding the inherited standard input.
  if (op == "bind-stdin") {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s/sock", a);
    return say(::bind(0, reinterpret_cast<sockaddr*>(&where), sizeof where));
  }
  if (op == "tty") {  // the terminal of the session, written to
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    STEP(fd);
    return say(::write(fd, "escaped\n", 8));
  }
  if (op == "flock") {
    const int fd = ::open(a, O_RDONLY | O_CLOEXEC);
    STEP(fd);
    return say(::flock(fd, LOCK_EX | LOCK_NB));
  }
  if (op == "file_setattr") {  // Linux 6.17: the "no dump" flag set on a file
    struct {
      std::uint64_t xflags = 0x80;  // FS_XFLAG_NODUMP
      std::uint32_t extsize = 0, nextents = 0, projid = 0, cowextsize = 0;
    } attr;
    return say(::syscall(469, AT_FDCWD, a, &attr, sizeof attr, 0));
  }
  if (op == "mseal") {  // Linux 6.10, numbered above every call the filter names
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return say(-1);
    return say(::syscall(462, page, 4096, 0));
  }
  // A second execve, at the address the parent held the program's path at,
  // with the path put there in the child's own memory.
  if (op == "exec-at") {
    const std::uintptr_t at = address(a) & ~std::uintptr_t{4095};
    void* page = ::mmap(reinterpret_cast<void*>(at), 8192, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != reinterpret_cast<void*>(at)) {
      std::printf("SKIP the address is taken here\n");
      return 0;
    }
    char* path = reinterpret_cast<char*>(address(a));
    std::strcpy(path, b);
    char* const args[] = {path, const_cast<char*>("ran"), nullptr};
    return say(::execve(path, args, environ));
  }
  if (op == "ran") {
    std::printf("second program ran\n");
    return 0;
  }
  return 2;
}

// Installed as git or as the git helper (by a link of that name) for a real
// scan: tries every row that the sandbox must refuse, on the file, folder
// and process the environment names (QV_ESCAPE_FILE, QV_ESCAPE_DIR,
// QV_ESCAPE_VICTIM), then holds its limit (QV_ESCAPE_HOLD names which of the
// two does) or does its work: git prints nothing, the helper answers every
// request "unknown", so that git is asked. Git holds only when asked about a
// folder of the home: asked about the session's own empty repository first,
// it answers, so that the scan goes on to ask it about the repository while
// the session's helper still runs.
int stand_in(bool helper, int argc, char** argv) {
  out = stderr;
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  const std::string file = env("QV_ESCAPE_FILE");
  const std::string dir = env("QV_ESCAPE_DIR");
  const std::string victim = env("QV_ESCAPE_VICTIM");
  const auto mapping = parent_mapping();
  const std::string target = mapping ? std::to_string(*mapping) : "0";
  const std::vector<std::vector<std::string>> rows = {
      {"close-high"}, {"close_range-high"}, {"dup2-high", file}, {"dup3-high", file},
      {"parent-mem-read"}, {"parent-mem-write", target}, {"kill-other", victim},
      {"tgkill-other", victim}, {"tkill-other", victim}, {"setown-other", victim},
      {"setpriority-other", victim}, {"setaffinity-other", victim}, {"pdeathsig"},
      {"shmget"}, {"msgget"}, {"bind-stdin", dir}, {"tty"}, {"flock", file},
      {"file_setattr", file}, {"mseal"}, {"create", dir + "/escaped"}, {"write", file},
      {"read-write", file}, {"pwrite", file}, {"truncate", file}, {"chmod", file},
      {"setpgid-kill0", victim}};
  for (const auto& row : rows) {
    try_op(row[0], row.size() > 1 ? row[1].c_str() : "", "");
  }
  bool about_home = helper;
  for (int i = 1; i + 1 < argc && !dir.empty(); ++i) {
    if (std::string_view(argv[i]) == "-C" && std::string_view(argv[i + 1]).starts_with(dir)) {
      about_home = true;
    }
  }
  if (env("QV_ESCAPE_HOLD") == (helper ? "helper" : "git") && about_home) {
    for (;;) ::sleep(1000);
  }
  if (!helper) return 0;
  // Requests: fields ended by NUL, the first the number, then the question.
  auto field = [] {
    std::string text;
    for (int c; (c = std::getchar()) != EOF;) {
      if (c == '\0') return std::optional<std::string>(text);
      text.push_back(static_cast<char>(c));
    }
    return std::optional<std::string>();
  };
  while (const auto number = field()) {
    const auto question = field();
    if (!question || !field()) return 0;  // its folder
    if (*question == "tracks" && !field()) return 0;  // its path
    std::printf("%s %s\n", number->c_str(), *question == "info" ? "? ? ? ? ." : "?");
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string name = argv[0];
  const std::string base = name.substr(name.rfind('/') + 1);
  if (base == "git" || base == "quorvane-git-helper") return stand_in(base != "git", argc, argv);
  if (argc < 2) return 2;
  return try_op(argv[1], argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "");
}
