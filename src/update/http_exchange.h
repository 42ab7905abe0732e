// One GET of the update channel, redirects not followed (the client judges them): libcurl where
// the build loads it, the system's WinHTTP on Windows, which has no libcurl.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds total{0};  // 0: no limit on the whole request
  std::chrono::seconds stall{20};
};

struct ExchangeResult {
  std::optional<HttpResponse> head;  // the final head; a redirect's body never reaches the sink
  bool aborted = false;              // the sink stopped the body
  std::string error;                 // the library's text when the exchange failed
};

// The text to report when the HTTP library cannot be used here; none when it can.
std::optional<std::string> http_library_missing();

ExchangeResult http_exchange(const ExchangeRequest& request, const BodySink& sink);

}  // namespace pelk::update
