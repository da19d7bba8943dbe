// Error values shared by every module of the core.
//
// An operation that can fail returns a Status or a Result<T>. A Status holds a
// small code that callers branch on and a message a person can read; context is
// added where the failure happened. Exceptions stay at the edges we don't own.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace qv {

enum class Code {
  Ok = 0,
  Denied,        // the system refused access (EPERM, EACCES)
  NotFound,      // nothing at that path / no such record
  Invalid,       // input that breaks a rule (bad text, bad argument)
  Corrupt,       // stored data that cannot be read back
  Busy,          // in use by someone else
  OtherVersion,  // stored data laid out by another version of Quorvane
  Other,         // any other failure; errno says more when set
};

// Safe to copy between threads; holds no references.
class [[nodiscard]] Status final {
 public:
  Status() = default;
  Status(Code code, std::string message, int sys_errno = 0)
      : code_(code), errno_(sys_errno), message_(std::move(message)) {}

  static Status ok() { return {}; }
  // Turns an errno into a code once, here: EPERM/EACCES are refusals, the rest is Other.
  static Status from_errno(int sys_errno, const std::string& context);

  bool is_ok() const { return code_ == Code::Ok; }
  explicit operator bool() const { return is_ok(); }
  Code code() const { return code_; }
  int sys_errno() const { return errno_; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::Ok;
  int errno_ = 0;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {}  // NOLINT: implicit by design

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires: !has_value().
  const Status& status() const { return std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace qv
