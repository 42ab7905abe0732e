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
};

}  // namespace pelk
