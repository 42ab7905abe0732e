// `pelk host`: runs one host subcommand on the local stores (hosts.toml, the secret store, an
// OpenSSH config file), asks the daemon where a subcommand needs it, and prints its one result.
// What the commands need of the process around them comes in through HostCommandContext, so the
// runner wires the real console and daemon client and tests wire their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/commands/host_args.h"
#include "cli/render/screen_text.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "platform/secret_text.h"
#include "store/data_dir.h"

namespace pelk {
struct Request;
}

namespace pelk::cli {

// One daemon request: the answer's `result` value (null when the daemon sent none) or its Error.
using DaemonCall = std::function<Result<JsonValue>(const Request&)>;

// The secret value typed or piped by the user (from standard input when `from_stdin`, else a
// hidden console prompt, else the desktop dialog), or the reader's Error. It wipes itself.
// `stdin_option` is the command's option for a piped value, which the no-prompt error names.
using HiddenInputReader =
    std::function<Result<SecretText>(std::string_view prompt, bool from_stdin, std::string_view stdin_option)>;

struct HostCommandContext {
  DataDir data_dir;
  bool json = false;
  // Starts the daemon when none answers (or runs the engine in-process under --no-daemon).
  DaemonCall connect_or_start;
  // Asks only a daemon that already runs; never starts one.
  DaemonCall request_running;
  HiddenInputReader read_hidden_input;  // empty: no way to ask (treated as no terminal, no dialog)
  // The console writers. Every result is one call (text mode may add its closing newline in a
  // second call); JSON lines pass `json_ascii_escape` first when it is set.
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
  std::function<std::string(std::string)> json_ascii_escape;
  // What `host trust` needs to let a person, never an agent alone, accept a host key.
  bool allow_trust = false;                     // PELK_ALLOW_TRUST is set (to any value, the empty one too)
  std::function<bool()> stdin_is_terminal;      // empty: not a terminal
  std::function<bool()> stderr_is_terminal;     // empty: not a terminal
  std::function<Result<std::string>()> read_answer_line;  // one line of standard input, without its end
  std::function<TrustAnswer(std::string_view)> confirm_dialog;  // empty: no desktop to ask on
  CredentialStore* credentials = nullptr;  // null: the system's credential store
  std::function<SystemTime()> clock;       // empty: the system clock
};

// Runs the subcommand and returns its exit code (0, or 64 when `host import` or `host
// check-config` reports a rejected configuration) or the Error for main to print. Blocks while
// a daemon request or the hidden input is under way; call it off the I/O threads.
Result<int> run_host_command(const HostCmd& cmd, const HostCommandContext& ctx);

}  // namespace pelk::cli
