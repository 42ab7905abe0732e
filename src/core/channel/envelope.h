// The request line of the local channel: the daemon's token first (so the daemon can check it
// while the line arrives), the client's build, process and folder, the observer mark, and the
// request itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/decode_error.h"
#include "core/protocol/request.h"

namespace pelk {

struct Envelope {
  std::string token;    // empty when the client could not read the token file
  std::string version;  // the client's build version
  std::uint32_t client_pid = 0;
  std::optional<std::string> client_cwd;  // written as null when unknown
  bool observer = false;                  // written only when true
  Request request;

  bool operator==(const Envelope&) const = default;
};

// Compact text, members in the order above, without the line feed.
std::string encode_envelope(const Envelope& envelope);
// The same with `request` written in place of the envelope's own: a client sends the request it
// holds without copying it (with its input) into an envelope first.
std::string encode_envelope(const Envelope& envelope, const Request& request);

// One whole line holding an envelope: members in any order, unknown ones skipped, `client_cwd` and
// `observer` optional; "missing field `{}`", "duplicate field `{}`", the request's own errors, and
// "trailing characters" for anything but white space after the object.
Decoded<Envelope> decode_envelope(std::string_view line);

}  // namespace pelk
