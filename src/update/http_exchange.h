// One GET of the update channel, redirects not followed (the client judges them): libcurl where
// the build loads it, the system's WinHTTP on Windows, which has no libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/http_client.h"

namespace pelk::update {

struct ExchangeRequest {
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string user_agent;
  bool allow_plain_http = false;
  std::optional<std::chrono::steady_clock::time_point> head_by;  // the response head must have come by then
  std::chrono::milliseconds chunk_within{0};  // after the head, each piece of the body within this (0: no limit)
  std::optional<std::chrono::steady_clock::time_point> end_by;   // the whole exchange, body included
  std::function<bool()> cancelled;  // true ends the exchange as if the sink had stopped it
  bool head_only = false;           // the final head ends the exchange as if the sink had stopped it
};

// Which limit ended the exchange.
enum class Late : std::uint8_t { No, Head, Chunk, Whole };

struct ExchangeResult {
  std::optional<HttpResponse> head;  // the final head; a redirect's body never reaches the sink
  bool aborted = false;              // the sink stopped the body
  Late late = Late::No;              // a limit of the request ran out first
  std::string error;                 // the library's text when the exchange failed otherwise
};

// The text to report when the HTTP library cannot be used here; none when it can.
std::optional<std::string> http_library_missing();

ExchangeResult http_exchange(const ExchangeRequest& request, const BodySink& sink);

}  // namespace pelk::update
