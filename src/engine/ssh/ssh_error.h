// Turning low-level SSH failures into one Error with a hint: libssh's error texts, a failed TCP
// connect, and a failed handshake, where a refused host key becomes HOST_KEY_MISMATCH whose
// hint forbids any bypass and names `pelk host trust`.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "engine/ssh/host_key_verify.h"
#include "store/host.h"

namespace pelk {

// The kinds of libssh failure the texts tell apart.
enum class SshErrorKind {
  Disconnected,  // the server closed the connection without a word
  TimedOut,      // libssh's own connect, keepalive or inactivity time-out
  Other,
};

// Reads the kind from libssh's error text (ssh_get_error).
SshErrorKind ssh_error_kind(std::string_view libssh_text);

// The one conversion of a libssh failure: a closed connection is CONNECT "ssh: the server
// closed the connection during the SSH handshake" with a hint on algorithms; a time-out is
// TIMEOUT "ssh: {text}"; anything else CONNECT "ssh: {text}".
Error error_from_ssh(SshErrorKind kind, std::string_view libssh_text);
Error error_from_ssh(std::string_view libssh_text);

// How a TCP connect failed, as far as the hint cares.
enum class TcpErrorKind { Refused, TimedOut, Other };
TcpErrorKind tcp_error_kind(std::error_code error);

// CONNECT "tcp connect to {host}:{port}: {os text}" with a hint by kind.
Error classify_tcp_error(TcpErrorKind kind, std::string_view os_text, const Host& host);
Error classify_tcp_error(std::error_code error, const Host& host);

// The HOST_KEY_MISMATCH error for a refused host key; none for an accepted first use.
std::optional<Error> host_key_refusal_error(const HostKeyOutcome& outcome, const Host& host);

// A failed transport-and-handshake step of a connect (not a time-out, not authentication):
// a refused host key replaces the error; otherwise the message gets "connect to
// {user}@{host}:{port}: " in front, the code stays, and the hint says what to try (the
// legacy-algorithms one when the text shows no common algorithm).
Error classify_connect_failure(Error error, const Host& host, const std::optional<HostKeyOutcome>& outcome);

}  // namespace pelk
