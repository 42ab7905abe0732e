// The operating system's own HTTP client, for the update channel where the build carries no
// libcurl: WinHTTP on Windows. Linux has none (the channel loads libcurl there).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

struct SystemHttpGet {
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::steady_clock::time_point> head_by;  // the response head must have come by then
  std::chrono::milliseconds chunk_within{0};  // after the head, each piece of the body within this (0: no limit)
  std::optional<std::chrono::steady_clock::time_point> end_by;   // the whole request, body included
  bool head_only = false;  // the head ends the request (`stopped` set), the body is not read
};

// Which limit of the request ran out first.
enum class SystemHttpLate : std::uint8_t { No, Head, Chunk, Whole };

struct SystemHttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// Called with each piece of the body after the head arrived; false stops the body.
using SystemHttpBody = std::function<bool(const SystemHttpHead& head, std::string_view piece)>;

struct SystemHttpOutcome {
  std::optional<SystemHttpHead> head;  // when one arrived and nothing failed after it
  bool stopped = false;                // the body callback said stop; `head` is set
  SystemHttpLate late = SystemHttpLate::No;
  std::string error;                   // the system's text otherwise
};

// Whether this system has such a client.
bool system_http_available();

// One GET; redirects are not followed, and the body of a redirect is not passed on.
SystemHttpOutcome system_http_get(const SystemHttpGet& request, const SystemHttpBody& body);

}  // namespace pelk
