#include "engine/ssh/request_size.h"

#include <gtest/gtest.h>

namespace pelk::ssh {
namespace {

// OpenSSH drops a connection on a packet over 256 KiB; any other server is only promised to take
// 32 KiB payloads. The limits leave a KiB for the request's own fields.
TEST(ExecCommandLimit, ByTheServersIdentification) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", 261120},
      {"SSH-2.0-OpenSSH_10.0p2", 261120},
      {"SSH-2.0-dropbear_2022.83", 31744},
      {"SSH-2.0-libssh_0.10.6", 31744},
      {"", 31744},
  };
  for (const auto& [banner, limit] : cases) EXPECT_EQ(exec_command_limit(banner), limit) << banner;
  const Error e = exec_command_too_long(300000, 261120);
  EXPECT_EQ(e.code, ErrorCode::Usage);
  EXPECT_TRUE(e.message.starts_with("command too long: 300000 bytes as sent, and the server takes at most 261120"));
  EXPECT_TRUE(e.hint);
}

// The smaller bound refuses first: the host's one argument (128 KiB with its NUL) under OpenSSH,
// the request under any other server.
TEST(ExecCommandLimit, TheSmallerBoundRefuses) {
  const struct {
    std::string_view banner;
    std::size_t size;
    std::string_view message;  // empty: it goes
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1", 131071, ""},
      {"SSH-2.0-OpenSSH_9.2p1", 131072,
       "command too long: 131072 bytes as sent, and the host's shell takes at most 131071 as its one argument"},
      {"SSH-2.0-OpenSSH_9.2p1", 300000,
       "command too long: 300000 bytes as sent, and the host's shell takes at most 131071 as its one argument"},
      {"SSH-2.0-dropbear_2022.83", 31744, ""},
      {"SSH-2.0-dropbear_2022.83", 31745,
       "command too long: 31745 bytes as sent, and the server takes at most 31744 in one request"},
      {"SSH-2.0-dropbear_2022.83", 200000,
       "command too long: 200000 bytes as sent, and the server takes at most 31744 in one request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.banner << " " << c.size);
    const auto refusal = exec_command_refusal(c.size, c.banner);
    if (c.message.empty()) {
      EXPECT_FALSE(refusal);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, ErrorCode::Usage);
    EXPECT_TRUE(refusal->message.starts_with(c.message)) << refusal->message;
    EXPECT_TRUE(refusal->message.ends_with("; nothing was sent")) << refusal->message;
    EXPECT_TRUE(refusal->hint && refusal->hint->starts_with("send a long script on standard input")) << *refusal->hint;
  }
}

}  // namespace
}  // namespace pelk::ssh
