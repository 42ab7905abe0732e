/*
 * Fetches addresses on the update channel's origin and parses the Content-Range of partial
 * answers. A client comes from build_update_http_client, which checks the user agent and the HTTP
 * library first. Its get then runs one http_exchange per address and follows redirects itself, so
 * that each new address is checked against the channel's origin before anything is sent to it.
 * Body pieces pass through a wrapper that stops an encoded body before the caller's sink sees it.
 * The client's own fields stay unchanged during a request; progress lives in locals of get.
 */
#include "update/http_client.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "update/http_exchange.h"
#include "update/url.h"

namespace pelk::update {
namespace {

// Control characters other than tab are refused, line breaks among them, so a value cannot end its
// header line early. Bytes from 0x80 up pass; the cast keeps them from comparing as negative where
// char is signed.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Digits with at most one leading plus: "+5" gives 5, while "", "++5", "-5" and a number too large
// for 64 bits give none.
std::optional<std::uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identity_coding(const HttpResponse& head) {
  auto coding = head.header("content-encoding");
  return !coding || ascii_iequals(*coding, "identity");
}

// The value between double quotes, a quote inside as \" and bytes outside printable ASCII (tab
// excepted) as \x and lowercase hex digits.
std::string quoted_header_value(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\t' || (c >= 0x20 && c < 0x7F)) out += ch;
    else out += fmt::format("\\x{:x}", c);
  }
  return out + "\"";
}

std::string encoding_refused(const HttpResponse& head) {
  return fmt::format("content encoding {} is not allowed", quoted_header_value(head.header("content-encoding").value_or("")));
}

// Rounds down, so a limit of 1500 ms is reported as 1.
std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The comparison is exact, so callers pass the name in lower case; of repeated headers the first
  // one wins.
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::pair<std::optional<UpdateHttpClient>, std::string> build_update_http_client(std::string channel_url,
                                                                                 std::string user_agent,
                                                                                 bool allow_loopback_http) {
  if (!valid_header_value(user_agent)) return {std::nullopt, "failed to parse header value"};
  if (auto missing = http_library_missing()) return {std::nullopt, *missing};
  return {UpdateHttpClient(std::move(channel_url), std::move(user_agent), allow_loopback_http), {}};
}

// A finished answer comes back with an empty error text whatever its status, so a 404 is the
// caller's to judge. Failures give no head, except for "aborted", which passes on the head the
// exchange returned.
std::pair<std::optional<HttpResponse>, std::string> UpdateHttpClient::get(const std::string& first_url,
                                                                          const std::vector<std::string>& headers,
                                                                          const BodySink& sink,
                                                                          const RequestLimits& limits) const {
  // Nothing is sent to an address off the channel's origin (another scheme, host or port).
  if (!same_https_origin(first_url, channel_url_, allow_loopback_http_)) {
    return {std::nullopt, fmt::format("{} is not on the channel's host", first_url)};
  }
  std::vector<std::string> chain{first_url};
  std::string url = first_url;
  // Fixed once before the loop, so redirects share the limit: with 30 s allowed and 10 s spent on
  // a redirect, the next address has 20 s left for its head.
  std::optional<std::chrono::steady_clock::time_point> head_by;
  if (limits.head.count() > 0) head_by = std::chrono::steady_clock::now() + limits.head;
  // An encoded body is never handed on: its bytes are not the file the manifest signed.
  bool encoded = false;
  auto checked_sink = [&](const HttpResponse& head, std::string_view chunk) {
    if (!identity_coding(head)) {
      // Both this refusal and a stop by the caller's sink end the exchange as aborted; the flag
      // tells them apart afterwards.
      encoded = true;
      return false;
    }
    return sink(head, chunk);
  };
  for (;;) {
    auto parsed = parse_absolute_url(url);
    if (!parsed.url) return {std::nullopt, fmt::format("builder error for url ({}): {}", url, parsed.error)};
    if (!is_channel_scheme(*parsed.url, allow_loopback_http_)) {
      return {std::nullopt, fmt::format("builder error for url ({}): URL scheme is not allowed", url)};
    }
    if (auto missing = http_library_missing()) return {std::nullopt, *missing};
    ExchangeRequest request{.url = url, .headers = headers, .user_agent = user_agent_,
                            .allow_plain_http = allow_loopback_http_, .head_by = head_by, .chunk_within = limits.chunk,
                            .end_by = limits.deadline, .cancelled = limits.cancelled,
                            .head_only = limits.head_only};
    auto x = http_exchange(request, checked_sink);
    switch (x.late) {
      case Late::Whole: return {std::nullopt, limits.deadline_text};
      case Late::Head: return {std::nullopt, fmt::format("no response within {}s", whole_seconds(limits.head))};
      case Late::Chunk: return {std::nullopt, fmt::format("no data for {}s", whole_seconds(limits.chunk))};
      case Late::No: break;
    }
    // A request ended early (by its sink, or after its head) still gives the answer's head.
    if (x.aborted) {
      // The head is checked as well as the flag, because a head-only request ends without the sink
      // having run.
      if (x.head && (encoded || !identity_coding(*x.head))) return {std::nullopt, encoding_refused(*x.head)};
      return {std::move(x.head), "aborted"};
    }
    if (!x.head) return {std::nullopt, fmt::format("error sending request for url ({}): {}", url, x.error)};
    const long status = x.head->status;
    auto location = x.head->header("location");
    // A 304 and a redirect status without a Location are final answers too, not steps to follow.
    if (status < 300 || status >= 400 || status == 304 || !location) {
      // An encoded answer with an empty body never reached the sink, so it is refused here.
      if (!identity_coding(*x.head)) return {std::nullopt, encoding_refused(*x.head)};
      return {std::move(x.head), {}};
    }
    auto target = resolve_url(url, *location);
    if (!target.url) return {std::nullopt, fmt::format("error following redirect for url ({}): {}", url, target.error)};
    // The chain includes the first address: five entries mean four redirects were followed, and a
    // fifth is refused.
    if (chain.size() >= 5) return {std::nullopt, fmt::format("error following redirect for url ({}): too many redirects", url)};
    if (!same_https_origin(target.url->text, channel_url_, allow_loopback_http_)) {
      return {std::nullopt, fmt::format("error following redirect for url ({}): redirect to another host ({})", url,
                                        target.url->host)};
    }
    url = target.url->text;
    chain.push_back(url);
  }
}

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) return std::nullopt;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto range = v.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = range_number(range.substr(0, dash));
  auto last = range_number(range.substr(dash + 1));
  auto total = range_number(v.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace pelk::update
