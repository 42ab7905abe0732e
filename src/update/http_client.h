// The one HTTP client of the update channel (libcurl on Linux, WinHTTP on Windows): HTTPS and HTTP/1.1 only, "identity"
// content coding, a 10 s connect limit, addresses and redirects only on the channel's own origin
// (at most four redirects), and bounded waits for the head and each piece of the body. Plain http
// is allowed only to 127.0.0.1 under the explicit test switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::update {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, final response only
  std::optional<std::string> header(std::string_view name) const;
};

// Called with each piece of the final response's body after its head arrived; false aborts.
using BodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

struct RequestLimits {
  std::chrono::milliseconds head{0};   // the response head within this, redirects included (0: no limit)
  std::chrono::milliseconds chunk{0};  // after the head, each piece of the body within this (0: no limit)
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the whole request, body included
  std::string deadline_text;           // the error when the deadline passes first
  std::function<bool()> cancelled;     // true stops the request at once (its caller gave up on it)
  bool head_only = false;              // the body is never read: the request ends with its head
};

class UpdateHttpClient {
 public:
  UpdateHttpClient(std::string channel_url, std::string user_agent, bool allow_loopback_http)
      : channel_url_(std::move(channel_url)), user_agent_(std::move(user_agent)), allow_loopback_http_(allow_loopback_http) {}

  const std::string& channel_url() const { return channel_url_; }
  bool allow_loopback_http() const { return allow_loopback_http_; }

  // A GET with extra headers ("name: value") of an address on the channel's origin; the error text
  // names every cause. When the sink stopped the body, the head comes back with the error text
  // "aborted".
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url, const std::vector<std::string>& headers,
                                                          const BodySink& sink, const RequestLimits& limits) const;

 private:
  std::string channel_url_;
  std::string user_agent_;
  bool allow_loopback_http_ = false;
};

// The client, or the error text when the user agent is no valid header value.
std::pair<std::optional<UpdateHttpClient>, std::string> build_update_http_client(std::string channel_url,
                                                                                 std::string user_agent,
                                                                                 bool allow_loopback_http);

// (first, last, total) of a "bytes F-L/T" Content-Range; none when absent or malformed.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value);

}  // namespace pelk::update
