// `pelk config` and `pelk config import DIR` through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"
#include "store/config.h"

namespace pelk::test {
namespace {

// ordered_json keeps members in the order they were parsed, so the keys come back as the command
// printed them; plain nlohmann::json would sort them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A complete table ending in a blank line, so entries can be joined into one hosts.toml.
std::string host_entry(const std::string& alias) {
  return "[[hosts]]\nalias = \"" + alias + "\"\nhost = \"10.0.0.1\"\nport = 22\nuser = \"root\"\n\n";
}

TEST(ConfigCommand, ShowsThePathsAndTheDefaults) {
  PelkHome home;
  auto r = home.run({"config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string root = home.path().string();
  const std::string head = "home: " + root + "\nconfig: " + root + "/config.toml\nhosts: " + root +
                           "/hosts.toml\nsecret backend: File\n\n";
  // ASSERT, because the cut below is right only when the output starts with exactly this head.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  std::string toml = r.out.substr(head.size());
  EXPECT_TRUE(toml.starts_with("max_output_bytes = 16000\n")) << toml;
  EXPECT_TRUE(toml.ends_with("auto_update = true\nupdate_channel = \"stable\"\n")) << toml;
  // Every key shows, the empty list of responders too.
  EXPECT_NE(toml.find("\ncompression = false\nresponders = []\noutputs_retention_hours = 48\noutputs_max_mb = 4096\n"),
            std::string::npos)
      << toml;
  // Reading the shown text back must give a default Config, so a wrongly printed value fails even
  // when no text check above names its key.
  auto parsed = parse_config_toml(toml);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, Config{});
}

TEST(ConfigCommand, PrintsTheResponderTablesItReads) {
  PelkHome home;
  // The tables cover what is easy to lose when printing: backslashes in a pattern, an empty reply
  // and a false enter.
  home.dir().write("config.toml",
                   "exec_per_host = 4\n"
                   "[[responders]]\npattern = 'Continue\\? \\[y/N\\]'\nreply = \"y\"\n"
                   "[[responders]]\npattern = \"password:\"\nreply = \"\"\nenter = false\n");
  auto r = home.run({"config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The paths end at the first blank line; what follows its two line feeds is the TOML.
  std::string toml = r.out.substr(r.out.find("\n\n") + 2);
  auto shown = parse_config_toml(toml);
  auto saved = parse_config_toml(read_file(home.path() / "config.toml"));
  ASSERT_TRUE(shown) << shown.error() << "\n" << toml;
  ASSERT_TRUE(saved);
  // The file sets few keys while the command prints the rest too, so equality also means that the
  // keys left out of the file took the values shown.
  EXPECT_EQ(*shown, *saved);
  EXPECT_EQ(shown->responders.size(), 2u);
}

// The keys are compared as an ordered list, so adding, renaming or moving a member fails here.
TEST(ConfigCommand, JsonHoldsFiveMembersInOrder) {
  PelkHome home;
  auto r = home.run({"--json", "config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto object = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"home", "config_file", "hosts_file", "secret_backend", "config"}));
  EXPECT_EQ(object["secret_backend"], "File");
  EXPECT_EQ(object["config"]["exec_concurrency"], 32);
  EXPECT_EQ(object["config"]["update_channel"], "stable");
}

// A back end that cannot be opened does not fail the command: the exit code stays 0, with an empty
// string in JSON and nothing after the colon in the text.
TEST(ConfigCommand, AStoreThatCannotOpenShowsNoBackEnd) {
  PelkHome home;
  auto r = home.run({"--json", "config"}, "", {{"PELK_SECRET_BACKEND", "vault"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["secret_backend"], "");
  EXPECT_NE(home.run({"config"}, "", {{"PELK_SECRET_BACKEND", "vault"}}).out.find("\nsecret backend: \n\n"),
            std::string::npos);
}

TEST(ConfigCommand, ABrokenConfigurationIsTheOutcome) {
  PelkHome home;
  // Zero is refused for this key, and the command then prints no settings at all on standard
  // output.
  home.dir().write("config.toml", "exec_concurrency = 0\n");
  auto r = home.run({"config"});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_TRUE(r.err.starts_with("error[USAGE]: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

// The source holds old1 and current, and the target already has current. Only old1 is new, hence 1
// host in the dry run and just old1 in the report.
TEST(ConfigImport, DryRunChangesNothingThenTheMergeAddsTheHosts) {
  PelkHome home;
  TempDir old("pelk-old");
  home.dir().write("hosts.toml", host_entry("current"));
  old.write("hosts.toml", host_entry("old1") + host_entry("current"));
  // Kept to prove that the dry run leaves the file alone. The real import then uses the same two
  // folders, and would find nothing to add if the dry run had already written old1.
  const std::string before = read_file(home.path() / "hosts.toml");
  const std::string from = old.path().string();
  const std::string into = home.path().string();

  auto dry = home.run({"config", "import", from, "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "dry run: would have merged " + from + " into " + into +
                         "\nwould merge 1 host(s), 0 remote(s), 0 secret(s), 0 audit record(s), 0 file(s)\n");
  EXPECT_EQ(read_file(home.path() / "hosts.toml"), before);

  auto merged = home.run({"--json", "config", "import", from});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  auto report = nlohmann::ordered_json::parse(merged.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"from", "into", "adopted", "dry_run", "hosts", "remotes",
                                                       "secrets", "audit_records", "files", "skipped"}));
  EXPECT_EQ(report["hosts"], nlohmann::ordered_json::array({"old1"}));
  EXPECT_EQ(report["dry_run"], false);
  EXPECT_NE(read_file(home.path() / "hosts.toml").find("alias = \"old1\""), std::string::npos);
}

// Every entry below a folder: its kind, mode and content, by relative path.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder counts as an empty one; the iterator would throw on it.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // symlink_status does not follow links, so a link is recorded as a link and not as what it
    // points to.
    const auto status = entry.symlink_status();
    std::string shown = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<unsigned>(status.permissions()));
    // Content is read for regular files only; other entries are compared by kind and mode. Times
    // are not part of the snapshot, so a file rewritten with the same bytes and mode looks
    // unchanged.
    if (status.type() == std::filesystem::file_type::regular) shown += " " + read_file(entry.path());
    out[std::filesystem::relative(entry.path(), root).string()] = shown;
  }
  return out;
}

// A dry run changes nothing in either folder: no folder of the data folder's layout made, no event
// line, no instance.id or master.key made to open a secret store, whether it would adopt the source
// or merge it; a source whose sealed secrets cannot be read fails the same way and still changes
// nothing.
TEST(ConfigImport, ADryRunWritesNothingInEitherFolder) {
  struct Case {
    const char* name;
    bool target_in_use;  // holds a hosts.toml (without instance.id): a merge
    // Run once the source has its host and secret, before the first snapshot; null leaves the
    // source whole.
    void (*spoil_source)(const std::filesystem::path& source);
    int exit_code;
    // Searched in both streams together, since a count is expected from a successful run and an
    // error from the failing one.
    std::string said;  // in the output (or the error)
  };
  const Case cases[] = {
      {"adopt into an empty folder", false, nullptr, 0, "would move 1 host(s), 0 remote(s), 1 secret(s)"},
      {"adopt a source whose index has no instance.id", false,
       [](const std::filesystem::path& source) {
         // With this file and secrets.enc gone, the dry run must still count one secret and exit
         // with 0.
         std::filesystem::remove(source / "instance.id");
         std::filesystem::remove(source / "secrets.enc");
       },
       0, "would move 1 host(s), 0 remote(s), 1 secret(s)"},
      {"merge into a folder without instance.id", true, nullptr, 0, "would merge 1 host(s), 0 remote(s), 1 secret(s)"},
      {"merge sealed secrets without their master.key", true,
       [](const std::filesystem::path& source) { std::filesystem::remove(source / "master.key"); }, 125,
       "cannot read the stored secrets in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkHome source;
    // The host and its password are the 1 host and 1 secret that the expected counts name.
    ASSERT_EQ(source.run({"host", "add", "old", "-H", "10.0.0.9", "-u", "root", "--password-stdin", "--no-test"},
                         "pw\n")
                  .exit_code,
              0);
    if (c.spoil_source) c.spoil_source(source.path());
    PelkHome target;
    // This file decides which way the import goes: with it the output says "would merge", without
    // it "would move".
    if (c.target_in_use) target.dir().write("hosts.toml", host_entry("current"));
    // Both snapshots come after the source is spoiled and the target prepared, so the dry run is
    // the only command between them and the comparison below.
    const auto source_before = snapshot(source.path());
    const auto target_before = snapshot(target.path());

    auto dry = target.run({"config", "import", "-n", source.path().string()});
    EXPECT_EQ(dry.exit_code, c.exit_code) << dry.out << dry.err;
    EXPECT_NE((dry.out + dry.err).find(c.said), std::string::npos) << dry.out << dry.err;
    // Checked for the failing case as well: an import that ends with 125 must leave both folders
    // as they were.
    EXPECT_EQ(snapshot(source.path()), source_before);
    EXPECT_EQ(snapshot(target.path()), target_before);
  }
}

// A source path that does not exist gives 66, and the whole error line is compared, path included.
TEST(ConfigImport, AFolderThatIsNotThereIsNotFound) {
  PelkHome home;
  auto r = home.run({"config", "import", (home.path() / "missing").string()});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_EQ(r.err, "error[NOT_FOUND]: " + (home.path() / "missing").string() + " is not a folder\n");
}

}  // namespace
}  // namespace pelk::test
