// `pelk update` end to end: a copy of the built program in a temporary program folder, a local
// channel signed with a throwaway key, and the key, address and loopback switch given as settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/leftover_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_channel.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::string file_digest(const fs::path& path) {
  auto bytes = read_bytes(path);
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

struct UpdateCli {
  TempDir folder{"pelk-program"};
  TempDir home{"pelk-home"};
  KeyPair key = make_key_pair();
  ChannelServer server;
  fs::path program = folder / "pelk";

  UpdateCli() {
    fs::copy_file(pelk_binary(), program);
    fs::permissions(program, fs::perms::owner_all);
  }
  // A run an install started in the background (it brings the agents' skills in line) goes with
  // the program folder.
  ~UpdateCli() {
    end_processes_of_folder(folder.path());
    end_processes_of_folder(home.path());
  }
  UpdateCli(const UpdateCli&) = delete;
  UpdateCli& operator=(const UpdateCli&) = delete;

  // `env` wins over the channel settings.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), {program.string(), "--home", home.path().string()});
    ProcessOptions options;
    options.unset_env = {"PELK_JSON", "PELK_HOME", "PELK_OUTPUT_ENCODING"};
    options.env = {{"PELK_UPDATE_URL", server.endpoint()},
                   {"PELK_UPDATE_KEYS", key.env_text()},
                   {"PELK_UPDATE_ALLOW_LOOPBACK_HTTP", "1"}};
    for (auto& [k, v] : env) options.env[k] = v;
    return run_process(args, options);
  }
};

// A release newer than any build, whose program (a 64-bit system tool) reports no build of ours:
// it fails its self-test.
ReleaseSpec newer_release() {
  ReleaseSpec spec;
  spec.version = "29990101.000000";
  spec.display = "9.9.9";
  spec.files = {{"pelk", "/bin/true"}};
  return spec;
}

