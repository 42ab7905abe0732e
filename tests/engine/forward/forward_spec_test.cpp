/*
 * Runs a table of forward specs through parse_forward_spec and compares the parsed fields, or the
 * complete error text, with what the row expects. A row names its kind because a dynamic forward
 * takes only a bind part and a port, while local and remote ones also need a target. One loop
 * serves both outcomes: it settles whether the row should fail, then checks the fields that apply.
 */
#include "engine/forward/forward_spec.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

struct Case {
  ForwardKind kind;
  const char* text;
  const char* bind_addr;  // nullptr: the parse fails with `error`
  int bind_port;
  const char* target_host;
  int target_port;
  const char* error;
};

constexpr Case kCases[] = {
    {ForwardKind::Dynamic, "8080", "127.0.0.1", 8080, "", 0, nullptr},
    {ForwardKind::Dynamic, "0.0.0.0:1080", "0.0.0.0", 1080, "", 0, nullptr},
    {ForwardKind::Local, "[::1]:8080:localhost:80", "::1", 8080, "localhost", 80, nullptr},
    {ForwardKind::Local, "8080:[fe80::1]:22", "127.0.0.1", 8080, "fe80::1", 22, nullptr},
    {ForwardKind::Local, "+80:db:0080", "127.0.0.1", 80, "db", 80, nullptr},
    {ForwardKind::Local, "0:db:5432", "127.0.0.1", 0, "db", 5432, nullptr},
    {ForwardKind::Remote, "9000:localhost:3000", "127.0.0.1", 9000, "localhost", 3000, nullptr},
    {ForwardKind::Remote, ":9000:h:1", "", 9000, "h", 1, nullptr},
    {ForwardKind::Local, "8080:db", nullptr, 0, nullptr, 0,
     "bad forward spec '8080:db' (expected [bind:]port:host:hostport)"},
    {ForwardKind::Local, "[::1:8080:h:80", nullptr, 0, nullptr, 0,
     "bad forward spec '[::1:8080:h:80' (expected [bind:]port:host:hostport)"},
    {ForwardKind::Dynamic, "a:b:c", nullptr, 0, nullptr, 0, "bad dynamic forward spec 'a:b:c' (expected [bind:]port)"},
    {ForwardKind::Dynamic, "", nullptr, 0, nullptr, 0, "bad port in ''"},
    {ForwardKind::Local, "70000:db:5432", nullptr, 0, nullptr, 0, "bad port in '70000:db:5432'"},
    {ForwardKind::Local, "-1:db:5432", nullptr, 0, nullptr, 0, "bad port in '-1:db:5432'"},
    {ForwardKind::Local, "+:db:5432", nullptr, 0, nullptr, 0, "bad port in '+:db:5432'"},
    {ForwardKind::Local, ":db:5432", nullptr, 0, nullptr, 0, "bad port in ':db:5432'"},
    {ForwardKind::Local, "80:db:65536", nullptr, 0, nullptr, 0, "bad port in '80:db:65536'"},
    {ForwardKind::Remote, "80:db:x", nullptr, 0, nullptr, 0, "bad port in '80:db:x'"},
};

TEST(ForwardSpec, ParsesEveryKindWithItsExactErrors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto spec = parse_forward_spec(c.kind, c.text);
    if (!c.bind_addr) {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().code, ErrorCode::Usage);
      EXPECT_EQ(spec.error().message, c.error);
      EXPECT_FALSE(spec.error().hint);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it are not run.
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->kind, c.kind);
    EXPECT_EQ(spec->bind_addr, c.bind_addr);
    EXPECT_EQ(spec->bind_port, c.bind_port);
    EXPECT_EQ(spec->target_host, c.target_host);
    EXPECT_EQ(spec->target_port, c.target_port);
  }
}

}  // namespace
}  // namespace pelk
