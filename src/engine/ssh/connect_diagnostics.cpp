/*
 * Sorts a failed connect by what the server sent first: nothing, an SSH identification, sshd's
 * refusal line or some other bytes. Each case becomes an Error whose hint fits it. The failure
 * path and the time-out path test the cases in that same order, so a refusal line is recognised
 * before the bytes are called not SSH. No state is kept between calls and no I/O is done: the
 * caller supplies the received bytes, libssh's text and the probe's answer.
 */
#include "engine/ssh/connect_diagnostics.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "engine/ssh/ssh_error.h"

namespace pelk {
namespace {

// Characters shown as \u{...}: controls, and the invisible ones that could make a quoted
// banner read as something it is not (format and bidirectional controls, separators).
bool shown_escaped(char32_t c) {
  // Tab, CR, LF and NUL match here too, but the switch in quote_received_bytes has already given
  // them their short forms.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return true;
  // U+202E, the right-to-left override, falls in the second range: left raw, it could make a
  // terminal show the rest of the message reversed.
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  return (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

ConnectTransport connect_transport_of(const Host& host, bool has_hop) {
  if (has_hop) return ConnectTransport::Hop;
  return host.proxy_command ? ConnectTransport::Proxy : ConnectTransport::Tcp;
}

std::string connect_target(const Host& host) { return fmt::format("{}@{}:{}", host.user, host.host, host.port); }

std::uint64_t handshake_limit_secs(const Config& config) {
  return config.connect_timeout_secs == 0 ? 1 : config.connect_timeout_secs;
}

std::string quote_received_bytes(std::string_view bytes) {
  // The repair comes first so that the loop decodes well-formed text, even when the server sent
  // binary data or the record ends in the middle of a character.
  const auto text = utf8::to_valid_lossy(bytes);
  std::string out = "\"";
  // The loop header has no step because utf8::next moves pos past one character; start to pos are
  // then the bytes of that character.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      case U'"': out += "\\\""; break;
      // A backslash is doubled so that a server sending the two characters \n reads differently
      // from one sending a line feed.
      case U'\\': out += "\\\\"; break;
      default:
        if (shown_escaped(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(text, start, pos - start);
    }
  }
  out += '"';
  return out;
}

bool holds_ssh_banner(std::string_view bytes) { return bytes.find("SSH-") != std::string_view::npos; }

std::optional<Error> refused_for_now(std::string_view received) {
  // sshd writes the line and closes: the whole of what came, with or without its line end. Up to 9.7
  // it says "Exceeded MaxStartups"; from 9.8 "Not allowed at this time" covers both MaxStartups and
  // an address held off after failed or abandoned logins (PerSourcePenalties).
  std::string_view line = received;
  // One line end at most is removed and the rest must match exactly: "Exceeded MaxStartups\r\n" is
  // a refusal, while the same words inside a longer text are not.
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with('\n')) line.remove_suffix(1);
  std::string_view why;
  if (line == "Exceeded MaxStartups") {
    why = "too many logins at once";
  } else if (line == "Not allowed at this time") {
    why = "too many logins at once, or this address is held off after failed logins";
  } else {
    return std::nullopt;
  }
  // Capacity refusals are BUSY, not CONNECT: the command was never sent, and a reconnect at once
  // would only meet the same refusal.
  return Error{ErrorCode::Busy,
               fmt::format("the server refused new connections for now: {} (it said \"{}\"); command was not sent",
                           why, line),
               std::string(kRefusedForNowHint)};
}

Error diagnose_tcp_handshake_failure(std::string_view libssh_text, std::string_view received) {
  if (received.empty()) {
    return error_with_hint(
        error_new(ErrorCode::Connect,
                  fmt::format("TCP accepted, then closed/reset before any SSH banner ({})", libssh_text)),
        kFirewallHint);
  }
  // A banner proves that an SSH server is there, so the port and firewall hints would mislead;
  // libssh's text tells what broke.
  if (holds_ssh_banner(received)) return error_from_ssh(libssh_text);
  if (auto refused = refused_for_now(received)) return std::move(*refused);
  return error_with_hint(
      error_new(ErrorCode::Connect, fmt::format("not an SSH server; it sent {}", quote_received_bytes(received))),
      kFixPortHint);
}

Error with_proxy_command_hint(Error error, std::string_view proxy_command, std::string_view proxy_stderr) {
  // Replaces whatever hint the error had; code and message stay as they were.
  error.hint = fmt::format("check the ProxyCommand `{}`{}", proxy_command,
                           proxy_stderr.empty() ? std::string() : fmt::format("; it printed: {}", proxy_stderr));
  return error;
}

bool should_probe_local_tun(const std::optional<std::string>& received) { return received && received->empty(); }

Error with_tun_hint(Error error) {
  error.hint = std::string(kTunHint);
  return error;
}

// The hint text is the only trace of the diagnosis on an Error, so kTunHint must keep this mark
// when it is reworded.
bool is_tun_diagnosis(const Error& error) {
  return error.hint && error.hint->find("(TUN)") != std::string::npos;
}

Error diagnose_connect_timeout(ConnectTransport transport, const std::optional<std::string>& received,
                               bool tun_answered, std::string_view target, std::uint64_t limit_secs,
                               std::string_view proxy_stderr) {
  auto timeout = [](std::string message, std::string_view hint) {
    // The hint is copied into the Error, so the proxy case may pass a temporary string.
    return Error{ErrorCode::Timeout, std::move(message), std::string(hint)};
  };
  // Absent and empty differ: absent means no TCP evidence, empty means TCP came up and the server
  // stayed silent. Each transport returns from the switch, so the code below can dereference
  // received.
  if (!received) {
    switch (transport) {
      case ConnectTransport::Hop:
        return timeout(fmt::format("SSH handshake with {} timed out after {}s", target, limit_secs), kSlowPathHint);
      case ConnectTransport::Proxy:
        return timeout(fmt::format("no SSH handshake through the ProxyCommand to {} within {}s", target, limit_secs),
                       fmt::format("check the ProxyCommand; it printed: {}", proxy_stderr));
      case ConnectTransport::Tcp:
        return timeout(fmt::format("tcp connect to {} timed out after {}s", target, limit_secs), kUnreachableHint);
    }
  }
  // The probe's answer counts only here, as a silent connection is the one case a local proxy
  // could have faked.
  if (received->empty()) {
    return timeout(fmt::format("connected to {} but no SSH banner within {}s", target, limit_secs),
                   tun_answered ? kTunHint : kNoBannerHint);
  }
  if (holds_ssh_banner(*received)) {
    return timeout(fmt::format("SSH handshake with {} timed out after {}s", target, limit_secs), kSlowPathHint);
  }
  if (auto refused = refused_for_now(*received)) {
    // The refusal text names no host, so the target goes in front: "connect to a@b:22: the server
    // refused new connections for now...". The code stays BUSY.
    refused->message = fmt::format("connect to {}: {}", target, refused->message);
    return std::move(*refused);
  }
  return timeout(fmt::format("{} is not an SSH server; it sent {}", target, quote_received_bytes(*received)),
                 kFixPortHint);
}

}  // namespace pelk
