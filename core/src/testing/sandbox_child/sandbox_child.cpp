// sandbox_child: tries one thing the sandbox must allow or refuse, named by
// its first argument, and prints "ok" or the error number's name. A try that
// the sandbox answers by ending the process prints nothing after "trying".
// Built without sanitizers, like every program the sandbox runs for real.
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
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
#include <string>

namespace {

int say(long rc) {
  if (rc >= 0) {
    std::printf("ok\n");
  } else {
    const char* name = strerrorname_np(errno);
    std::printf("%s\n", name != nullptr ? name : "?");
  }
  std::fflush(stdout);
  return 0;
}

void* thread_main(void*) {
  std::printf("thread ran\n");
  return nullptr;
}

int child_stack_main(void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string op = argv[1];
  const char* a = argc > 2 ? argv[2] : "";
  const char* b = argc > 3 ? argv[3] : "";
  std::printf("trying %s\n", op.c_str());
  std::fflush(stdout);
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
  if (op == "io_uring") return say(::syscall(SYS_io_uring_setup, 1, nullptr));
  if (op == "raise-limit") {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    return say(::setrlimit(RLIMIT_NOFILE, &limit));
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
  return 2;
}
