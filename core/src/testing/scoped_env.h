// Sets (or unsets) one environment variable for the life of a scope and puts
// the old value back afterwards. Tests only; one thread at a time, and no
// other thread may read the environment meanwhile.
#pragma once

#include <optional>
#include <string>

namespace qv::testing {

class ScopedEnv final {
 public:
  // `value` none unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace qv::testing
