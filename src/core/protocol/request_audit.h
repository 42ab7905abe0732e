// What the audit trail names of one request: each params record gives its own (`audit_fields()`,
// next to the record in request_params.h), so a record without them does not build.
#pragma once

#include <optional>
#include <string>

namespace pelk {

// The host, target and command a request names, as its params give them. `command` is raw: the
// engine masks, redacts and cuts it before it is kept (engine/audit_fields.h).
struct AuditFields {
  std::optional<std::string> host;
  std::optional<std::string> target;
  std::optional<std::string> command;
  // Follows `command` in the record, masked and redacted but never cut with it: a session send's
  // keys and Enter, which a long text must not push out of the line.
  std::optional<std::string> command_marks;
};

// A session send's marks after its text: " [keys:{}]" with the keys as given, then " [enter]"; none
// without either.
std::optional<std::string> session_input_marks(const std::optional<std::string>& keys, bool enter);

}  // namespace pelk
