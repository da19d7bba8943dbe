// Reading other processes' files under /proc from a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace qv::testing {

// The file whole, or what could be read of it ("" when none). Its process may
// end while it is read, which fails the read with ESRCH; a file stream throws
// then (libstdc++'s filebuf does, whatever the stream's exception mask), so a
// test that looks through /proc while processes come and go reads this way.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace qv::testing
