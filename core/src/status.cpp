/*
 * Turns a failed system call's errno into a Status that callers can branch on.
 */
#include "status.h"

#include <cstring>

namespace qv {

Status Status::from_errno(int sys_errno, const std::string& context) {
  const Code code = (sys_errno == EPERM || sys_errno == EACCES) ? Code::Denied
                    : sys_errno == ENOENT                        ? Code::NotFound
                                                                 : Code::Other;
  // With context "/a", ENOENT reads "/a: No such file or directory"; an empty context adds no
  // colon.
  std::string text = context.empty() ? std::string() : context + ": ";
  // Copied at once, since a later strerror call may overwrite its buffer.
  text += std::strerror(sys_errno);
  return Status(code, std::move(text), sys_errno);
}

}  // namespace qv
