// What the audit trail says about one request: the host, target and command each method names,
// and the one way a recorded text is made safe to keep (known secret values masked, secrets in
// free text redacted, then cut to 500 bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/audit_log.h"
#include "core/protocol/request.h"
#include "core/text/secret_mask.h"

namespace pelk {

inline constexpr std::size_t kAuditCommandMaxBytes = 500;

// The per-method members as the request's params record gives them (its `audit_fields()`), taken
// before the request is dispatched (the handlers may consume the parameters). `command` is raw: see
// audit_command_text.
AuditFields audit_fields(const Request& request);

// `text` with each known value longer than 2 bytes masked, then redacted in full, then cut to at
// most 500 bytes on a character boundary followed by "…" when anything was cut.
std::string audit_command_text(std::string_view text, const std::vector<std::string>& known_values = {});

// Sets the record's host, target and command from `fields` (command through
// audit_command_text, then its marks masked and redacted, never cut); members the fields leave
// empty are not touched.
void fill_audit_fields(AuditRecord& record, AuditFields fields, const std::vector<std::string>& known_values = {});
// The same with the request's mask in place of a list of values.
void fill_audit_fields(AuditRecord& record, AuditFields fields, const SecretMask& mask);

}  // namespace pelk
