/*
 * Decides whether a URL's scheme is allowed on the channel and whether two URLs share an origin,
 * comparing parsed parts instead of raw text.
 */
#include "update/url.h"

#include "core/text/ascii_case.h"

namespace pelk::update {
namespace {

std::string normal_host(std::string h) {
  while (!h.empty() && h.back() == '.') h.pop_back();
  return ascii_lower(h);
}

}  // namespace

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
  // The curl parser reports a missing host as an empty string, and two of those would compare
  // equal below.
  if (x.host.empty() || y.host.empty()) return false;
  return normal_host(x.host) == normal_host(y.host) && x.port == y.port;
}

}  // namespace pelk::update
