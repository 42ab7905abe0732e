/*
 * Checks the one-line JSON form of a request envelope in both directions: the exact text written,
 * the value read back from it, and the refusals for malformed input. The writing tests start from
 * one shared sample and change single fields, so an expected line differs from it only where the
 * test says. Member order is fixed when writing, with the token first, but free when reading.
 */
#include "core/channel/envelope.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

Envelope sample() {
  Envelope e;
  e.token = "tok";
  e.version = "0.4.6+1/2";
  e.client_pid = 42;
  e.client_cwd = "/home/me";
  e.request = Request{req::HostTest{"web"}};
  return e;
}

TEST(Envelope, WritesTokenFirstAndObserverOnlyWhenSet) {
  Envelope e = sample();
  EXPECT_EQ(encode_envelope(e),
            R"({"token":"tok","version":"0.4.6+1/2","client_pid":42,"client_cwd":"/home/me",)"
            R"("request":{"method":"host_test","params":{"host":"web"}}})");
  // Once set, the flag stands between client_cwd and request. A missing client_cwd is not dropped
  // like an unset flag but written as null, and a request without parameters has no params member.
  e.observer = true;
  e.client_cwd.reset();
  e.request = Request{req::Ping{}};
  EXPECT_EQ(encode_envelope(e),
            R"({"token":"tok","version":"0.4.6+1/2","client_pid":42,"client_cwd":null,"observer":true,)"
            R"("request":{"method":"ping"}})");
}

TEST(Envelope, ReadsBackWhatItWrites) {
  Envelope e = sample();
  e.observer = true;
  auto back = decode_envelope(encode_envelope(e));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
}

TEST(Envelope, WritesARequestGivenApartAsIfItWereInside) {
  // A client's request with a large input is written from where it is, not copied in.
  ExecParams exec{.host = "web", .command = "wc -c", .stdin_b64 = std::string(3 << 20, 'A')};
  // The shapes differ on purpose: no parameters, a 3 MiB input (3 << 20 bytes), the same
  // parameters nested beside an id, and a file write.
  const Request requests[] = {Request{req::Ping{}}, Request{exec}, Request{req::ExecStart{"id1", exec}},
                              Request{req::FileWrite{.host = "web", .path = "/tmp/f", .content_b64 = "eA=="}}};
  for (const Request& request : requests) {
    SCOPED_TRACE(request.method_name());
    Envelope inside = sample();
    inside.request = request;
    Envelope apart = sample();  // its own request (host_test) is not written
    const std::string line = encode_envelope(apart, request);
    EXPECT_EQ(line, encode_envelope(inside));
    auto back = decode_envelope(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, inside);
  }
}

TEST(Envelope, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // The unknown member holds an array with an object in it, so a whole nested value has to be
  // passed over. client_cwd and observer are absent and come back empty and false, so neither is
  // required.
  auto e = decode_envelope(
      R"( {"request":{"method":"ping"},"extra":[1,{"x":2}],"client_pid":7,"version":"v","token":"t"} )");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->client_pid, 7u);
  EXPECT_FALSE(e->client_cwd);
  EXPECT_FALSE(e->observer);
}

TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  struct Case {
    const char* line;
    const char* message;  // the start of the reader's message
  };
  const Case cases[] = {
      {R"({"token":"t","version":"v","request":{"method":"ping"}})", "missing field `client_pid`"},
      {R"({"token":"t","version":"v","client_pid":1})", "missing field `request`"},
      {R"({"token":"t","token":"u","version":"v","client_pid":1,"request":{"method":"ping"}})",
       "duplicate field `token`"},
      {R"({"token":"t","version":"v","client_pid":-1,"request":{"method":"ping"}})", "invalid value"},
      {R"({"token":"t","version":"v","client_pid":1,"request":{"method":"ping"}} x)", "trailing characters"},
      {R"({"token":"t","version":"v","client_pid":1,"request":{"method":"nope"}})", "unknown variant `nope`"},
      {"[1]", "invalid type: sequence, expected struct Envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = decode_envelope(c.line);
    ASSERT_FALSE(e);
    // Only the start is compared, which leaves out the position that text() adds after the
    // message.
    EXPECT_TRUE(e.error().text().starts_with(c.message)) << e.error().text();
  }
}

}  // namespace
}  // namespace pelk
