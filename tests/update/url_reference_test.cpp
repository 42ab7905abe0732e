// The library-free URL rules of a build without libcurl (Windows): the normal form every origin
// comparison and download rests on, and references resolved against the channel folder.
#include <gtest/gtest.h>

#include "update/url_reference.h"

namespace pelk::update {
namespace {

TEST(UrlReference, AbsoluteUrlsTakeOneNormalForm) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: refused
    const char* host;
    std::uint16_t port;
    bool credentials;
  } cases[] = {
      {"https://updates.example/updates/stable/x/", "https://updates.example/updates/stable/x/", "updates.example", 443, false},
      {"HTTPS://UP.Example:443", "https://up.example/", "up.example", 443, false},
      {"http://127.0.0.1:8080/a/./b/../c?x=1#frag", "http://127.0.0.1:8080/a/c?x=1", "127.0.0.1", 8080, false},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", "127.0.0.1", 80, false},
      {"https://u:p@up.example/x", "https://u:p@up.example/x", "up.example", 443, true},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "[::1]", 8443, false},
      {"manifest.json", nullptr, "", 0, false},
      {"https:///x", nullptr, "", 0, false},
      {"https://up.example:99999/", nullptr, "", 0, false},
      {"https://up.example:8a/", nullptr, "", 0, false},
      {"https://up.example/a b", nullptr, "", 0, false},
      {"https://up.example\\evil.example/", nullptr, "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = parse_url_text(c.text);
    // A refused text must give both signs: no URL and a reason. The loop then moves on, as there
    // are no parts to compare.
    if (!c.normal) {
      EXPECT_FALSE(r.url) << c.text;
      EXPECT_FALSE(r.error.empty()) << c.text;
      continue;
    }
    // Stops the test on a failed parse, because the lines below read through the URL.
    ASSERT_TRUE(r.url) << c.text << ": " << r.error;
    EXPECT_EQ(r.url->text, c.normal) << c.text;
    EXPECT_EQ(r.url->host, c.host) << c.text;
    EXPECT_EQ(r.url->port, c.port) << c.text;
    EXPECT_EQ(r.url->has_credentials, c.credentials) << c.text;
  }
  // A relative name has its own message, which sets it apart from an address that is malformed.
  EXPECT_EQ(parse_url_text("manifest.json").error, "relative URL without a base");
}

TEST(UrlReference, ReferencesResolveAgainstTheChannelFolder) {
  // The trailing slash makes windows-x86_64 a folder, so plain names are added below it.
  // "../preview/x" takes that one segment off and gives /updates/stable/preview/x; surplus ".."
  // steps stop at the root.
  const char* base = "http://127.0.0.1:5000/updates/stable/windows-x86_64/";
  struct Case {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"manifest.json", "http://127.0.0.1:5000/updates/stable/windows-x86_64/manifest.json"},
      {"0123abcd.dat", "http://127.0.0.1:5000/updates/stable/windows-x86_64/0123abcd.dat"},
      {"../preview/x", "http://127.0.0.1:5000/updates/stable/preview/x"},
      {"/elsewhere/m.json?v=2", "http://127.0.0.1:5000/elsewhere/m.json?v=2"},
      {"//evil.example/x", "http://evil.example/x"},
      {"https://other.example/y", "https://other.example/y"},
      {"?q", "http://127.0.0.1:5000/updates/stable/windows-x86_64/?q"},
      {"../../../../../etc", "http://127.0.0.1:5000/etc"},
  };
  // Resolving is not a check of origin: "//evil.example/x" keeps only the scheme of the base and
  // resolves to another host without an error. A caller bound to one host must compare the result.
  for (const auto& c : cases) {
    auto r = resolve_url_text(base, c.reference);
    ASSERT_TRUE(r.url) << c.reference << ": " << r.error;
    EXPECT_EQ(r.url->text, c.resolved) << c.reference;
  }
  // The base has to be an absolute URL itself, or even a plain name is refused.
  EXPECT_FALSE(resolve_url_text("not a base", "x").url);
  // The last segment of a base without a trailing slash is replaced, as a browser would.
  EXPECT_EQ(resolve_url_text("https://up.example/a/manifest.json", "b.dat").url->text, "https://up.example/a/b.dat");
}

}  // namespace
}  // namespace pelk::update
