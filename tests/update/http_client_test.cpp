// The update HTTP client: HTTPS only (loopback http only under the test switch), a valid user
// agent, and redirects followed only on the channel's origin, at most four.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/update_channel.h"
#include "update/http_client.h"

namespace pelk::update {
namespace {

using pelk::test::ChannelServer;

// Hands back the client's pair as it is: a response with an empty text, or no response and the
// reason. The sink answers true for every chunk, so a request made here is not broken off from the
// caller's side; without a body pointer the bytes are dropped.
std::pair<std::optional<HttpResponse>, std::string> fetch(const UpdateHttpClient& client, const std::string& url,
                                                          std::string* body = nullptr) {
  auto sink = [&](const HttpResponse&, std::string_view chunk) {
    if (body) body->append(chunk);
    return true;
  };
  return client.get(url, {}, sink, RequestLimits{.head = std::chrono::milliseconds(10000)});
}

TEST(UpdateHttpClient, RefusesPlainHttpAndBadUserAgents) {
  // A line feed in the agent makes the build fail and leaves the first half of the pair null. The
  // next line shows that bytes above ASCII pass, so the rule is about control characters and not
  // about plain ASCII.
  EXPECT_FALSE(build_update_http_client("https://up.example/", "pelk/1 (a\nb)", false).first);
  EXPECT_TRUE(build_update_http_client("https://up.example/", "pelk/1 (\xe4\xb8\xad)", false).first);
  ChannelServer server;
  server.write_manifest("{}");
  const auto url = server.endpoint() + "/updates/stable/linux-x86_64/manifest.json";
  // Building succeeds even for a loopback http endpoint with the switch off, which is why the
  // pointer can be used unchecked; the refusal comes later, from get().
  auto strict = build_update_http_client(server.endpoint() + "/", "pelk/test", false).first;
  auto [none, error] = fetch(*strict, url);
  EXPECT_FALSE(none);
  EXPECT_EQ(error, url + " is not on the channel's host");
  // The server's own record proves that the URL was turned down before a request went out, not
  // after an answer came back.
  EXPECT_TRUE(server.requests().empty()) << "nothing was sent";
  auto loopback = build_update_http_client(server.endpoint() + "/", "pelk/test", true).first;
  std::string body;
  auto [ok, ok_error] = fetch(*loopback, url, &body);
  ASSERT_TRUE(ok) << ok_error;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(body, "{}");
  auto [other, other_error] = fetch(*loopback, "http://localhost:1/x");
  EXPECT_FALSE(other);
  EXPECT_EQ(other_error, "http://localhost:1/x is not on the channel's host") << "only the channel's origin is asked";
}

TEST(UpdateHttpClient, FollowsRedirectsOnlyOnTheChannelOrigin) {
  ChannelServer server;
  server.write_manifest("{\"ok\":1}");
  // The redirect to localhost reuses the server's port, so the host name is the one thing that
  // differs from the channel's origin.
  const auto port = server.endpoint().substr(server.endpoint().rfind(':') + 1);
  const std::string manifest = "/updates/stable/linux-x86_64/manifest.json";
  // /a reaches the manifest in two hops, inside the limit of four. /l1 needs five (/l2, /l3, /l4,
  // /l5, manifest), one too many, although its last target exists. Doubled braces are literal ones
  // for fmt; {0} is the manifest path and {1} the port.
  server.set_rules(fmt::format(R"({{"redirect": {{"/a": "/b", "/b": "{0}", "/elsewhere": "http://localhost:{1}{0}",
                                  "/l1": "/l2", "/l2": "/l3", "/l3": "/l4", "/l4": "/l5", "/l5": "{0}"}}}})",
                               manifest, port));
  auto client = build_update_http_client(server.endpoint() + "/", "pelk/test", true).first;
  std::string body;
  auto [followed, error] = fetch(*client, server.endpoint() + "/a", &body);
  ASSERT_TRUE(followed) << error;
  EXPECT_EQ(body, "{\"ok\":1}") << "a redirect's own body is dropped";
  auto [away, away_error] = fetch(*client, server.endpoint() + "/elsewhere");
  EXPECT_FALSE(away);
  EXPECT_NE(away_error.find("redirect to another host (localhost)"), std::string::npos) << away_error;
  auto [looped, loop_error] = fetch(*client, server.endpoint() + "/l1");
  EXPECT_FALSE(looped);
  EXPECT_NE(loop_error.find("too many redirects"), std::string::npos) << loop_error;
}

// Each limit ends a request with a text of its own, and an encoded body is refused.
TEST(UpdateHttpClient, LimitsAndCodingsEndARequestWithTheirOwnTexts) {
  ChannelServer server;
  server.write_manifest("{\"ok\":1}");
  const std::string manifest = "/updates/stable/linux-x86_64/manifest.json";
  auto client = build_update_http_client(server.endpoint() + "/", "pelk/test", true).first;
  const auto url = server.endpoint() + manifest;
  const auto second = std::chrono::milliseconds(1000);
  // The expected texts are derived from the limits: a head limit of two seconds reads "within 2s",
  // a chunk limit of one second reads "for 1s", and deadline_text comes back word for word. The
  // other cases allow ten seconds for the head, so that limit does not fire before the one under
  // test.
  struct Case {
    const char* what;
    std::string rules;
    RequestLimits limits;
    std::string error;
    std::chrono::milliseconds deadline_in{0};  // the whole request's deadline, from the case's start
  } cases[] = {
      {"no head", fmt::format(R"({{"silent": {{"{}": true}}}})", manifest), RequestLimits{.head = 2 * second},
       "no response within 2s"},
      {"a head, then a body that stalls", fmt::format(R"({{"hold": {{"{}": 2}}}})", manifest),
       RequestLimits{.head = 10 * second, .chunk = second}, "no data for 1s"},
      {"the whole request's deadline", fmt::format(R"({{"hold": {{"{}": 2}}}})", manifest),
       RequestLimits{.head = 10 * second, .deadline_text = "manifest not received within 1s"},
       "manifest not received within 1s", second},
      {"an encoded body", fmt::format(R"({{"encoding": {{"{}": "gzip"}}}})", manifest), RequestLimits{.head = 10 * second},
       "content encoding \"gzip\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_rules(c.rules);
    auto sink = [](const HttpResponse&, std::string_view) { return true; };
    auto limits = c.limits;
    // The deadline is a point in time, not a span, so it is taken right before the request.
    // Computed in the table, it would already have passed while the earlier cases waited out their
    // limits.
    if (c.deadline_in.count() > 0) limits.deadline = std::chrono::steady_clock::now() + c.deadline_in;
    auto [none, error] = client->get(url, {}, sink, limits);
    EXPECT_FALSE(none);
    EXPECT_EQ(error, c.error);
  }
  // The same rule that made the gzip case fail, now with a value that stands for no coding at all,
  // so the body arrives as it was written.
  server.set_rules(R"({"encoding": {"/updates/stable/linux-x86_64/manifest.json": "IDENTITY"}})");
  std::string body;
  auto [ok, ok_error] = fetch(*client, url, &body);
  ASSERT_TRUE(ok) << ok_error;
  EXPECT_EQ(body, "{\"ok\":1}") << "identity in any letter case passes";
}

}  // namespace
}  // namespace pelk::update
