// Runs `pelk host` subcommands through their entry with a private data folder, captured output,
// a recording daemon client and a scripted hidden input.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/host.h"
#include "core/json/value.h"
#include "core/protocol/request.h"
#include "parse_support.h"
#include "platform/fs.h"
#include "store/host.h"
#include "store/host_store.h"
#include "store/hosts_file.h"
#include "store/secret_store.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::cli::test {

using pelk::test::ScopedEnv;
using pelk::test::TempDir;

// The fields the host tests vary; the rest of a sample host is fixed.
struct HostSpec {
  // Left empty, this and the other optional fields stay unset in the host; tags default to an
  // empty list.
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::optional<std::string> jump;
  std::optional<std::string> expires;
};

// Takes its arguments by value so it can move them into the record. sample_host("web") gives alias
// web, address web.example and user u.
inline Host sample_host(std::string alias, HostSpec spec = {}) {
  Host h;
  // Must come before the next line, which moves the alias away and would leave nothing reliable to
  // build the address from.
  h.host = alias + ".example";
  h.alias = std::move(alias);
  h.user = "u";
  h.group = std::move(spec.group);
  h.tags = std::move(spec.tags);
  h.jump = std::move(spec.jump);
  h.expires = std::move(spec.expires);
  return h;
}

// Tests set the scripted members, call run() and read back what the callbacks recorded. The
// callbacks made by context() capture this fixture, so a context must not outlive it.
class HostCommandTest : public ::testing::Test {
 protected:
  HostCommandTest()
      : data_{dir_.path() / "data"},
        home_env_("HOME", (dir_.path() / "home").string()),
        backend_env_("PELK_SECRET_BACKEND", "file"),
        ssh_config_env_("PELK_SSH_CONFIG", (dir_.path() / "own_ssh_config").string()),
        master_key_env_("PELK_MASTER_KEY", nullptr) {
    // The file named by PELK_SSH_CONFIG is not created here; a test that needs it writes it.
    std::filesystem::create_directories(data_.root);
    std::filesystem::create_directories(dir_.path() / "home" / ".ssh");
  }

  // Parses "host ..." as main does (global --json included) and runs it.
  Result<int> run(std::vector<std::string_view> args) {
    // Output belongs to the latest run. Requests, prompts and dialog questions pile up over a test
    // until it clears them.
    out_.clear();
    err_.clear();
    args.insert(args.begin(), "host");
    auto parsed = parse(args);
    if (!parsed) {
      // Marks the test failed as well as returning an error; otherwise a test that expects some
      // failure could pass on a mistyped command line.
      ADD_FAILURE() << "parse failed: " << parsed.error().text;
      return fail(ErrorCode::Internal, "parse failed");
    }
    const auto* cmd = std::get_if<HostCmd>(&parsed->command.value);
    if (!cmd) {
      ADD_FAILURE() << "not a host command";
      return fail(ErrorCode::Internal, "not a host command");
    }
    return run_host_command(*cmd, context(parsed->json));
  }

  // Some settings are fixed when the context is built: the JSON flag, allow_trust_, and whether
  // hidden input, a dialog or a clock is wired. The answers, the terminal flags and the time are
  // read when the command calls back.
  HostCommandContext context(bool json) {
    HostCommandContext ctx;
    ctx.data_dir = data_;
    ctx.json = json;
    ctx.connect_or_start = [this](const Request& r) -> Result<JsonValue> {
      // Recorded before answering, so a request that fails is still counted.
      started_.push_back(r);
      return started_answer_(r);
    };
    ctx.request_running = [this](const Request& r) -> Result<JsonValue> {
      running_.push_back(r);
      return running_answer_(r);
    };
    // With no script the callback is left as the context has it by default.
    if (hidden_) {
      ctx.read_hidden_input = [this](std::string_view prompt, bool from_stdin, std::string_view) -> Result<SecretText> {
        // The prompt is copied because a string_view may not outlive the call.
        prompts_.push_back({std::string(prompt), from_stdin});
        auto value = hidden_(prompt, from_stdin);
        // The two results hold different value types, so the error is handed over explicitly.
        if (!value) return std::unexpected(value.error());
        return SecretText(*value);
      };
    }
    ctx.write_stdout = [this](std::string_view s) { out_ += s; };
    ctx.write_stderr = [this](std::string_view s) { err_ += s; };
    ctx.credentials = &credentials_;
    ctx.allow_trust = allow_trust_;
    ctx.stdin_is_terminal = [this] { return stdin_tty_; };
    ctx.stderr_is_terminal = [this] { return stderr_tty_; };
    ctx.read_answer_line = [this]() -> Result<std::string> {
      ++answers_read_;
      return answer_line_;
    };
    if (dialog_) {
      ctx.confirm_dialog = [this](std::string_view question) {
        dialog_questions_.emplace_back(question);
        return *dialog_;
      };
    }
    if (now_) ctx.clock = [this] { return *now_; };
    return ctx;
  }

