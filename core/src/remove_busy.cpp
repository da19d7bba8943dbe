#include "remove.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fsx.h"
#include "probe.h"
#include "remove_internal.h"

namespace qv::remove {
namespace {

using fsx::UniqueFd;
using internal::list_fd;
using internal::Listed;

bool any_line_contains(std::string_view text, std::string_view pattern) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (text.substr(i, j - i).find(pattern) != std::string_view::npos) return true;
    i = j + 1;
  }
  return false;
}

// The command lines of the running processes from /proc, one per line, their
// arguments joined by blanks as ps shows them. Kernel threads have none.
std::string proc_command_lines(const std::string& proc) {
  std::string out;
  UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  std::vector<Listed> entries;
  if (list_fd(dir.get(), entries) != 0) return out;
  for (const auto& e : entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd f(::openat(dir.get(), (e.name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) continue;
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (line.empty()) continue;
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

bool busy(std::string_view pattern, const Options& options) {
  const auto& p = options.programs;
  std::optional<std::string> lines;
  if (!p.ps.empty()) {
    lines = probe::run(probe::tools_from_env(), p.ps, {"-axo", "args="}, std::nullopt, p.ps_limit);
  }
  if ((!lines || lines->empty()) && !p.proc.empty()) lines = proc_command_lines(p.proc);
  if (!lines || lines->empty()) return false;
  return any_line_contains(*lines, pattern);
}

}  // namespace qv::remove
