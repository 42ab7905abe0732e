// No program a test starts may reach the publisher's update channel: the programs built here sit in
// an opted-out folder, and every test process points the channel at a closed port on 127.0.0.1,
// which each command, daemon and detached run it starts inherits.
#include <gtest/gtest.h>
#include "build_paths.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/guard/update_channel_guard.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// The "update" events of a data folder's event log.
std::vector<nlohmann::ordered_json> update_events(const TempDir& home) {
  std::vector<nlohmann::ordered_json> out;
  std::string text = home.read("logs/events.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto event = nlohmann::ordered_json::parse(text.substr(start, end - start));
    if (event["event"] == "update") out.push_back(std::move(event));
    start = end + 1;
  }
  return out;
}

TEST(UpdateGuard, TheChannelOfEveryTestProcessIsAClosedLoopbackPort) {
  const std::string endpoint = guarded_update_endpoint();
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
  const char* url = std::getenv("PELK_UPDATE_URL");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url, endpoint);

  // The built programs' folders are opted out: no command or daemon started from them checks.
  for (const std::string& binary : {pelk_binary(), std::string(PELK_OTHER_BUILD_BINARY)}) {
    SCOPED_TRACE(binary);
    EXPECT_TRUE(fs::exists(fs::path(binary).parent_path() / "pelk.noupgrade"));
    TempDir home("pelk-guard-home");
    auto status = run_process({binary, "--home", home.path().string(), "--json", "update"});
    EXPECT_NE(status.out.find("\"off_code\":\"noupgrade\""), std::string::npos) << status.out;
  }

  // A copy elsewhere does check, the way a daemon's task and a detached run do, and asks only the
  // closed local port: the check and the silent background run both record that one address.
  TempDir folder("pelk-guard-program");
  TempDir home("pelk-guard-home");
  fs::copy_file(pelk_binary(), folder / "pelk");
  fs::permissions(folder / "pelk", fs::perms::owner_all);
  const std::string program = (folder / "pelk").string();
  auto check = run_process({program, "--home", home.path().string(), "update", "check"});
  EXPECT_EQ(check.exit_code, 125) << check.out << check.err;
  const std::string manifest = endpoint + "/updates/stable/linux-x86_64/manifest.json";
  EXPECT_NE(check.err.find("(" + manifest + ")"), std::string::npos) << check.err;
  auto background = run_process({program, "--home", home.path().string(), "update", "background"});
  EXPECT_EQ(background.exit_code, 0);
  EXPECT_EQ(background.out, "");

  auto events = update_events(home);
  std::size_t fetches = 0;
  for (const auto& event : events) {
    if (!event.contains("error")) continue;
    ++fetches;
    EXPECT_EQ(event["step"], "manifest-fetch-failed") << event.dump();
    EXPECT_NE(event["error"].get<std::string>().find("(" + manifest + ")"), std::string::npos) << event.dump();
  }
  EXPECT_EQ(fetches, 2u);
}

}  // namespace
}  // namespace pelk::test
