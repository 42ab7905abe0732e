// An engine whose data folder saves a real sshd under host aliases, and a runner that takes
// requests through the engine's door on one run time, for the dispatch tests against a server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "engine/ssh/pool.h"
#include "store/host_store.h"
#include "support/async_run.h"
#include "support/openssh_word.h"
#include "support/scoped_env.h"
#include "support/sshd.h"

namespace pelk::test {

// Saves the server under each alias (key login with the server's user key).
inline Result<void> save_server_hosts(const DataDir& dir, const Sshd& sshd, const std::vector<std::string>& aliases) {
  return rewrite_hosts(open_host_store(dir), [&](std::vector<Host>& hosts) -> Result<void> {
    for (const auto& alias : aliases) {
      Host h;
      h.alias = alias;
      h.host = sshd.host();
      h.port = static_cast<std::uint16_t>(sshd.port());
      h.user = sshd.user();
      h.key = sshd.user_key().string();
      hosts.push_back(h);
    }
    return {};
  });
}

// Saves the first saved host again under each alias, logging in as `user` instead.
inline Result<void> save_host_copies_as_user(const DataDir& dir, const std::string& user,
                                             const std::vector<std::string>& aliases) {
  return rewrite_hosts(open_host_store(dir), [&](std::vector<Host>& hosts) -> Result<void> {
    for (const auto& alias : aliases) {
      Host h = hosts.at(0);
      h.alias = alias;
      h.user = user;
      hosts.push_back(h);
    }
    return {};
  });
}

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = Sshd::start();
    auto saved = save_server_hosts(home_.dir, *sshd_, {"web"});
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Runs the requests in order on one run time, then closes the pool before the run time ends.
  std::vector<Result<JsonValue>> handle_all(std::vector<RequestBody> bodies) {
    return run_io<std::vector<Result<JsonValue>>>(
        [&](asio::io_context&) -> asio::awaitable<std::vector<Result<JsonValue>>> {
          std::vector<Result<JsonValue>> out;
          for (auto& body : bodies) {
            Request request{std::move(body)};
            auto handled = engine_handle_request(home_.engine, std::move(request), ClientInfo{});
            out.push_back(co_await std::move(handled));
          }
          home_.engine->pool->close_all();
          co_return out;
        });
  }

  ScopedEnv no_agent_{"SSH_AUTH_SOCK", nullptr};
  ScopedEnv file_secrets_{"PELK_SECRET_BACKEND", "file"};
  std::unique_ptr<Sshd> sshd_;
  EngineHome home_;
};

// Hosts whose sessions see only some tools: the server's PATH is one folder of links to this
// machine's own.
class RestrictedPathTest : public ::testing::Test {
 protected:
  // Links each tool this machine has into `bin` (made if needed); the names of those it lacks.
  static std::vector<std::string> link_tools(const std::filesystem::path& bin, const std::vector<std::string>& tools) {
    std::filesystem::create_directories(bin);
    std::vector<std::string> missing;
    for (const auto& tool : tools) {
      std::filesystem::path found;
      for (const char* folder : {"/usr/bin", "/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(folder) / tool)) {
          found = std::filesystem::path(folder) / tool;
          break;
        }
      }
      if (found.empty()) {
        missing.push_back(tool);
        continue;
      }
      if (!std::filesystem::exists(bin / tool)) std::filesystem::create_symlink(std::filesystem::canonical(found), bin / tool);
    }
    return missing;
  }
  // A server whose sessions' PATH is `bin` alone, saved as "web" in `home`.
  static std::unique_ptr<Sshd> start_with_path(const std::filesystem::path& bin, EngineHome& home) {
    SshdOptions options;
    options.extra_config = {"SetEnv " + openssh_word("PATH=" + bin.string())};
    auto sshd = Sshd::start(options);
    auto saved = save_server_hosts(home.dir, *sshd, {"web"});
    EXPECT_TRUE(saved) << saved.error().message;
    return sshd;
  }

  ScopedEnv no_agent_{"SSH_AUTH_SOCK", nullptr};
  ScopedEnv file_secrets_{"PELK_SECRET_BACKEND", "file"};
};

}  // namespace pelk::test
