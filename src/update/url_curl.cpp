// The channel's URLs parsed by libcurl's URL parser, where the build loads libcurl.
#include "update/url.h"

#include <memory>

#include "update/curl_api.h"

namespace pelk::update {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_api()->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// One component of the URL, or none when libcurl reports an error or no text. The text belongs to
// libcurl, so it is copied first and then released with libcurl's own free.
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
  // The flag makes libcurl fill in the scheme's default, so https without a port gives 443. With
  // no port and no known default, port stays 0.
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) p.port = static_cast<std::uint16_t>(std::stoul(*port));
  p.has_credentials = part(u, CURLUPART_USER).has_value() || part(u, CURLUPART_PASSWORD).has_value();
  r.url = std::move(p);
  return r;
}

}  // namespace

UrlResult parse_absolute_url(std::string_view text) {
  const CurlApi* api = curl_api();
  if (!api) return UrlResult{std::nullopt, kCurlMissing};
  UrlHandle u(api->url());
  std::string s(text);
  // The flag lets schemes through that libcurl itself cannot fetch; refusing them is left to
  // is_channel_scheme.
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
  // Setting a URL on a handle that already holds one resolves it against the first, so a relative
  // reference extends the base and an absolute one replaces it.
  if (rc == CURLUE_OK) rc = api->url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlResult{std::nullopt, api->url_strerror(rc)};
  return finish(u.get());
}

}  // namespace pelk::update
