// Whole update runs against a local channel signed with a throwaway key. The program folder is a
// temporary folder holding a stand-in `pelk`; the real binary is only ever read (as a release file).
#include <gtest/gtest.h>
#include "build_paths.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/build_info.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "update/channel_fixture.h"
#include "update/check.h"
#include "update/download.h"
#include "update/release_codec.h"
#include "update/update_folder.h"

namespace pelk::update {
namespace {

namespace fs = std::filesystem;
using pelk::test::TempDir;
using test::ChannelServer;
using test::read_bytes;
using K = Outcome::Kind;

// A program folder whose `pelk` is a copy of /bin/false: its digest differs from every release's.
struct Folder {
  TempDir dir{"pelk-install"};
  // The digest is taken after the copy and kept for the life of the folder, so a later comparison
  // with digest() shows whether a run replaced the program.
  Folder() {
    fs::copy_file("/bin/false", dir / "pelk");
    old_digest = *sha256_file_hex(dir / "pelk");
  }
  // Reads the file again on each call, so it gives what is on disk now. A missing or unreadable
  // program gives an empty text, which fails the comparison with old_digest instead of ending the
  // test with a bad dereference.
  std::string digest() const { return sha256_file_hex(dir / "pelk").value_or(""); }
  std::string old_digest;
};

// The built pelk answers --version with this build's stamp: a release that passes its self-test.
test::ReleaseSpec good_release() {
  test::ReleaseSpec spec;
  // The version must be the stamp of the binary published here, because the self-test compares
  // what the program reports with what the release claims.
  spec.version = std::string(build_stamp_datetime());
  spec.files = {{"pelk", PELK_BINARY}};
  return spec;
}

// One test's world: a signing key, a server and a program folder. Each test makes its own, so
// server rules, failure counts and blocked releases do not pass from one test to another.
struct Channel {
  test::KeyPair key = test::make_key_pair();
  ChannelServer server;
  Folder folder;
  // Gives a new updater over the same server and folder each time. Two runs through two updaters
  // therefore share only what the first left on disk, as two starts of the program would. With
  // install false a newer release is reported as Available and not installed.
  std::shared_ptr<Updater> updater(bool install = true) {
    auto u = test::test_updater(server, key, folder.dir.path());
    u->install_allowed = install;
    return u;
  }
};

TEST(UpdateRun, CheckFindsNothingNewOrANewerRelease) {
  Channel c;
  auto spec = good_release();
  spec.version = "20260101.000000";  // what the test updater runs
  c.server.publish(c.key, spec);
  auto none = run_background_update(*c.updater(false));
  EXPECT_EQ(none.kind, K::NoUpdate);
  EXPECT_EQ(none.text, "UpToDate");
  // The second publish puts a newer release in the same channel, while the folder still holds the
  // record of the first check.
  c.server.publish(c.key, good_release());
  auto u = c.updater(false);
  auto newer = run_background_update(*u);
  EXPECT_EQ(newer.kind, K::Available);
  EXPECT_EQ(newer.version, build_stamp_datetime());
  auto status = read_update_status(status_file_path(c.folder.dir.path()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, UpdatePhase::Idle);
  // The release waits as the target, so the status view does not call the folder up to date.
  EXPECT_EQ(status->target_stamp, newer.version);
  // Idle alone could also stand in a status that no check wrote; the time shows that this check
  // was recorded.
  EXPECT_TRUE(status->checked_at);
  EXPECT_EQ(c.folder.digest(), c.folder.old_digest);
  EXPECT_FALSE(fs::exists(staged_package_path(c.folder.dir.path(), "pelk"))) << "a check downloads nothing";
  EXPECT_TRUE(fs::exists(polled_marker_path(c.folder.dir.path())));
}

// The address path under which the server offers a release file, in the form the server rules and
// the request log use. The server picks the file's name when it publishes, so this is called only
// after publish().
std::string served_path(const Channel& c, const std::filesystem::path& source) {
  return "/updates/stable/linux-x86_64/" + c.server.served_file(source).filename().string();
}

// Each row breaks one thing, runs a whole update and compares the outcome, the status file and the
// program. Whatever goes wrong, the program's digest must stay what it was.
TEST(UpdateRun, RefusalsAndServerErrorsLeaveTheProgramAlone) {
  const std::string manifest = "/updates/stable/linux-x86_64/manifest.json";
  struct Case {
    const char* what;
    std::function<void(Channel&)> setup;
    K kind;
    std::string text;  // the outcome's text equals it, a trailing '*' standing for any text, a '#' for a number
    UpdatePhase phase;
    std::optional<std::string> hint;  // status.json's
    // Runs on the updater just before the update, for rows that need shorter limits. Rows that
    // leave it out keep the test updater's own tuning.
    std::function<void(Updater&)> tune = [](Updater&) {};
    std::uint64_t file_size_limit = 0;  // past it every write fails, as on a full disk; 0: none
  } cases[] = {
      {"bad signature",
       [](Channel& c) { c.server.publish(test::make_key_pair(), good_release()); },
       K::NoUpdate, "bad-signature", UpdatePhase::Idle, std::nullopt},
      {"manifest server error",
       [&](Channel& c) {
         c.server.publish(c.key, good_release());
         // Doubled braces are fmt's way to write one brace, so the server gets {"status":
         // {"/updates/stable/linux-x86_64/manifest.json": 500}}.
         c.server.set_rules(fmt::format(R"({{"status": {{"{}": 500}}}})", manifest));
       },
       K::Failed, "manifest: HTTP 500", UpdatePhase::Error, "check the network or proxy; it retries within the hour"},
      {"manifest body that stalls: only the whole fetch's limit ends it",
       [&](Channel& c) {
         c.server.publish(c.key, good_release());
         c.server.set_rules(fmt::format(R"({{"hold": {{"{}": 0}}}})", manifest));
       },
       K::Failed, "manifest not received within 3s", UpdatePhase::Error,
       "check the network or proxy; it retries within the hour",
       [](Updater& u) {
         // The two limits differ so that the text tells which one ended the fetch: 3s is the
         // manifest's limit, while the request's would read 1s.
         u.tuning.request_timeout = std::chrono::milliseconds(1000);
         u.tuning.manifest_timeout = std::chrono::milliseconds(3000);
       }},
      {"file server error",
       [](Channel& c) {
         c.server.publish(c.key, good_release());
         c.server.set_rules(fmt::format(R"({{"status": {{"{}": 503}}}})", served_path(c, PELK_BINARY)));
       },
       K::Failed, "pelk: HTTP 503", UpdatePhase::Error, "it resumes on the next check"},
      {"file server that never answers",
       [](Channel& c) {
         c.server.publish(c.key, good_release());
         // No head comes at all here, unlike the held bodies, so the request limit of 1000 ms ends
         // it and the text says 1s.
         c.server.set_rules(fmt::format(R"({{"silent": {{"{}": true}}}})", served_path(c, PELK_BINARY)));
       },
       K::Failed, "no response within 1s", UpdatePhase::Error, "it resumes on the next check",
       [](Updater& u) { u.tuning.request_timeout = std::chrono::milliseconds(1000); }},
      {"encoded file",
       [](Channel& c) {
         c.server.publish(c.key, good_release());
         c.server.set_rules(fmt::format(R"({{"encoding": {{"{}": "gzip"}}}})", served_path(c, PELK_BINARY)));
       },
       K::Failed, "content encoding \"gzip\" is not allowed", UpdatePhase::Error, "it resumes on the next check"},
      {"tampered file",
       [](Channel& c) {
         auto spec = good_release();
         spec.files = {{"pelk", "/bin/true"}};
         c.server.publish(c.key, spec);
         auto served = c.server.served_file("/bin/true");
         // Opening for both reading and writing keeps the content, where writing alone would cut
         // the file to nothing. One byte at offset 1000 changes after the manifest was signed, so
         // the length still agrees and only the digest can tell.
         std::fstream f(served, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1000);
         f.put('\x5a');
       },
       K::Failed, "downloaded file rejected: pelk: SHA-256 *", UpdatePhase::Error,
       "it retries on the next check; a version that fails three times is skipped for a day"},
      // The staged file's own failures are the system's text, as they stand.
      {"a folder where the staged file goes",
       [](Channel& c) {
         c.server.publish(c.key, good_release());
         // ensure_update_folder() returns an error or nothing, so false means success. A failed
         // ASSERT in a setup leaves only the lambda; the row itself still runs on.
         ASSERT_FALSE(ensure_update_folder(c.folder.dir.path()));
         // The folder inside makes the staged path a folder that is not empty, which neither
         // unlink nor rmdir can take out of the way.
         fs::create_directories(staged_package_path(c.folder.dir.path(), "pelk") / "kept");
       },
       K::Failed, "File exists", UpdatePhase::Error, "it resumes on the next check"},
      {"a full disk under the one stream",
       [](Channel& c) {
         auto spec = good_release();
         // The small program is fetched as one stream rather than in blocks. It has to be larger
         // than this row's limit of 16384 bytes, or the write would never reach it.
         spec.files = {{"pelk", "/bin/true"}};
         c.server.publish(c.key, spec);
       },
       K::Failed, "File too large", UpdatePhase::Error, "it resumes on the next check", [](Updater&) {},
       16 << 10},
      {"a full disk for the blocks' file",
       [](Channel& c) { c.server.publish(c.key, good_release()); },
       K::Failed, "File too large", UpdatePhase::Error, "it resumes on the next check", [](Updater&) {}, 1 << 20},
      {"a full disk under the blocks",
       [](Channel& c) {
         c.server.publish(c.key, good_release());
         // A download to resume: the staged file has its full length already.
         ASSERT_FALSE(ensure_update_folder(c.folder.dir.path()));
         const auto size = fs::file_size(PELK_BINARY);
         // Growing an empty file needs no data written, and it happens here before the limit is
         // set. Without the full length in place, the run would already fail while making the
         // file, as in the row above, and no block would be named.
         fs::resize_file(c.folder.dir.write("pelk.update/pelk.package", ""), size);
         const std::uint64_t block = c.updater()->tuning.block_size;
         // One count of bytes received for each block, rounded up so that a short last block has
         // its own. With blocks of 1048576 bytes, a file of 2500000 gives (2500000 + 1048575) /
         // 1048576 = 3.
         const std::vector<std::uint64_t> zeros((size + block - 1) / block, 0);
         // The record names the release's real digest and size, so it belongs to this very
         // download, and its zeros leave every block still to fetch. The first write past 4096
         // bytes then fails inside a block.
         ASSERT_TRUE(write_package_meta(Meta{*sha256_file_hex(PELK_BINARY), size, zeros},
                                        package_meta_path(c.folder.dir.path(), "pelk")));
       },
       K::Failed, "pelk block #: File too large", UpdatePhase::Error, "it resumes on the next check", [](Updater&) {},
       4096},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh channel for each row, so a failure counted in one cannot pause or block the release
    // in the next.
    Channel c;
    // Setup comes before the updater is made and tuned, since it publishes the release and sets
    // the rules the run will meet.
    k.setup(c);
    auto u = c.updater();
    k.tune(*u);
    std::optional<Outcome> ran;
    {
      // The limit holds for the whole process, so it covers the run alone and ends with this
      // block; the checks below can then write their output freely. The outcome is declared
      // outside to outlive it.
      std::optional<pelk::test::FileSizeLimit> full;
      if (k.file_size_limit) full.emplace(k.file_size_limit);
      ran = run_background_update(*u);
    }
    const Outcome& out = *ran;
    EXPECT_EQ(out.kind, k.kind);
    if (k.text.ends_with('*')) {
      // Compares everything before the star and leaves the rest open, as for a digest that depends
      // on the system's own /bin/true.
      EXPECT_TRUE(out.text.starts_with(k.text.substr(0, k.text.size() - 1))) << out.text;
    } else if (auto number = k.text.find('#'); number != std::string::npos) {
      const std::string head = k.text.substr(0, number), tail = k.text.substr(number + 1);
      // The outcome must be longer than both ends together, so at least one character stands for
      // the number. For "pelk block #: File too large" the ends take 11 and 16 characters, and
      // "pelk block 3: File too large" has 28, which leaves "3".
      const bool framed = out.text.size() > head.size() + tail.size() && out.text.starts_with(head) && out.text.ends_with(tail);
      const std::string digits = framed ? out.text.substr(head.size(), out.text.size() - head.size() - tail.size()) : "";
      // An empty text has no character that is not a digit, so the search alone would pass it;
      // framed has to be true as well.
      EXPECT_TRUE(framed && digits.find_first_not_of("0123456789") == std::string::npos) << out.text;
    } else {
      EXPECT_EQ(out.text, k.text);
    }
    auto status = read_update_status(status_file_path(c.folder.dir.path()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, k.phase);
    // Compares optionals, so a row with nullopt demands that the status carries no hint at all.
    EXPECT_EQ(status->hint, k.hint);
    EXPECT_EQ(c.folder.digest(), c.folder.old_digest);
  }
}

// A stalled block fails the download only after attempts that brought nothing, each ended by the
// limit on one piece of the body.
TEST(UpdateRun, AStalledBlockEndsWithTheLimitOfOneChunk) {
  Channel c;
  c.server.publish(c.key, good_release());
  // The server sends the head and then holds the body back at byte 0, so the limit on the wait for
  // data is what ends each attempt.
  c.server.set_rules(fmt::format(R"({{"hold": {{"{}": 0}}}})", served_path(c, PELK_BINARY)));
  auto u = c.updater();
  // Long enough for every head to come on a busy machine; the body never comes.
  u->tuning.request_timeout = std::chrono::milliseconds(5000);
  auto out = run_background_update(*u);
  ASSERT_EQ(out.kind, K::Failed);
  // Only the start and the end are fixed. The number between them is left open, since blocks can
  // be under way together and which one gives up first is not settled.
  EXPECT_TRUE(out.text.starts_with("pelk block ")) << out.text;
  EXPECT_TRUE(out.text.ends_with(": no data for 5s")) << out.text;
}

TEST(UpdateRun, InstallsAtomicallyAfterTheSelfTest) {
  Channel c;
  c.server.publish(c.key, good_release());
  // Every updater of this test takes itself for version 20260101.000000, even after the install.
  // The second run below can therefore learn that the release is in place only from the folder.
  auto out = run_background_update(*c.updater());
  ASSERT_EQ(out.kind, K::NewlyInstalled) << out.text;
  EXPECT_EQ(c.folder.digest(), *sha256_file_hex(PELK_BINARY));
  auto state = load_update_state(state_file_path(c.folder.dir.path()));
  ASSERT_TRUE(state.installed);
  EXPECT_EQ(state.installed->version, build_stamp_datetime());
  // Nothing may stay pending after a finished install.
  EXPECT_FALSE(state.pending);
  EXPECT_TRUE(list_backup_files(c.folder.dir.path()).empty()) << "the old program goes once the new one passed";
  EXPECT_EQ(read_update_status(status_file_path(c.folder.dir.path()))->phase, UpdatePhase::Installed);
  // The same release again: already on disk.
  EXPECT_EQ(run_background_update(*c.updater()).kind, K::AlreadyInstalled);
}

TEST(UpdateRun, AFailedSelfTestRollsBackAndBlocksTheRelease) {
  Channel c;
  auto spec = good_release();
  spec.files = {{"pelk", "/bin/true"}};  // a 64-bit program that reports no build of ours
  c.server.publish(c.key, spec);
  auto out = run_background_update(*c.updater());
  ASSERT_EQ(out.kind, K::Failed);
  EXPECT_TRUE(out.text.starts_with("the new version failed its self-test and was rolled back: ")) << out.text;
  // Blocked from now on: nothing retries it, and the hint says so.
  EXPECT_EQ(read_update_status(status_file_path(c.folder.dir.path()))->hint,
            "the next check skips this release; a later release will be installed as usual");
  // The reason after the fixed start names the build that was expected, so the text tells a wrong
  // build from a program that did not start.
  EXPECT_NE(out.text.find("expected build " + std::string(build_stamp_datetime())), std::string::npos) << out.text;
  EXPECT_EQ(c.folder.digest(), c.folder.old_digest);
  // The rejected program is moved aside and kept, not deleted: the quarantined file has the digest
  // of the release's file, while the old program is back in its place.
  EXPECT_EQ(sha256_file_hex(quarantine_path(c.folder.dir.path(), "pelk")).value_or(""), *sha256_file_hex("/bin/true"));
  auto state = load_update_state(state_file_path(c.folder.dir.path()));
  EXPECT_EQ(state.blocked.size(), 1u);
  EXPECT_FALSE(state.pending);
  ASSERT_TRUE(state.failures);
  // Counted as a failed install, apart from the failed downloads that lead to a pause.
  EXPECT_EQ(state.failures->install, 1u);
  // The channel still offers the same release. The block is read from the state file by a new
  // updater, and the run ends without an error.
  auto again = run_background_update(*c.updater());
  EXPECT_EQ(again.kind, K::NoUpdate);
  EXPECT_EQ(again.text, "Blocked");
}

TEST(UpdateRun, ATruncatedDownloadResumesWithRangedBlocks) {
  Channel c;
  c.server.publish(c.key, good_release());
  const auto path = served_path(c, PELK_BINARY);
  // A few answers are cut short, then the server fails until the blocks run out of retries.
  c.server.set_rules(fmt::format(R"({{"truncate": {{"{0}": [100000, 1000000]}}, "status_after": {{"{0}": [6, 500]}}}})", path));
  auto u = c.updater();
  auto first = run_background_update(*u);
  ASSERT_EQ(first.kind, K::Failed);
  EXPECT_EQ(c.folder.digest(), c.folder.old_digest);
  const auto meta_path = package_meta_path(c.folder.dir.path(), "pelk");
  auto meta = read_package_meta(meta_path);
  ASSERT_TRUE(meta);
  std::uint64_t kept = 0;
  // done holds the bytes received for each block, so the sum is what a later run need not fetch
  // again.
  for (auto d : meta->done) kept += d;
  EXPECT_GT(kept, 0u) << "the bytes that arrived are on record";
  // The log keeps growing over both runs; its length now marks where the second run's requests
  // begin.
  const auto before = c.server.requests().size();
  // An empty rule set lifts the cuts and the errors, so the second run meets a sound server.
  c.server.set_rules("{}");
  auto second = run_background_update(*c.updater());
  ASSERT_EQ(second.kind, K::NewlyInstalled) << second.text;
  EXPECT_EQ(c.folder.digest(), *sha256_file_hex(PELK_BINARY));
  // The download record goes once the file is complete and installed.
  EXPECT_FALSE(fs::exists(meta_path));
  // The second run asked for no block from its start again where bytes were kept.
  auto requests = c.server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    // A log entry holds the path and the range asked for. This range is the whole first block,
    // 1048576 bytes from 0; a resumed one starts further in, such as bytes=100000-1048575, and
    // does not match.
    EXPECT_EQ(requests[i].find(path + " bytes=0-1048575"), std::string::npos) << requests[i];
  }
}

// Each failed download that brought less than 1 MiB counts; the third pauses the release for a day.
TEST(UpdateRun, TheThirdFailureOfARelease) {
  Channel c;
  c.server.publish(c.key, good_release());
  c.server.set_rules(fmt::format(R"({{"status": {{"{}": 503}}}})", served_path(c, PELK_BINARY)));
  for (int i = 0; i < 3; ++i) {
    // A new updater each time, so the count can grow from 1 to 3 only through the state file.
    auto out = run_background_update(*c.updater());
    ASSERT_EQ(out.kind, K::Failed) << out.text;
    auto state = load_update_state(state_file_path(c.folder.dir.path()));
    ASSERT_TRUE(state.failures);
    EXPECT_EQ(state.failures->download, static_cast<std::uint32_t>(i + 1));
    // The time of the pause is set by the third failure (i == 2) and must be absent after the
    // first two.
    EXPECT_EQ(state.failures->tripped_at.has_value(), i == 2);
  }
  // The server would still answer 503, so an outcome other than Failed shows that the file was not
  // tried again.
  auto paused = run_background_update(*c.updater());
  EXPECT_EQ(paused.kind, K::NoUpdate);
  EXPECT_EQ(paused.text, "BreakerOpen");
}

// An address off the channel's origin is never asked.
TEST(UpdateRun, AChannelAddressThatIsNotHttpsIsNeverFetched) {
  Channel c;
  c.server.publish(c.key, good_release());
  struct Case {
    std::string base;
    // Empty where only the failure counts and its wording is left open.
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/updates/stable/linux-x86_64/",
       "ftp://127.0.0.1/updates/stable/linux-x86_64/manifest.json is not on the channel's host"},
      {"no address at all/", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    auto u = c.updater();
    // Only the channel's address changes; the server holds a good release that would install if it
    // were asked.
    u->base_url = k.base;
    auto out = run_background_update(*u);
    EXPECT_EQ(out.kind, K::Failed);
    if (!k.error.empty()) {
      EXPECT_EQ(out.text, k.error);
    }
    EXPECT_EQ(read_update_status(status_file_path(c.folder.dir.path()))->hint,
              "check the network or proxy; it retries within the hour");
  }
  // Both rows share one server, so an empty log covers the two runs together.
  EXPECT_TRUE(c.server.requests().empty());
}

TEST(UpdateRun, OneRunAtATimePerProgramFolder) {
  Channel c;
  c.server.publish(c.key, good_release());
  // The test itself plays the other run. The lock stays held until the test ends, so both runs
  // below meet a taken folder.
  auto held = acquire_update_lock(c.folder.dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<UpdateLock>(held));
  auto u = c.updater();
  // A short wait, since the lock is not released and the run would otherwise wait out its usual
  // limit.
  u->tuning.lock_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(run_background_update(*u).kind, K::Busy);
  // The lock is still held, yet the answer changes from Busy to Refused: the marker file is heeded
  // before the run waits for its turn.
  c.folder.dir.write("pelk.update/noupgrade", "");
  EXPECT_EQ(run_background_update(*u).kind, K::Refused);
}

}  // namespace
}  // namespace pelk::update