  // Opened anew on each call, as are the secrets below, so checks go through the data folder and
  // not an object kept by the fixture.
  HostStore store() const { return open_host_store(data_); }
  SecretStore secrets() {
    auto s = open_secret_store(data_, credentials_);
    EXPECT_TRUE(s) << s.error().message;
    return *s;
  }
  // A file that fails to load marks the test failed and yields an empty list, so the caller
  // carries on without touching a missing value.
  std::vector<Host> saved() const {
    auto hosts = load_hosts_file(data_.hosts_file_path());
    EXPECT_TRUE(hosts) << hosts.error().message;
    return hosts ? *hosts : std::vector<Host>{};
  }
  // Keeps the order of the saved file, which tests on import order rely on.
  std::vector<std::string> aliases() const {
    std::vector<std::string> out;
    for (const auto& h : saved()) out.push_back(h.alias);
    return out;
  }
  // Writes hosts.toml with exactly these records, in this order.
  void save(const std::vector<Host>& hosts) const {
    auto text = write_hosts_toml(hosts);
    // A fatal assertion leaves this helper alone; the calling test goes on unless it checks for
    // failures itself.
    ASSERT_TRUE(text);
    ASSERT_TRUE(write_file_atomically(data_.hosts_file_path(), *text));
  }
  void store_secret(std::string_view name, std::string_view value) {
    auto done = put_secret(secrets(), name, value);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::string hosts_file() const { return pelk::test::read_file(data_.hosts_file_path()); }
  // An empty result means the lookup worked and found no such secret; a lookup that fails also
  // marks the test failed.
  std::optional<std::string> secret(std::string_view name) {
    auto value = get_secret(secrets(), name);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : std::nullopt;
  }

  // Adds a host without asking anything; fails the test when it cannot.
  void add(std::vector<std::string_view> args) {
    // run() puts `host` in front of this, so add({"web"}) runs `host add web --no-test`.
    args.insert(args.begin(), "add");
    args.push_back("--no-test");
    auto done = run(args);
    ASSERT_TRUE(done) << done.error().message;
  }

  static std::vector<std::string> request_methods(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.emplace_back(r.method_name());
    return out;
  }

  // Declared first because members are initialized in declaration order and the data folder and
  // environment paths are built from it.
  TempDir dir_;
  DataDir data_;
  ScopedEnv home_env_;
  ScopedEnv backend_env_;
  ScopedEnv ssh_config_env_;
  ScopedEnv master_key_env_;
  pelk::test::FakeCredentialStore credentials_;
  std::string out_, err_;
  std::vector<Request> started_, running_;
  // Unless a test scripts an answer, connecting fails with a hint, so an unplanned request shows
  // up as a Connect error.
  std::function<Result<JsonValue>(const Request&)> started_answer_ = [](const Request&) -> Result<JsonValue> {
    return fail(ErrorCode::Connect, "connect 127.0.0.1:1: connection refused", "is the port open?");
  };
  std::function<Result<JsonValue>(const Request&)> running_answer_ = [](const Request&) -> Result<JsonValue> {
    return fail(ErrorCode::Daemon, "no daemon running");
  };
  // host trust: who sits at the console and what they answer.
  bool allow_trust_ = false;
  bool stdin_tty_ = false;
  bool stderr_tty_ = false;
  Result<std::string> answer_line_ = std::string();
  int answers_read_ = 0;
  std::optional<TrustAnswer> dialog_;  // none: no dialog wired
  std::vector<std::string> dialog_questions_;
  std::function<Result<std::string>(std::string_view, bool)> hidden_;
  std::vector<std::pair<std::string, bool>> prompts_;
  std::optional<SystemTime> now_;
};

// Tests the result first because error() may be read only when there is no value.
inline std::string message(const Result<int>& r) { return r ? std::string("(ok)") : r.error().message; }

}  // namespace pelk::cli::test
