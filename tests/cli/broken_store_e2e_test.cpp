// A store file that does not read (one endless line, binary bytes, a file cut in half): every
// request fails with a short error naming the file and the line, and the audit trail keeps its
// history however many such requests come. The real binary against a real sshd.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/pelk_home.h"
#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBig = 2 * 1024 * 1024;
// What an error line, an audit record and an event record may take at most.
constexpr std::size_t kErrorMax = 4096;
constexpr std::size_t kRecordMax = 8192;

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_file(p);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Inline tables on one line, repeated past kBig, then cut in the middle of one of them.
std::string half_of(const std::string& head, const std::string& each) {
  std::string text = head;
  for (int i = 0; text.size() < kBig; ++i) text += each + std::to_string(i) + "\" }, ";
  return text.substr(0, text.size() / 2);
}

std::string one_long_line() { return "x = \"" + std::string(kBig, 'a') + "\" y\n"; }

// Valid UTF-8, but controls and escapes where a string stands.
std::string controls_on_one_line() {
  std::string text = "x = \"";
  for (std::size_t i = 0; text.size() < kBig; ++i) {
    char c = static_cast<char>(1 + i % 31);
    text += c == '\n' || c == '\r' ? '\x1b' : c;
  }
  return text + "\"\n";
}

std::string not_utf8() {
  std::string text = "x = \"" + std::string(1000, 'a');
  for (std::size_t i = 0; text.size() < kBig; ++i) text += static_cast<char>(0x80 + i % 0x80);
  return text + "\"\n";
}

TEST(BrokenStoreFile, ErrorsStayShortNameTheFileAndTheAuditKeepsItsHistory) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  const std::string hosts_half_table = half_of("hosts = [", "{ alias = \"h\", host = \"10.0.0.1\", user = \"u");
  const std::string hosts_half_string =
      half_of("[[hosts]]\nalias = \"h\"\nhost = \"10.0.0.1\"\nuser = \"u\"\ntags = [", "\"t");
  const std::string config_half_table = half_of("responders = [", "{ pattern = \"p\", reply = \"r");
  const std::string config_half_string = half_of("busy_patterns = [", "\"p");
  const Case cases[] = {
      {"one line of 2 MB", "hosts.toml", one_long_line()},
      {"controls on one line", "hosts.toml", controls_on_one_line()},
      {"bytes that are not UTF-8", "hosts.toml", not_utf8()},
      {"half a file, cut inside a table", "hosts.toml", hosts_half_table},
      {"half a file, cut inside a string", "hosts.toml", hosts_half_string},
      {"one line of 2 MB", "config.toml", one_long_line()},
      {"controls on one line", "config.toml", controls_on_one_line()},
      {"bytes that are not UTF-8", "config.toml", not_utf8()},
      {"half a file, cut inside a table", "config.toml", config_half_table},
      {"half a file, cut inside a string", "config.toml", config_half_string},
  };
  constexpr int kFailing = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.name);
    const bool config = std::string_view(c.file) == "config.toml";
    RemotePelk p;
    auto first = p.run({"exec", "web", "--", "echo first"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The client checks config.toml before it starts a daemon; a running one keeps what it read.
    if (config) {
      ASSERT_EQ(p.run({"daemon", "stop"}).exit_code, 0);
    }
    const fs::path broken = p.path() / c.file;
    write_bytes(broken, c.text);

    for (int i = 0; i < kFailing; ++i) {
      auto r = p.run({"exec", "web", "--", "echo again"});
      EXPECT_EQ(r.exit_code, 125);
      EXPECT_LE(r.err.size(), kErrorMax) << r.err.substr(0, 300);
      EXPECT_TRUE(r.err.starts_with("error[IO]: ")) << r.err.substr(0, 300);
      EXPECT_NE(r.err.find(broken.string() + ": "), std::string::npos) << r.err.substr(0, 300);
      EXPECT_NE(r.err.find("line "), std::string::npos) << r.err.substr(0, 300);
    }
    // A plain stop writes every trace of the requests it admitted before the daemon goes.
    p.run({"daemon", "stop"});

    std::vector<std::string> records = lines_of(p.path() / "audit.1.jsonl");
    for (auto& line : lines_of(p.path() / "audit.jsonl")) records.push_back(std::move(line));
    std::size_t failed = 0;
    bool first_kept = false;
    for (const auto& line : records) {
      EXPECT_LE(line.size(), kRecordMax) << line.substr(0, 300);
      auto record = Json::parse(line, nullptr, false);
      if (record.is_discarded() || record.value("action", "") != "exec") continue;
      if (record.value("command", "") == "echo first") first_kept = true;
      if (!record.value("ok", true)) ++failed;
    }
    EXPECT_TRUE(first_kept);
    // config.toml stops the client before it asks any daemon; hosts.toml fails in the daemon.
    EXPECT_EQ(failed, config ? 0u : static_cast<std::size_t>(kFailing));
    for (const auto& line : p.home().events()) EXPECT_LE(line.size(), kRecordMax) << line.substr(0, 300);
  }
}

// A record or index that does not read, or a store file far past its bound: the command's error
// names the file and says what to do, at once.
TEST(BrokenStoreFile, DamagedRecordsAndOversizedFilesNameTheFileAndWhatToDo) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> bytes;  // none: a sparse file of 200 MiB
    std::vector<std::string> args;
    std::string message;  // the error line holds it
    std::string hint;     // and so does the output after it
  };
  const Case cases[] = {
      {"job record", "jobs/jbad0001.json", "{not json", {"--no-daemon", "job", "status", "jbad0001"},
       "error[INTERNAL]: json: {file}: ", "fix or delete that file; the job itself, on its host, is left as it is"},
      {"secrets index", "secrets.index.json", std::string("[\"\xff\"]"), {"secret", "list"},
       "error[IO]: read {file}: stream did not contain valid UTF-8 (line 1, column 3)",
       "fix or delete that file: it only lists the names of the stored secrets"},
      {"hosts.toml", "hosts.toml", std::nullopt, {"host", "list"},
       "error[IO]: {file} is 209715200 bytes, more than the 16 MiB a hosts file may have", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkHome home;
    const fs::path file = home.path() / c.file;
    fs::create_directories(file.parent_path());
    write_bytes(file, c.bytes.value_or(""));
    if (!c.bytes) fs::resize_file(file, 200ull * 1024 * 1024);
    auto r = home.run(c.args);
    EXPECT_NE(r.exit_code, 0);
    std::string message = c.message;
    message.replace(message.find("{file}"), 6, file.string());
    EXPECT_TRUE(r.err.starts_with(message)) << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    EXPECT_LE(r.err.size(), 1000u) << r.err;
  }
}

}  // namespace
}  // namespace pelk::test
