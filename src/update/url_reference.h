// The URL rules the channel needs, without a URL library: absolute http(s) URLs and references
// resolved against the channel folder (RFC 3986), for a build that carries no libcurl (Windows,
// where the system's WinHTTP fetches but parses nothing).
#pragma once

#include <string_view>

#include "update/url.h"

namespace pelk::update {

// The scheme and host lower-cased, a default port dropped, dot segments removed, an empty path
// made "/", the fragment dropped (it is never sent); or the parser's message.
UrlResult parse_url_text(std::string_view text);
UrlResult resolve_url_text(std::string_view base, std::string_view reference);

}  // namespace pelk::update
