/*
 * Maps failures of a connect attempt to an Error with a code, a message and usually a hint. Both
 * the libssh and the TCP side work in two steps: a classifier reduces the text or error code to a
 * small kind, and a builder turns that kind into the Error, with an overload that joins the two.
 * classify_connect_failure then takes a finished Error, lets a refused host key replace it, and
 * otherwise adds the target and picks the hint. Nothing here keeps state, but the text matching
 * depends on libssh's exact wording.
 */
#include "engine/ssh/ssh_error.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/text/ascii_case.h"

namespace pelk {
namespace {

// A server that drops the connection gives no reason, so this hint lists the likely causes. It
// goes with the Disconnected kind only.
constexpr std::string_view kHandshakeClosedHint =
    "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare with `ssh -v`";
constexpr std::string_view kRevokedHint = "the key was explicitly revoked; do not connect, tell the user";
// The last resort of classify_connect_failure, used only when no earlier step has set a hint.
constexpr std::string_view kDefaultHint =
    "check host/port with `pelk host show <alias>`; the host may be down or unreachable";

// Texts that show the two sides found no algorithm in common. The last is libssh's own
// wording ("kex error : no match for method ...").
constexpr std::array<std::string_view, 5> kNoCommonAlgorithm{
    "no common", "nocommonalgo", "unknown algorithm", "unknownalgo", "no match for method"};

// Plain case-sensitive substring search. A caller that wants to ignore case must lower the text
// first and keep its needles in lower case, as kNoCommonAlgorithm does.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return text.find(n) != std::string_view::npos; });
}

// Shared by the changed and the unknown key, which the user can settle by trusting the presented
// fingerprint. A revoked key gets kRevokedHint instead, which offers no such way on.
std::string never_bypass_hint(const Host& host) {
  return fmt::format(
      "never bypass; ask the user to verify the presented fingerprint with the server's owner, then "
      "`pelk host trust {} --fingerprint FP` (the user confirms in a dialog)",
      host.alias);
}

}  // namespace

SshErrorKind ssh_error_kind(std::string_view libssh_text) {
  // libssh's words when the server closed or reset the connection without a disconnect message.
  constexpr std::array<std::string_view, 3> kClosed{"Socket error: disconnected", "Socket error: Connection reset by peer",
                                                    "Connection correctly closed but no disconnect message"};
  // Matched on the original text, since these phrases keep libssh's capitals. This check comes
  // first, so a text that fits both lists counts as Disconnected.
  if (contains_any(libssh_text, kClosed)) return SshErrorKind::Disconnected;
  auto lower = ascii_lower(libssh_text);
  // Both spellings are needed, as neither contains the other: "Socket error: Connection timed out"
  // matches only the second.
  constexpr std::array<std::string_view, 2> kTimedOut{"timeout", "timed out"};
  if (contains_any(lower, kTimedOut)) return SshErrorKind::TimedOut;
  return SshErrorKind::Other;
}

