// WinHTTP parses no URLs the way the channel needs (resolution against the channel folder, one
// normal form to compare): the library-free parser does.
#include "update/url.h"
#include "update/url_reference.h"

namespace pelk::update {

UrlResult parse_absolute_url(std::string_view text) { return parse_url_text(text); }

UrlResult resolve_url(std::string_view base, std::string_view relative) { return resolve_url_text(base, relative); }

}  // namespace pelk::update
