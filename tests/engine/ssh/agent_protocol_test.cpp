// The agent messages the stand-in agent reads and writes, and the key a certificate held by an
// agent is offered as.
#include "engine/ssh/agent_protocol.h"

#include "engine/ssh/public_key_line.h"
#include "engine/ssh/ssh_wire.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace pelk::agent {
namespace {

// Strips the four-byte length in front of a message, since the parsers take the body alone. The
// message must hold at least four bytes.
std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& framed) {
  return {framed.begin() + 4, framed.end()};
}

TEST(AgentProtocol, IdentityListsAndSignRequestsDecode) {
  // An empty key with an empty comment must survive the round trip too.
  const std::vector<Identity> ids{{{1, 2, 3}, "first"}, {{}, ""}, {{9}, "third key"}};
  auto framed = identities_answer(ids);
  ASSERT_GE(framed.size(), 5u);
  // The two low length bytes are enough for so short a message: 5 bytes of type and count plus 16,
  // 8 and 18 for the identities make 47.
  EXPECT_EQ(framed.size() - 4, (std::size_t{framed[2]} << 8 | framed[3]));
  auto back = parse_identities_answer(body_of(framed));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ids);

  // The last comment now claims nine bytes and has eight, so the whole list is refused.
  auto truncated = body_of(framed);
  truncated.pop_back();
  EXPECT_FALSE(parse_identities_answer(truncated));
  EXPECT_FALSE(parse_identities_answer(std::vector<std::uint8_t>{kFailure}));

  std::vector<std::uint8_t> sign{kSignRequest};
  SshWriter w(sign);
  w.string(std::vector<std::uint8_t>{7, 7});
  w.string(std::string_view("data"));
  w.u32(0);
  EXPECT_EQ(sign_request_key(sign), (std::vector<std::uint8_t>{7, 7}));
  // Two bytes cannot hold the key's four-byte length.
  EXPECT_FALSE(sign_request_key(std::vector<std::uint8_t>{kSignRequest, 0, 0}));
}

TEST(AgentProtocol, ACertificateIsOfferedAsTheKeyItCertifies) {
  test::TempDir tmp;
  auto ca = test::generate_key(tmp / "ca");
  auto key = test::generate_key(tmp / "user");
  auto plain = parse_public_key_line(test::read_file(key.string() + ".pub"));
  ASSERT_TRUE(plain);
  Identity as_is{plain->blob, "pelk-test"};
  auto offered = offered_key(as_is);
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, as_is);

  // Signing writes the certificate beside the public key, as user-cert.pub.
  auto signing = test::run_process({"ssh-keygen", "-q", "-s", ca.string(), "-I", "t", "-n", "root", key.string() + ".pub"});
  ASSERT_EQ(signing.exit_code, 0) << signing.err;
  auto cert = parse_public_key_line(test::read_file(key.string() + "-cert.pub"));
  ASSERT_TRUE(cert) << cert.error().message;
  offered = offered_key(Identity{cert->blob, "cert comment"});
  ASSERT_TRUE(offered);
  // The certificate's own comment is dropped, while a plain key above kept its comment.
  EXPECT_EQ(offered->blob, plain->blob);
  EXPECT_EQ(offered->comment, "");
}

}  // namespace
}  // namespace pelk::agent