TEST(UpdateCommand, CheckReportsWhatTheSignedChannelOffers) {
  UpdateCli cli;
  cli.server.publish(cli.key, newer_release());
  auto text = cli.run({"update", "check"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "9.9.9 (build 29990101.000000) is available; it installs in the background, or now with "
                      "`pelk update now`\n");
  auto json = cli.run({"--json", "update", "check"});
  EXPECT_EQ(json.out, "{\"outcome\":\"available\",\"display\":\"9.9.9\",\"version\":\"29990101.000000\"}\n");
  // A newer release waits: the status view says so and does not call the folder up to date.
  auto waiting = cli.run({"update"});
  EXPECT_NE(waiting.out.find("last check: "), std::string::npos) << waiting.out;
  EXPECT_EQ(waiting.out.find("(up to date)"), std::string::npos) << waiting.out;
  EXPECT_NE(waiting.out.find("\n9.9.9 (build 29990101.000000) is available; it installs in the background, or now "
                             "with `pelk update now`\nlast check: "),
            std::string::npos)
      << waiting.out;
  // A manifest signed by a key the program does not trust is not believed: no update.
  cli.server.publish(make_key_pair(), newer_release());
  auto refused = cli.run({"update", "check"});
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "no update: the channel manifest was not accepted (bad-signature)\n");
  auto refused_json = cli.run({"--json", "update", "check"});
  EXPECT_EQ(refused_json.out, "{\"outcome\":\"none\",\"detail\":\"bad-signature\"}\n");
  auto status = cli.run({"update"});
  EXPECT_NE(status.out.find("note: update manifest not accepted: signature not accepted: no valid signature from a "
                            "known key\n"),
            std::string::npos)
      << status.out;
  // A newer release whose files the program folder already holds: installed, as a fresh install says.
  auto here = newer_release();
  here.files = {{"pelk", cli.program}};
  cli.server.publish(cli.key, here);
  auto installed = cli.run({"update", "check"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed 9.9.9 (build 29990101.000000): new commands use it; the daemon switches when idle; "
                           "restart the desktop app to switch it too\n");
}

TEST(UpdateCommand, NowRollsBackAReleaseThatFailsItsSelfTest) {
  UpdateCli cli;
  cli.server.publish(cli.key, newer_release());
  const auto before = file_digest(cli.program);
  auto now = cli.run({"update", "now"});
  EXPECT_EQ(now.exit_code, 125);
  EXPECT_NE(now.err.find("the new version failed its self-test and was rolled back"), std::string::npos) << now.err;
  // The release is blocked here now: the hint says the next check skips it, not that it is retried.
  const std::string skipped = "the next check skips this release; a later release will be installed as usual";
  EXPECT_NE(now.err.find("\nhint: " + skipped + "; `pelk update status` shows the state\n"), std::string::npos)
      << now.err;
  EXPECT_NE(now.err.find("checking the stable channel\u2026\n"), std::string::npos) << now.err;
  EXPECT_EQ(file_digest(cli.program), before);
  auto status = cli.run({"update"});
  EXPECT_NE(status.out.find("last check failed: the new version failed its self-test"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nhint: " + skipped + "\n"), std::string::npos) << status.out;
  auto again = cli.run({"update", "now"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "up to date (the newest release failed its self-test here and is skipped)\n");
}

// An address that is not https is never asked.
TEST(UpdateCommand, AChannelAddressOffHttpsIsNeverAsked) {
  UpdateCli cli;
  for (const std::string url : {"http://updates.example.com", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(url);
    auto now = cli.run({"update", "now"}, {{"PELK_UPDATE_URL", url}, {"PELK_UPDATE_ALLOW_LOOPBACK_HTTP", "0"}});
    EXPECT_EQ(now.exit_code, 125);
    EXPECT_NE(now.err.find(fmt::format("error[IO]: {}/updates/stable/linux-x86_64/manifest.json is not on the channel's host\n"
                                       "hint: it is retried automatically; `pelk update status` shows the state\n",
                                       url)),
              std::string::npos)
        << now.err;
  }
  EXPECT_TRUE(cli.server.requests().empty());
}

// A killed `update now` leaves its last phase in status.json for good; the next look finds its
// process gone and reports the run as interrupted, and says how to start it again.
TEST(UpdateCommand, AKilledRunReadsAsInterrupted) {
  UpdateCli cli;
  cli.server.publish(cli.key, newer_release());
  const auto path = "/updates/stable/linux-x86_64/" + cli.server.served_file("/bin/true").filename().string();
  cli.server.set_rules(fmt::format(R"({{"hold": {{"{}": 1000}}}})", path));
  ProcessResult killed;
  std::thread run([&] { killed = cli.run({"update", "now"}); });
  const fs::path status_path = cli.folder / "pelk.update" / "status.json";
  pid_t writer = 0;
  bool downloading = wait_until([&] {
    auto status = nlohmann::json::parse(read_file(status_path), nullptr, false);
    if (status.is_discarded() || status.value("phase", "") != "downloading") return false;
    writer = status.value("pid", 0);
    return writer > 0;
  });
  if (downloading) ::kill(writer, SIGKILL);
  run.join();
  ASSERT_TRUE(downloading) << read_file(status_path);
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);

  auto view = cli.run({"update"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_NE(view.out.find(fmt::format("last check failed: the update run was interrupted while downloading 9.9.9")),
            std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("hint: `pelk update now` starts it again; the download resumes where it stopped\n"),
            std::string::npos)
      << view.out;
  EXPECT_EQ(view.out.find("downloading 9.9.9:"), std::string::npos) << view.out;
  auto json = nlohmann::json::parse(cli.run({"--json", "update"}).out);
  EXPECT_EQ(json["status"]["phase"], "error") << json.dump();
}

TEST(UpdateCommand, ServerErrorsFailClearlyAndTheSwitchTurnsUpdatesOff) {
  UpdateCli cli;
  auto missing = cli.run({"update", "check"});
  EXPECT_EQ(missing.exit_code, 125);
  EXPECT_NE(missing.err.find("manifest: HTTP 404"), std::string::npos) << missing.err;
  // The update event: its own fields first, then the tool, the caller and the step.
  EXPECT_NE(read_file(cli.home / "logs" / "events.jsonl")
                .find("\"event\":\"update\",\"error\":\"manifest: HTTP 404\",\"tool\":\"pelk\",\"by\":\"cli\","
                      "\"step\":\"manifest-fetch-failed\"}\n"),
            std::string::npos)
      << read_file(cli.home / "logs" / "events.jsonl");
  auto off = cli.run({"--json", "update", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_NE(off.out.find("\"off_code\":\"auto-update-off\""), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("\"status\":{\"phase\":\"error\""), std::string::npos) << off.out;
  auto on = cli.run({"update", "on"});
  EXPECT_NE(on.out.find("automatic updates: on (the daemon and the desktop app check once an hour)\n"), std::string::npos)
      << on.out;
  // The detached background run stays silent whatever happens.
  auto background = cli.run({"update", "background"});
  EXPECT_EQ(background.exit_code, 0);
  EXPECT_EQ(background.out, "");
  // Opted out by the marker beside the program: every text names that marker.
  cli.folder.write("pelk.noupgrade", "");
  auto opted_out = cli.run({"update", "check"});
  EXPECT_EQ(opted_out.exit_code, 64);
  EXPECT_EQ(opted_out.err, "error[USAGE]: updates are switched off for this folder (pelk.noupgrade)\n"
                           "hint: delete pelk.noupgrade in the program folder to turn them on\n");
  auto view = cli.run({"update"});
  EXPECT_NE(view.out.find("automatic updates: off (updates are switched off for this folder (pelk.noupgrade))\n"
                          "hint: delete pelk.noupgrade in the program folder to turn them on\n"),
            std::string::npos)
      << view.out;
}

// A config.toml that does not read ends every action with its error, the internal ones too.
TEST(UpdateCommand, AnUnreadableConfigFailsEveryAction) {
  UpdateCli cli;
  cli.home.write("config.toml", "exec_per_host = [\n");
  auto status = cli.run({"update", "status"});
  EXPECT_EQ(status.exit_code, 125) << status.err;
  ASSERT_TRUE(status.err.starts_with("error[IO]: toml parse: ")) << status.err;
  for (const char* action : {"background", "post-install", "check"}) {
    SCOPED_TRACE(action);
    auto r = cli.run({"update", action});
    EXPECT_EQ(r.exit_code, status.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, status.err);
  }
}

}  // namespace
}  // namespace pelk::test
