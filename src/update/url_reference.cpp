/*
 * Parses and resolves URLs by plain string work, without libcurl. Text is first refused if it
 * holds forbidden characters, then split into raw parts; a reference is merged with its base part
 * by part. Both entry points end in finish, which checks host and port, removes dot segments and
 * builds the normalised text, so parsed and resolved URLs obey the same rules.
 */
#include "update/url_reference.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/text/ascii_case.h"

namespace pelk::update {
namespace {

// An absent part differs from an empty one: `/a?` has an empty query, which keeps its question
// mark in the result.
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 section 3, generic syntax; the fragment is cut off.
Parts split(std::string_view s) {
  Parts p;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // The colon ends a scheme only if all before it is a legal scheme name, so `a/b:c` remains a
  // path.
  if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (std::size_t i = 0; i < colon && ok; ++i) ok = scheme_char(s[i], i == 0);
    auto first_slash = s.find('/');
    if (ok && (first_slash == std::string_view::npos || colon < first_slash)) {
      p.scheme = ascii_lower(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto end = s.find_first_of("/?");
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  auto q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(s.substr(q + 1));
  return p;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // `/a/b/../c` moves `/a` and `/b` to out, then `/../` drops `/b` and leaves `/c`, giving `/a/c`.
  // A `..` with nothing left to drop is simply consumed, so the path cannot climb above its root.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

UrlResult finish(const Parts& p) {
  UrlResult r;
  if (!p.scheme) {
    r.error = "relative URL without a base";
    return r;
  }
  if (!p.authority) {
    r.error = "no host in URL";
    return r;
  }
  ParsedUrl u;
  u.scheme = *p.scheme;
  std::string_view auth = *p.authority;
  std::string userinfo;
  // The last `@` ends the user info, so an earlier one stays part of it and the host is what
  // follows.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(auth.substr(0, at));
    u.has_credentials = true;
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port_text;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) {
      r.error = "bad IPv6 address";
      return r;
    }
    // The brackets stay in the host, and only text after them is read as a port, since the address
    // itself contains colons.
    host = auth.substr(0, close + 1);
    auto rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        r.error = "bad port number";
        return r;
      }
      port_text = rest.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port_text = auth.substr(colon + 1);
  }
  if (host.empty()) {
    r.error = "no host in URL";
    return r;
  }
  u.host = ascii_lower(host);
  const std::uint16_t default_port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  u.port = default_port;
  bool explicit_port = false;
  // A bare colon, as in `host:`, leaves the default port in place.
  if (!port_text.empty()) {
    unsigned long v = 0;
    for (char c : port_text) {
      // Testing v before each new digit keeps it at 655359 or less, so a long digit string cannot
      // overflow; the check after the loop catches the last digit.
      if (c < '0' || c > '9' || v > 65535) {
        r.error = "bad port number";
        return r;
      }
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) {
      r.error = "bad port number";
      return r;
    }
    u.port = static_cast<std::uint16_t>(v);
    // A default port is left out of the text: https with `:443` loses it, with `:8443` keeps it.
    explicit_port = u.port != default_port;
  }
  std::string path = remove_dot_segments(p.path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  u.text = u.scheme + "://";
  if (u.has_credentials) u.text += userinfo + "@";
  u.text += u.host;
  if (explicit_port) u.text += ":" + std::to_string(u.port);
  u.text += path;
  if (p.query) u.text += "?" + *p.query;
  r.url = std::move(u);
  return r;
}

// Rejects control characters, spaces, DEL and backslashes. The cast keeps bytes from 0x80 up from
// turning negative and being caught by the first test.
bool has_bad_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F || c == '\\';
  });
}

}  // namespace

UrlResult parse_url_text(std::string_view text) {
  if (has_bad_char(text)) return UrlResult{std::nullopt, "malformed input to a URL function"};
  return finish(split(text));
}

UrlResult resolve_url_text(std::string_view base_text, std::string_view reference) {
  if (has_bad_char(base_text) || has_bad_char(reference)) return UrlResult{std::nullopt, "malformed input to a URL function"};
  Parts base = split(base_text);
  // An incomplete base goes to finish only for its matching error text.
  if (!base.scheme || !base.authority) return finish(base);
  Parts ref = split(reference);
  Parts t;
  if (ref.scheme) {
    t = ref;
  } else if (ref.authority) {
    t = ref;
    t.scheme = base.scheme;
  } else {
    t.scheme = base.scheme;
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      // An empty reference means the base itself, and its query is kept unless the reference
      // brings its own.
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        t.path = ref.path;
      } else {
        // Replaces what follows the base's last slash: `/u/stable/` with `x.zip` gives
        // `/u/stable/x.zip`, but `/u/stable` gives `/u/x.zip`. Any `..` is still in the path here
        // and is removed by finish.
        auto slash = base.path.rfind('/');
        t.path = (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + ref.path;
      }
      t.query = ref.query;
    }
  }
  return finish(t);
}

}  // namespace pelk::update
