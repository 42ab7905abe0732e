// Sets (or unsets, with a null value) one environment variable for the life of the object.
// Each test case runs in its own process, so tests may change their environment freely.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pelk::test {

// Sets `name` to `value`, or unsets it when `value` is null.
inline void put_env(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable there; Windows has no set-but-empty variable.
  ::_putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

// The variable's value when it is set, else `fallback`: a fixture's default that gives way to a
// value the test set first.
inline std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put_env(name, value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { put_env(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pelk::test
