// `pelk update` end to end: a copy of the built program in a temporary program folder, a local
// channel signed with a throwaway key, and the key, address and loopback switch given as settings.
#include <gtest/gtest.h>

#include <filesystem>

#include <sodium.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_channel.h"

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

  ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {program.string(), "--home", home.path().string()});
    ProcessOptions options;
    options.unset_env = {"PELK_JSON", "PELK_HOME", "PELK_OUTPUT_ENCODING"};
    options.env = {{"PELK_UPDATE_URL", server.endpoint()},
                   {"PELK_UPDATE_KEYS", key.env_text()},
                   {"PELK_UPDATE_ALLOW_LOOPBACK_HTTP", "1"}};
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
  // The status view says a newer release waits, not that the folder is up to date.
  auto waiting = cli.run({"update"});
  EXPECT_NE(waiting.out.find("note: 9.9.9 (build 29990101.000000) is available; `pelk update now` installs it\n"),
            std::string::npos)
      << waiting.out;
  EXPECT_EQ(waiting.out.find("(up to date)"), std::string::npos) << waiting.out;
  // A manifest signed by a key the program does not trust is not believed, and the check fails:
  // it may be tampering.
  cli.server.publish(make_key_pair(), newer_release());
  auto refused = cli.run({"update", "check"});
  EXPECT_EQ(refused.exit_code, 125);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error[IO]: no update: the channel manifest was not accepted (bad-signature)\n"
            "hint: nothing was installed: the manifest is not signed by a key this build trusts (the channel or the "
            "network may be tampered with, or PELK_UPDATE_KEYS names other keys)\n");
  auto refused_json = cli.run({"--json", "update", "check"});
  EXPECT_EQ(refused_json.exit_code, 125);
  EXPECT_NE(refused_json.out.find("\"message\":\"no update: the channel manifest was not accepted (bad-signature)\""),
            std::string::npos)
      << refused_json.out;
  auto status = cli.run({"update"});
  EXPECT_NE(status.out.find("last check failed: update manifest not accepted: signature not accepted: no valid signature "
                            "from a known key\nhint: nothing was installed: "),
            std::string::npos)
      << status.out;
}

TEST(UpdateCommand, NowRollsBackAReleaseThatFailsItsSelfTest) {
  UpdateCli cli;
  cli.server.publish(cli.key, newer_release());
  const auto before = file_digest(cli.program);
  auto now = cli.run({"update", "now"});
  EXPECT_EQ(now.exit_code, 125);
  EXPECT_NE(now.err.find("the new version failed its self-test and was rolled back"), std::string::npos) << now.err;
  EXPECT_NE(now.err.find("checking the stable channel\u2026\n"), std::string::npos) << now.err;
  EXPECT_EQ(file_digest(cli.program), before);
  auto status = cli.run({"update"});
  EXPECT_NE(status.out.find("last check failed: the new version failed its self-test"), std::string::npos) << status.out;
  auto again = cli.run({"update", "now"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "up to date (the newest release failed its self-test here and is skipped)\n");
}

TEST(UpdateCommand, ServerErrorsFailClearlyAndTheSwitchTurnsUpdatesOff) {
  UpdateCli cli;
  auto missing = cli.run({"update", "check"});
  EXPECT_EQ(missing.exit_code, 125);
  EXPECT_NE(missing.err.find("manifest: HTTP 404"), std::string::npos) << missing.err;
  auto off = cli.run({"--json", "update", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_NE(off.out.find("\"off_code\":\"auto-update-off\""), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("\"status\":{\"phase\":\"error\""), std::string::npos) << off.out;
  auto on = cli.run({"update", "on"});
  EXPECT_NE(on.out.find("automatic updates: on (the daemon checks once an hour; other commands start a check at most once a day)\n"), std::string::npos)
      << on.out;
  // The detached background run stays silent whatever happens.
  auto background = cli.run({"update", "background"});
  EXPECT_EQ(background.exit_code, 0);
  EXPECT_EQ(background.out, "");
  cli.folder.write("pelk.noupgrade", "");
  auto opted_out = cli.run({"update", "check"});
  EXPECT_EQ(opted_out.exit_code, 64);
}

}  // namespace
}  // namespace pelk::test