Error error_from_ssh(SshErrorKind kind, std::string_view libssh_text) {
  switch (kind) {
    // The libssh text is dropped here, because the fixed message says more to a user than "Socket
    // error: disconnected".
    case SshErrorKind::Disconnected:
      return error_with_hint(
          error_new(ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake"),
          kHandshakeClosedHint);
    case SshErrorKind::TimedOut: return error_new(ErrorCode::Timeout, fmt::format("ssh: {}", libssh_text));
    case SshErrorKind::Other: break;
  }
  // Other leaves the switch and ends here. Unlike Disconnected, it carries no hint yet, so
  // classify_connect_failure can still fill one in.
  return error_new(ErrorCode::Connect, fmt::format("ssh: {}", libssh_text));
}

Error error_from_ssh(std::string_view libssh_text) { return error_from_ssh(ssh_error_kind(libssh_text), libssh_text); }

// The raw number is compared only for categories known to hold errno values. Another category,
// such as a resolver's, may use the same number for something else and must not pass for a refused
// connect.
TcpErrorKind tcp_error_kind(std::error_code error) {
  // Asio reports socket errors in a system category of its own that does not map to the
  // generic conditions, so compare the errno value as well.
  const bool os_value = error.category() == std::system_category() || error.category() == std::generic_category() ||
                        std::string_view(error.category().name()) == "asio.system";
  if (error == std::errc::connection_refused || (os_value && error.value() == ECONNREFUSED)) {
    return TcpErrorKind::Refused;
  }
  if (error == std::errc::timed_out || (os_value && error.value() == ETIMEDOUT)) return TcpErrorKind::TimedOut;
  return TcpErrorKind::Other;
}

Error classify_tcp_error(TcpErrorKind kind, std::string_view os_text, const Host& host) {
  // The general hint stands for Other; the two kinds below overwrite it.
  std::string_view hint = "check the address, DNS and network path";
  if (kind == TcpErrorKind::Refused) hint = "nothing listens on that port: check the port and that sshd is running";
  if (kind == TcpErrorKind::TimedOut) hint = "host unreachable (firewall / wrong address / needs a jump host)";
  return error_with_hint(
      error_new(ErrorCode::Connect, fmt::format("tcp connect to {}:{}: {}", host.host, host.port, os_text)), hint);
}

Error classify_tcp_error(std::error_code error, const Host& host) {
  return classify_tcp_error(tcp_error_kind(error), error.message(), host);
}

// An empty result means that the key was not the reason for the failure, so the caller goes on
// with its own error. Each refusal carries the same code, and only the message and hint tell the
// cases apart.
std::optional<Error> host_key_refusal_error(const HostKeyOutcome& outcome, const Host& host) {
  using Kind = HostKeyOutcome::Kind;
  const auto& fp = outcome.fingerprint;
  switch (outcome.kind) {
    case Kind::TrustedOnFirstUse: return std::nullopt;
    // outcome.file and outcome.line point at the stored record that disagrees, so the user can
    // find it.
    case Kind::Changed:
      return Error{ErrorCode::HostKeyMismatch,
                   fmt::format("HOST KEY CHANGED for {}:{} \u2014 presented key {} does not match {}:{}. This may "
                               "indicate a man-in-the-middle attack or a reinstalled server.",
                               host.host, host.port, fp, outcome.file, outcome.line),
                   never_bypass_hint(host)};
    case Kind::UnknownStrict:
      return Error{ErrorCode::HostKeyMismatch,
                   fmt::format("unknown host key {} for {}:{} (host_key_policy=strict)", fp, host.host, host.port),
                   never_bypass_hint(host)};
    case Kind::Revoked:
      return Error{ErrorCode::HostKeyMismatch,
                   fmt::format("host key {} of {}:{} is REVOKED ({}:{})", fp, host.host, host.port, outcome.file,
                               outcome.line),
                   std::string(kRevokedHint)};
    // The file could not be read as a whole, so there is no line to name and outcome.reason takes
    // its place. The connection is refused because a changed or revoked key could not be noticed.
    case Kind::Unreadable:
      return Error{ErrorCode::HostKeyMismatch,
                   fmt::format("host key {} of {}:{} cannot be checked: known_hosts file {} cannot be read ({})", fp,
                               host.host, host.port, outcome.file, outcome.reason),
                   fmt::format("pelk refuses a host key it cannot compare with the records: make {} readable (or "
                               "move it away), then connect again",
                               outcome.file)};
    // Here a single record is at fault, so the hint names its line and the rest of the file can
    // stay as it is.
    case Kind::Damaged:
      return Error{ErrorCode::HostKeyMismatch,
                   fmt::format("host key {} of {}:{} cannot be checked: line {} of known_hosts file {} is for this "
                               "host but its key cannot be read",
                               fp, host.host, host.port, outcome.line, outcome.file),
                   fmt::format("pelk refuses a host key it cannot compare with the records: repair or delete line {} "
                               "of {}, then connect again",
                               outcome.line, outcome.file)};
  }
  return std::nullopt;
}

Error classify_connect_failure(Error error, const Host& host, const std::optional<HostKeyOutcome>& outcome) {
  // A refused key makes the handshake fail as well, so the incoming error is only a consequence.
  // The refusal is returned without the "connect to" text, since its message already names host
  // and port.
  if (outcome) {
    if (auto refused = host_key_refusal_error(*outcome, host)) return std::move(*refused);
  }
  // Searched before the message gets its new front part, so a user or host name added below cannot
  // match by chance. For example, "ssh: kex error : no match for method" gets the
  // legacy-algorithms hint, which overwrites any hint already set.
  if (contains_any(ascii_lower(error.message), kNoCommonAlgorithm)) {
    error.hint = fmt::format(
        "the server offers only algorithms that are off by default (old device?); allow them with `pelk host edit "
        "{} --legacy-algos`",
        host.alias);
  }
  // Keeps a more exact hint from an earlier step, such as the one for a closed handshake.
  if (!error.hint) error.hint = std::string(kDefaultHint);
  error.message = fmt::format("connect to {}@{}:{}: {}", host.user, host.host, host.port, error.message);
  return error;
}

}  // namespace pelk
