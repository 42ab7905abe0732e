/*
 * Collects what a request contributes to its audit record and cleans the command text before it is
 * stored. Both fill_audit_fields overloads take the same path and differ only in what masks the
 * known values: a list or a SecretMask.
 */
#include "engine/audit_fields.h"

#include <variant>

#include "core/text/redact.h"
#include "core/text/utf8.h"

namespace pelk {

AuditFields audit_fields(const Request& request) {
  return std::visit([](const auto& params) { return params.audit_fields(); }, request.body);
}

namespace {

// A masked text redacted in full, then cut.
std::string redacted_and_cut(const std::string& masked) {
  // Redaction has to see the whole text: a secret cut in half first might no longer be recognised.
  std::string safe = redact_secrets(masked);
  if (safe.size() <= kAuditCommandMaxBytes) return safe;
  safe.resize(utf8::floor_boundary(safe, kAuditCommandMaxBytes));
  // Added after the cut, so the stored text can exceed the limit by the three bytes of this
  // character.
  safe += "…";
  return safe;
}

}  // namespace

std::string audit_command_text(std::string_view text, const std::vector<std::string>& known_values) {
  return redacted_and_cut(mask_known_values(text, known_values));
}

void fill_audit_fields(AuditRecord& record, AuditFields fields, const std::vector<std::string>& known_values) {
  if (fields.host) record.host = std::move(fields.host);
  if (fields.target) record.target = std::move(fields.target);
  if (fields.command) record.command = audit_command_text(*fields.command, known_values);
  if (fields.command_marks) {
    const std::string marks = redact_secrets(mask_known_values(*fields.command_marks, known_values));
    // Joined after the command was cut, so marks survive a long command; without a command they
    // stand alone.
    record.command = record.command.value_or("") + marks;
  }
}

void fill_audit_fields(AuditRecord& record, AuditFields fields, const SecretMask& mask) {
  if (fields.host) record.host = std::move(fields.host);
  if (fields.target) record.target = std::move(fields.target);
  if (fields.command) record.command = redacted_and_cut(mask.apply(*fields.command));
  if (fields.command_marks) {
    record.command = record.command.value_or("") + redact_secrets(mask.apply(*fields.command_marks));
  }
}

}  // namespace pelk
