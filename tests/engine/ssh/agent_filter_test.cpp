// The stand-in agent libssh talks to: it lists only the identity on offer and signs only with
// that key, through the real agent.
#include "engine/ssh/agent_filter.h"

#include "engine/ssh/connect_test_util.h"
#include "engine/ssh/public_key_line.h"
#include "engine/ssh/ssh_wire.h"

namespace pelk::agent {
namespace {

std::vector<std::uint8_t> sign_request(const std::vector<std::uint8_t>& key) {
  std::vector<std::uint8_t> body{kSignRequest};
  SshWriter w(body);
  w.string(key);
  w.string(std::string_view("session data to sign"));
  w.u32(0);
  return body;
}

TEST(AgentFilter, ShowsOneIdentityAndSignsOnlyWithIt) {
  test::TempDir tmp;
  test::TestAgent real(tmp.path());
  auto a = test::generate_key(tmp / "a");
  auto b = test::generate_key(tmp / "b");
  real.add(a);
  real.add(b);
  auto blob = [](const std::filesystem::path& key) {
    return parse_public_key_line(test::read_file(key.string() + ".pub"))->blob;
  };

  auto upstream = AgentConnection::connect(real.socket());
  ASSERT_TRUE(upstream) << upstream.error().message;
  auto listed = upstream->list_identities();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto filter = AgentFilter::start(std::move(*upstream));
  ASSERT_TRUE(filter) << filter.error().message;

  auto client = AgentConnection::connect((*filter)->socket_path());
  ASSERT_TRUE(client) << client.error().message;
  auto none = client->list_identities();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  (*filter)->offer(Identity{blob(b), "b"});
  auto one = client->list_identities();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Identity>{{blob(b), "b"}}));

  auto refused = client->request(sign_request(blob(a)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::vector<std::uint8_t>{kFailure});
  auto signed_answer = client->request(sign_request(blob(b)));
  ASSERT_TRUE(signed_answer);
  ASSERT_FALSE(signed_answer->empty());
  EXPECT_EQ((*signed_answer)[0], kSignResponse);

  const std::string folder = std::filesystem::path((*filter)->socket_path()).parent_path();
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace pelk::agent
