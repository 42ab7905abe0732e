#include "update/http_client.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "update/curl_api.h"
#include "update/url.h"

namespace pelk::update {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Exchange {
  HttpResponse head;
  const BodySink* sink = nullptr;
  bool head_done = false;
  bool redirect = false;
  bool aborted = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 100 Continue, say): forget the previous one.
    x->head.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(std::string(line.substr(0, colon)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    x->head.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->redirect) return size * n;  // a redirect's body is dropped
  if (!(*x->sink)(x->head, std::string_view(data, size * n))) {
    x->aborted = true;
    return 0;
  }
  return size * n;
}

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::optional<std::uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::pair<std::optional<UpdateHttpClient>, std::string> build_update_http_client(std::string channel_url,
                                                                                 std::string user_agent,
                                                                                 bool allow_loopback_http) {
  if (!valid_header_value(user_agent)) return {std::nullopt, "failed to parse header value"};
  if (!curl_api()) return {std::nullopt, kCurlMissing};
  return {UpdateHttpClient(std::move(channel_url), std::move(user_agent), allow_loopback_http), {}};
}

std::pair<std::optional<HttpResponse>, std::string> UpdateHttpClient::get(const std::string& first_url,
                                                                          const std::vector<std::string>& headers,
                                                                          const BodySink& sink,
                                                                          const RequestLimits& limits) const {
  std::vector<std::string> chain{first_url};
  std::string url = first_url;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto parsed = parse_absolute_url(url);
    if (!parsed.url) return {std::nullopt, fmt::format("builder error for url ({}): {}", url, parsed.error)};
    if (!is_channel_scheme(*parsed.url, allow_loopback_http_)) {
      return {std::nullopt, fmt::format("builder error for url ({}): URL scheme is not allowed", url)};
    }
    const CurlApi* loaded = curl_api();
    if (!loaded) return {std::nullopt, kCurlMissing};
    const CurlApi& api = *loaded;
    std::unique_ptr<CURL, EasyFree> easy(api.easy_init());
    if (!easy) return {std::nullopt, "cannot start an HTTP request"};
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, ListFree> list;
    auto add = [&](const std::string& h) { list.reset(api.slist_append(list.release(), h.c_str())); };
    add("accept-encoding: identity");
    for (const auto& h : headers) add(h);
    Exchange x;
    x.sink = &sink;
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, allow_loopback_http_ ? "http,https" : "https");
    api.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &x);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &x);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    if (limits.total.count() > 0) {
      auto left = limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    }
    // The status line arrives before the body: mark redirects so their bodies are dropped.
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
      auto* ex = static_cast<Exchange*>(u);
      std::string_view line(d, s * n);
      if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        long code = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        ex->head.status = code;
        ex->redirect = code >= 300 && code < 400 && code != 304;
      }
      return on_header(d, s, n, u);
    });
    CURLcode rc = api.easy_perform(c);
    // A sink that stopped reading still learns the answer's head (a probe that met a whole file).
    if (x.aborted) return {std::move(x.head), "aborted"};
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : api.easy_strerror(rc);
      return {std::nullopt, fmt::format("error sending request for url ({}): {}", url, detail)};
    }
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    x.head.status = status;
    if (!x.redirect) return {std::move(x.head), {}};
    auto location = x.head.header("location");
    if (!location) return {std::move(x.head), {}};
    auto target = resolve_url(url, *location);
    if (!target.url) return {std::nullopt, fmt::format("error following redirect for url ({}): {}", url, target.error)};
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
