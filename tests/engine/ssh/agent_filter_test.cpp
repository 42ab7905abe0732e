// The stand-in agent libssh talks to: it lists only the identity on offer and signs only with
// that key, through the real agent.
#include "engine/ssh/agent_filter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "engine/ssh/connect_test_util.h"
#include "engine/ssh/public_key_line.h"
#include "engine/ssh/ssh_wire.h"
#include "platform/unique_fd.h"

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

// The socket and its folder go with the filter though its thread still waits for the real agent:
// a program that ends right after leaves nothing behind.
TEST(AgentFilter, ItsFolderGoesWithItWhileItsThreadStillWaits) {
  test::TempDir tmp;
  // A real agent that takes the connection and never answers.
  const std::string silent_path = (tmp / "silent").string();
  UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(silent_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, silent_path.c_str(), silent_path.size() + 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 1), 0);
  auto upstream = AgentConnection::connect(silent_path);
  ASSERT_TRUE(upstream) << upstream.error().message;
  UniqueFd held(::accept(silent.get(), nullptr, nullptr));
  ASSERT_TRUE(held);

  auto filter = AgentFilter::start(std::move(*upstream));
  ASSERT_TRUE(filter) << filter.error().message;
  const std::vector<std::uint8_t> blob{0, 0, 0, 1, 'k'};
  (*filter)->offer(Identity{blob, "k"});
  const std::filesystem::path folder = std::filesystem::path((*filter)->socket_path()).parent_path();
  auto client = AgentConnection::connect((*filter)->socket_path());
  ASSERT_TRUE(client) << client.error().message;
  std::thread asking([&] { (void)client->request(sign_request(blob)); });
  // The signing request reached the silent agent: the filter's thread now waits for its answer.
  pollfd forwarded{held.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&forwarded, 1, static_cast<int>(std::chrono::milliseconds(test::kHangLimit).count())), 1);

  filter->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  held.reset();  // the wait ends
  asking.join();
}

}  // namespace
}  // namespace pelk::agent
