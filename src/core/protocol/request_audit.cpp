// The audit fields of the records whose text is more than a member: the sudo mark of a command,
// the description of typed input, the route of a copy.
#include "core/protocol/request_audit.h"

#include <fmt/format.h>

#include "core/protocol/request_params.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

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

}  // namespace

AuditFields ExecParams::audit_fields() const { return {.host = host, .command = with_sudo_mark(sudo, command)}; }

namespace req {

AuditFields ExecStart::audit_fields() const {
  return {.host = params.host, .target = id, .command = with_sudo_mark(params.sudo, params.command)};
}

// What the trail says when the session never judged the input (no such session, a send refused
// before it held the turn, a request a forced stop cut off): the engine cannot tell whether a
// password prompt was up, so the typed text itself is never recorded here, only its size. The
// session's own account of the input replaces this once the send judged it (RequestScope::audit_input).
AuditFields SessionSend::audit_fields() const {
  std::string echo;
  if (text) echo = fmt::format("[{}: {} chars]", paste ? "paste" : "text", count_chars(*text));
  return {.target = id, .command = std::move(echo), .command_marks = session_input_marks(keys, enter)};
}

AuditFields Copy::audit_fields() const { return {.host = copy_host(*this), .target = copy_route(*this)}; }

}  // namespace req

std::optional<std::string> session_input_marks(const std::optional<std::string>& keys, bool enter) {
  if (!keys && !enter) return std::nullopt;
  std::string marks;
  if (keys) marks = fmt::format(" [keys:{}]", *keys);
  if (enter) marks += " [enter]";
  return marks;
}

}  // namespace pelk
