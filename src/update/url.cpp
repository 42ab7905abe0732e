#include "update/url.h"

#include <memory>

#include "update/curl_api.h"

namespace pelk::update {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_api()->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_api()->url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_api()->free(out);
  return s;
}

UrlResult finish(CURLU* u) {
  UrlResult r;
  ParsedUrl p;
  auto text = part(u, CURLUPART_URL);
  auto scheme = part(u, CURLUPART_SCHEME);
  if (!text || !scheme) {
    r.error = "invalid URL";
    return r;
  }
  p.text = *text;
  p.scheme = *scheme;
  p.host = part(u, CURLUPART_HOST).value_or("");
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) p.port = static_cast<std::uint16_t>(std::stoul(*port));
  p.has_credentials = part(u, CURLUPART_USER).has_value() || part(u, CURLUPART_PASSWORD).has_value();
  r.url = std::move(p);
  return r;
}

std::string normal_host(std::string h) {
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

}  // namespace

UrlResult parse_absolute_url(std::string_view text) {
  const CurlApi* api = curl_api();
  if (!api) return UrlResult{std::nullopt, kCurlMissing};
  UrlHandle u(api->url());
  std::string s(text);
  auto rc = api->url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlResult{std::nullopt, api->url_strerror(rc)};
  return finish(u.get());
}

UrlResult resolve_url(std::string_view base, std::string_view relative) {
  const CurlApi* api = curl_api();
  if (!api) return UrlResult{std::nullopt, kCurlMissing};
  UrlHandle u(api->url());
  std::string b(base), r(relative);
  auto rc = api->url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = api->url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlResult{std::nullopt, api->url_strerror(rc)};
  return finish(u.get());
}

bool is_channel_scheme(const ParsedUrl& url, bool allow_loopback_http) {
  if (url.scheme == "https") return true;
  return allow_loopback_http && url.scheme == "http" && url.host == "127.0.0.1";
}

bool same_https_origin(std::string_view a, std::string_view b, bool allow_loopback_http) {
  auto pa = parse_absolute_url(a);
  auto pb = parse_absolute_url(b);
  if (!pa.url || !pb.url) return false;
  const auto& x = *pa.url;
  const auto& y = *pb.url;
  if (x.scheme != y.scheme || !is_channel_scheme(x, allow_loopback_http) || !is_channel_scheme(y, allow_loopback_http)) {
    return false;
  }
  if (x.host.empty() || y.host.empty()) return false;
  return normal_host(x.host) == normal_host(y.host) && x.port == y.port;
}

}  // namespace pelk::update
