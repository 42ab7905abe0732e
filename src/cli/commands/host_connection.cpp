// `host test`, `host trust` and `host disconnect`: thin clients of the daemon's connection pool.
// Trust is the one security decision the command line guards itself: a host key is recorded
// only when a person confirmed it (typing the fingerprint in their own terminal, answering the
// terminal question, or in a desktop box); an agent alone cannot accept an unknown or changed key.
#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "cli/render/host_text.h"
#include "cli/render/json_members.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/host_records.h"
#include "core/protocol/request.h"
#include "core/text/utf8.h"

namespace pelk::cli {
namespace {

Result<JsonValue> ask_daemon(const HostCommandContext& ctx, const Request& request) {
  if (!ctx.connect_or_start) return fail(ErrorCode::Daemon, "no daemon client in this process");
  return ctx.connect_or_start(request);
}

// What the first `host_trust` answer says about the key the host presents.
struct PresentedKey {
  std::string fingerprint;
  std::string status;
  std::string algorithm;
};

std::string text_member(const JsonValue& value, const char* key) { return json_text_member(value, key).value_or(""); }

PresentedKey presented_key(const JsonValue& answer) {
  return {text_member(answer, "presented_fingerprint"), text_member(answer, "status"),
          text_member(answer, "algorithm")};
}

// A person can confirm here: standard input is a terminal, or the user said so in advance.
bool may_record(const HostCommandContext& ctx) {
  return ctx.allow_trust || (ctx.stdin_is_terminal && ctx.stdin_is_terminal());
}

Result<int> record_key(const HostCommandContext& ctx, const std::string& alias, const PresentedKey& key,
                       const std::string& fingerprint) {
  auto answer = ask_daemon(ctx, Request{req::HostTrust{alias, fingerprint}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::string trusted = text_member(*answer, "trusted_fingerprint");
  print_host_result(ctx, json_to_compact_text(*answer),
                    key_recorded_text(alias, key.algorithm, trusted.empty() ? "?" : trusted, key.status));
  return 0;
}

// The given fingerprint equals the presented one: record it when a person is at the console,
// else ask on the desktop.
Result<int> record_confirmed(const HostCommandContext& ctx, const std::string& alias, const PresentedKey& key,
                             const std::string& fingerprint, bool person_here) {
  if (person_here) return record_key(ctx, alias, key, fingerprint);
  TrustAnswer answer = ctx.confirm_dialog
                           ? ctx.confirm_dialog(trust_dialog_question(alias, key.algorithm, key.fingerprint, key.status))
                           : TrustAnswer::Unavailable;
  switch (answer) {
    case TrustAnswer::Yes:
      return record_key(ctx, alias, key, fingerprint);
    case TrustAnswer::No:
      return fail(ErrorCode::Usage, "the user declined in the dialog; nothing recorded");
    case TrustAnswer::Unavailable:
      break;
  }
  return fail(ErrorCode::Usage, "no terminal and no desktop dialog to confirm",
              fmt::format("the user runs `pelk host trust {} --fingerprint {}` in their own terminal window", alias,
                          key.fingerprint));
}

bool accepts(std::string_view answer) {
  answer = utf8::trim_space(answer);
  return answer == "yes" || answer == "y" || answer == "Y";
}

}  // namespace

Result<int> cmd_host_test(const HostCmd::Test& args, const HostStores&, const HostCommandContext& ctx) {
  auto answer = ask_daemon(ctx, Request{req::HostTest{args.alias}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto result = decode_result<HostTestResult>(std::move(*answer));
  if (!result) return std::unexpected(std::move(result.error()));
  print_host_result(ctx, result_json_text(*result), host_tested_text(args.alias, *result));
  return 0;
}

Result<int> cmd_host_disconnect(const HostCmd::Disconnect& args, const HostStores&, const HostCommandContext& ctx) {
  // The running daemon only: without one this fails (no silent "disconnected").
  if (!ctx.request_running) return fail(ErrorCode::Daemon, "no daemon client in this process");
  auto answer = ctx.request_running(Request{req::HostDisconnect{args.alias}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  print_host_result(ctx, json_to_compact_text(*answer), fmt::format("{}: disconnected\n", args.alias));
  return 0;
}

Result<int> cmd_host_trust(const HostCmd::Trust& args, const HostStores&, const HostCommandContext& ctx) {
  const bool person_here = may_record(ctx);
  auto first = ask_daemon(ctx, Request{req::HostTrust{args.alias, std::nullopt}});
  if (!first) return std::unexpected(std::move(first.error()));
  const PresentedKey key = presented_key(*first);

  if (args.fingerprint) {
    const std::string& given = *args.fingerprint;
    if (utf8::trim_space(given) != key.fingerprint) {
      return fail(ErrorCode::HostKeyMismatch,
                  fmt::format("{} presents {} key {}, not the given {}; nothing recorded", args.alias, key.algorithm,
                              key.fingerprint, given),
                  "never trust a key the user did not verify; ask the user");
    }
    return record_confirmed(ctx, args.alias, key, given, person_here);
  }

  if (key.status == "known") {
    print_host_result(ctx, json_to_compact_text(*first), key_trusted_text(args.alias, key.algorithm, key.fingerprint));
    return 0;
  }
  if (person_here && ctx.stderr_is_terminal && ctx.stderr_is_terminal()) {
    print_note(ctx, trust_terminal_question(args.alias, key.algorithm, key.fingerprint, key.status));
    auto line = ctx.read_answer_line ? ctx.read_answer_line() : Result<std::string>(std::string());
    if (!line) return std::unexpected(std::move(line.error()));
    if (!accepts(*line)) return fail(ErrorCode::Usage, "not trusted");
    return record_key(ctx, args.alias, key, key.fingerprint);
  }
  print_host_result(ctx, json_to_compact_text(*first),
                    key_not_trusted_text(args.alias, key.algorithm, key.fingerprint, key.status));
  return 0;
}

}  // namespace pelk::cli
