// Store files that are damaged or are no files at all (a truncated or empty index, a cut session list, a pipe or
// a folder in place of a record or of the audit log), through the real binary without a daemon:
// no command answers as if nothing were wrong, none waits on a pipe, and each names the file.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/pelk_home.h"
#include "support/fifo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::string audit_line(const std::string& action) {
  return R"({"ts":"2026-01-02T03:04:05.123+01:00","action":")" + action + R"(","host":"web","ok":true})" "\n";
}

// The action of each line `pelk audit` printed ("{ts} {action} ..."), in order.
std::vector<std::string> audit_actions(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t a = line.find(' ') + 1;
    out.push_back(line.substr(a, line.find(' ', a) - a));
    start = end + 1;
  }
  return out;
}

TEST(DamagedStoreFiles, AnswersNameTheFileAndNeverWait) {
  const std::string index_hint = "hint: fix or delete that file: it only lists the names of the stored secrets\n";
  const std::string sessions_hint =
      "hint: fix or delete that file: it lists the persistent sessions pelk can reattach\n";
  const std::string job_hint = "hint: fix or delete that file; the job itself, on its host, is left as it is\n";
  struct Case {
    std::string name;
    std::function<void(const PelkHome&)> damage;
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string out;  // "{file}" stands for the damaged file's path
    std::string err;
    std::string file;  // in the data folder
    std::function<void(const PelkHome&)> after = nullptr;
  };
  const std::string cut_index = "[\n  \"us";
  auto cut_the_index = [&](const PelkHome& home) {
    ASSERT_EQ(home.run({"secret", "set", "DB", "--stdin"}, "pw\n").exit_code, 0);
    home.dir().write("secrets.index.json", cut_index);
  };
  // Three secrets stored and in use, and an index left with nothing in it (or a lone line feed).
  auto empty_the_index = [](std::string text) {
    return [text](const PelkHome& home) {
      for (const char* name : {"alpha", "beta", "gamma"}) {
        ASSERT_EQ(home.run({"secret", "set", name, "--stdin"}, std::string(name) + "-pw\n").exit_code, 0);
      }
      home.dir().write("secrets.index.json", text);
    };
  };
  auto all_but_alpha_kept = [](std::string text) {
    return [text](const PelkHome& home) {
      EXPECT_EQ(home.stored_secret("alpha"), std::nullopt);
      EXPECT_EQ(home.stored_secret("beta"), "beta-pw");
      EXPECT_EQ(home.stored_secret("gamma"), "gamma-pw");
      EXPECT_EQ(read_file(home.path() / "secrets.index.json"), text);
    };
  };
  auto cut_the_sessions = [](const PelkHome& home) {
    fs::create_directories(home.path() / "sessions");
    home.dir().write("sessions/persistent.json", "[\n  {\n    \"id\": \"s1");
  };
  auto pipe_at = [](std::string file) {
    return [file](const PelkHome& home) {
      fs::create_directories((home.path() / file).parent_path());
      ASSERT_TRUE(make_fifo(home.path() / file));
    };
  };
  auto folder_at = [](std::string file) {
    return [file](const PelkHome& home) { fs::create_directories(home.path() / file); };
  };
  const Case cases[] = {
      {"secret list, index cut short", cut_the_index, {"secret", "list"}, "", 125, "",
       "error[IO]: {file} is not a list of secret names\n" + index_hint, "secrets.index.json"},
      {"secret list --json, index cut short", cut_the_index, {"--json", "secret", "list"}, "", 125,
       R"({"error":{"code":"IO","message":"{file} is not a list of secret names","hint":"fix or delete that file: )"
       R"(it only lists the names of the stored secrets"}})" "\n",
       "", "secrets.index.json"},
      // The secret is stored, which is what was asked; the list of names is left as it was.
      {"secret set, index cut short", cut_the_index, {"secret", "set", "API", "--stdin"}, "tok\n", 0,
       "secret API stored\n",
       "warning: secret API is stored, but its name is not listed: {file} is not a list of secret names; it was not "
       "rewritten\n" + index_hint,
       "secrets.index.json",
       [&](const PelkHome& home) {
         EXPECT_EQ(home.stored_secret("API"), "tok");
         EXPECT_EQ(home.stored_secret("DB"), "pw");
         EXPECT_EQ(read_file(home.path() / "secrets.index.json"), cut_index);
       }},
      // So is a removal: the secret is gone, and the list that still names it is named.
      {"secret rm, index cut short", cut_the_index, {"secret", "rm", "DB"}, "", 0, "secret DB removed\n",
       "warning: secret DB is removed, but its name is still listed: {file} is not a list of secret names; it was not "
       "rewritten\n" + index_hint,
       "secrets.index.json",
       [&](const PelkHome& home) {
         EXPECT_EQ(home.stored_secret("DB"), std::nullopt);
         EXPECT_EQ(read_file(home.path() / "secrets.index.json"), cut_index);
       }},
      // An empty index is cut short as well: it lists no names while the store holds three.
      {"secret list, index emptied", empty_the_index(""), {"secret", "list"}, "", 125, "",
       "error[IO]: {file} is not a list of secret names\n" + index_hint, "secrets.index.json"},
      {"secret list --json, index a lone line feed", empty_the_index("\n"), {"--json", "secret", "list"}, "", 125,
       R"({"error":{"code":"IO","message":"{file} is not a list of secret names","hint":"fix or delete that file: )"
       R"(it only lists the names of the stored secrets"}})" "\n",
       "", "secrets.index.json"},
      // Nor is it rewritten as "[]" by a removal: the names it lost are still to be found there.
      {"secret rm, index emptied", empty_the_index(""), {"secret", "rm", "alpha"}, "", 0, "secret alpha removed\n",
       "warning: secret alpha is removed, but its name is still listed: {file} is not a list of secret names; it was "
       "not rewritten\n" + index_hint,
       "secrets.index.json", all_but_alpha_kept("")},
      {"secret rm, index a lone line feed", empty_the_index("\n"), {"secret", "rm", "alpha"}, "", 0,
       "secret alpha removed\n",
       "warning: secret alpha is removed, but its name is still listed: {file} is not a list of secret names; it was "
       "not rewritten\n" + index_hint,
       "secrets.index.json", all_but_alpha_kept("\n")},
      {"session list, persistent.json cut short", cut_the_sessions, {"session", "list"}, "", 125, "",
       "error[IO]: {file} does not read as a list of persistent sessions\n" + sessions_hint, "sessions/persistent.json"},
      {"session list --json, persistent.json cut short", cut_the_sessions, {"--json", "session", "list"}, "", 125,
       R"({"error":{"code":"IO","message":"{file} does not read as a list of persistent sessions","hint":"fix or )"
       R"(delete that file: it lists the persistent sessions pelk can reattach"}})" "\n",
       "", "sessions/persistent.json"},
      // A session named by a command may be one of those it lists.
      {"session close, persistent.json cut short", cut_the_sessions, {"session", "close", "s1"}, "", 125, "",
       "error[IO]: {file} does not read as a list of persistent sessions\n" + sessions_hint, "sessions/persistent.json"},
      {"session run, persistent.json cut short", cut_the_sessions, {"session", "run", "s1", "--", "true"}, "", 125, "",
       "error[IO]: {file} does not read as a list of persistent sessions\n" + sessions_hint, "sessions/persistent.json"},
      {"job status, a pipe in place of the record", pipe_at("jobs/jpipe01.json"),
       {"--no-daemon", "job", "status", "jpipe01"}, "", 125, "",
       "error[IO]: read {file}: a named pipe, not a regular file\n" + job_hint, "jobs/jpipe01.json"},
      {"job status, a folder in place of the record", folder_at("jobs/jdir0001.json"),
       {"--no-daemon", "job", "status", "jdir0001"}, "", 125, "",
       "error[IO]: read {file}: Is a directory\n" + job_hint, "jobs/jdir0001.json"},
      {"audit --tail, a pipe in place of audit.jsonl",
       [&](const PelkHome& home) {
         home.dir().write("audit.1.jsonl", audit_line("older") + audit_line("old"));
         pipe_at("audit.jsonl")(home);
       },
       {"audit", "--tail", "2"}, "", 0, "", "", "audit.jsonl",
       [](const PelkHome&) {}},
      // 512 MiB of a sparse file's zeros: one line, never held whole nor copied again block by block.
      {"audit --tail, one endless line in audit.1.jsonl",
       [&](const PelkHome& home) {
         home.dir().write("audit.1.jsonl", audit_line("older") + audit_line("old"));
         fs::resize_file(home.path() / "audit.1.jsonl", fs::file_size(home.path() / "audit.1.jsonl") + (512ull << 20));
         home.dir().write("audit.jsonl", audit_line("new"));
       },
       {"audit", "--tail", "3"}, "", 0, "", "", "audit.1.jsonl",
       [](const PelkHome&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkHome home;
    c.damage(home);
    auto r = home.run(c.args, c.stdin_text);
    auto filled = [&](std::string text) {
      const std::string file = (home.path() / c.file).string();
      for (auto at = text.find("{file}"); at != std::string::npos; at = text.find("{file}", at + file.size())) {
        text.replace(at, 6, file);
      }
      return text;
    };
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err, filled(c.err));
    if (c.args[0] == "audit") {
      // Whatever the old generation holds, after nothing from the damaged one.
      const std::vector<std::string> expected =
          c.file == "audit.jsonl" ? std::vector<std::string>{"older", "old"} : std::vector<std::string>{"older", "old", "new"};
      EXPECT_EQ(audit_actions(r.out), expected) << r.out;
    } else {
      EXPECT_EQ(r.out, filled(c.out));
    }
    if (c.after) c.after(home);
  }
}

}  // namespace
}  // namespace pelk::test
