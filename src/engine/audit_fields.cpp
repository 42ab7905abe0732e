#include "engine/audit_fields.h"

#include <type_traits>

#include <fmt/format.h>

#include "core/text/redact.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

std::string with_sudo_mark(bool sudo, const std::string& command) { return sudo ? "[sudo] " + command : command; }

std::string endpoint_text(const Endpoint& e) { return e.host ? fmt::format("{}:{}", *e.host, e.path) : e.path; }

std::string copy_route(const req::Copy& copy) {
  std::string sources;
  for (const auto& src : copy.srcs) {
    if (!sources.empty()) sources += ' ';
    sources += endpoint_text(src);
  }
  return fmt::format("{} -> {}", sources, endpoint_text(copy.dst));
}

std::optional<std::string> copy_host(const req::Copy& copy) {
  for (const auto& src : copy.srcs) {
    if (src.host) return src.host;
  }
  return copy.dst.host;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) utf8::next(text, pos);
  return n;
}

// Without the session's own echo the engine cannot tell whether a password prompt is up, so the
// typed text itself is never recorded here, only its size.
std::string send_echo(const req::SessionSend& send) {
  std::string echo;
  if (send.text) echo = fmt::format("[{}: {} chars]", send.paste ? "paste" : "text", count_chars(*send.text));
  if (send.keys) echo += fmt::format(" [keys:{}]", *send.keys);
  if (send.enter) echo += " [enter]";
  return echo;
}

}  // namespace

AuditFields audit_fields(const Request& request) {
  return std::visit(
      [](const auto& p) -> AuditFields {
        using T = std::decay_t<decltype(p)>;
        AuditFields f;
        if constexpr (std::is_same_v<T, ExecParams>) {
          f.host = p.host;
          f.command = with_sudo_mark(p.sudo, p.command);
        } else if constexpr (std::is_same_v<T, req::ExecStart>) {
          f.host = p.params.host;
          f.target = p.id;
          f.command = with_sudo_mark(p.params.sudo, p.params.command);
        } else if constexpr (std::is_same_v<T, JobStartParams>) {
          f.host = p.host;
          f.command = p.command;
        } else if constexpr (std::is_same_v<T, req::SessionRun>) {
          f.target = p.id;
          f.command = p.command;
        } else if constexpr (std::is_same_v<T, req::SessionSend>) {
          f.target = p.id;
          f.command = send_echo(p);
        } else if constexpr (is_one_of<T, req::OperationStatus, req::OperationWait, req::OperationRead,
                                       req::OperationCancel, req::JobStatus, req::JobLogs, req::JobWait, req::JobKill,
                                       req::JobRm>) {
          f.target = p.id;
        } else if constexpr (std::is_same_v<T, req::JobPrune>) {
          f.host = p.host;
        } else if constexpr (is_one_of<T, req::FileRead, req::FileWrite, req::FileEdit>) {
          f.host = p.host;
          f.target = p.path;
        } else if constexpr (std::is_same_v<T, req::Copy>) {
          f.host = copy_host(p);
          f.target = copy_route(p);
        } else if constexpr (is_one_of<T, req::HostTest, req::HostTrust, req::KeyDeploy, OpenParams, req::FileLs,
                                       req::FileStat, req::Status, req::Perf, req::Diag, req::Logs, req::ForwardAdd>) {
          f.host = p.host;
        }
        return f;
      },
      request.body);
}

namespace {

// A masked text redacted in full, then cut.
std::string redacted_and_cut(const std::string& masked) {
  std::string safe = redact_secrets(masked);
  if (safe.size() <= kAuditCommandMaxBytes) return safe;
  safe.resize(utf8::floor_boundary(safe, kAuditCommandMaxBytes));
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
}

void fill_audit_fields(AuditRecord& record, AuditFields fields, const SecretMask& mask) {
  if (fields.host) record.host = std::move(fields.host);
  if (fields.target) record.target = std::move(fields.target);
  if (fields.command) record.command = redacted_and_cut(mask.apply(*fields.command));
}

}  // namespace pelk
