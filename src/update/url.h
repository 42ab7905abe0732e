// URLs of the update channel (parsed by libcurl's URL parser where the build loads libcurl, by
// update/url_reference.h on Windows): absolute parsing, relative resolution against the channel
// folder, and the same-origin rule every download must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::update {

struct ParsedUrl {
  std::string text;  // the normalised URL
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  bool has_credentials = false;
};

// An absolute URL, or the parser's message.
struct UrlResult {
  std::optional<ParsedUrl> url;
  std::string error;
};
UrlResult parse_absolute_url(std::string_view text);
UrlResult resolve_url(std::string_view base, std::string_view relative);

// Whether a URL may be fetched at all: https, or plain http to 127.0.0.1 when the test switch
// allows it (a loopback server cannot carry a certificate the system trusts).
bool is_channel_scheme(const ParsedUrl& url, bool allow_loopback_http);

// Both https (or both loopback http under the test switch), equal hosts ignoring case and
// trailing dots, equal ports.
bool same_https_origin(std::string_view a, std::string_view b, bool allow_loopback_http = false);

}  // namespace pelk::update
