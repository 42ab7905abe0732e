// Helpers for the host store tests: environment changes undone after each test, and small
// host records.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "support/scoped_env.h"

namespace pelk::test {

class ScopedEnvVar {
 public:
  // `value` null unsets the variable.
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put_env(name, value);
  }
  ScopedEnvVar(const char* name, const std::string& value) : ScopedEnvVar(name, value.c_str()) {}
  ~ScopedEnvVar() {
    put_env(name_.c_str(), old_ ? old_->c_str() : nullptr);
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : var_("TZ", tz) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  ScopedEnvVar var_;
};

// A saved-looking host with the given alias, group, tags and jump.
inline Host make_host(std::string alias, std::optional<std::string> group = {}, std::vector<std::string> tags = {},
                      std::optional<std::string> jump = {}) {
  Host h;
  h.alias = std::move(alias);
  h.host = "10.0.0.1";
  h.user = "root";
  h.group = std::move(group);
  h.tags = std::move(tags);
  h.jump = std::move(jump);
  return h;
}

// Stands in for the unsaved-host lookup: builds a host only for targets with a user.
inline Result<std::optional<Host>> adhoc_host(std::string_view name) {
  if (name.find('@') == std::string_view::npos) return std::optional<Host>();
  Host h = make_host(std::string(name));
  h.unsaved = true;
  return std::optional<Host>(std::move(h));
}

inline std::vector<std::string> aliases(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.alias);
  return out;
}

}  // namespace pelk::test
