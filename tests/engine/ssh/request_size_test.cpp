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

}  // namespace
}  // namespace pelk::ssh
