// `host rm` and `host prune`: removal with the host's stored secrets, refused while another
// saved host still jumps through it; prune retries such hosts once their users are gone.
#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "store/host_operations.h"
#include "store/host_validation.h"

namespace pelk::cli {
namespace {

struct PruneEntry {
  std::string alias;
  std::string reason;
};

JsonValue entries_value(const std::vector<PruneEntry>& entries) {
  JsonValue list = JsonValue::array();
  for (const auto& entry : entries) {
    JsonValue item = JsonValue::object();
    item["alias"] = entry.alias;
    item["reason"] = entry.reason;
    list.push_back(std::move(item));
  }
  return list;
}

std::string alias_reason_items(const std::vector<PruneEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", entry.alias, entry.reason);
  }
  return out;
}

}  // namespace

Result<int> cmd_host_rm(const HostCmd::Rm& args, const HostStores& stores, const HostCommandContext& ctx) {
  if (auto removed = remove_host_record(stores.hosts, args.alias); !removed) return std::unexpected(removed.error());
  if (!args.keep_secrets) delete_host_secrets(stores.secrets, args.alias);
  drop_pooled_connection(ctx, args.alias);
  JsonValue value = JsonValue::object();
  value["removed"] = args.alias;
  print_host_result(ctx, json_to_compact_text(value), fmt::format("removed host {}\n", args.alias));
  return 0;
}

Result<int> cmd_host_prune(const HostCmd::Prune& args, const HostStores& stores, const HostCommandContext& ctx) {
  std::optional<LongDuration> age;
  if (args.unused) {
    auto parsed = parse_age_duration(*args.unused);
    if (!parsed) return std::unexpected(parsed.error());
    age = *parsed;
  }
  auto saved = list_saved_hosts(stores.hosts);
  if (!saved) return std::unexpected(saved.error());
  SystemTime now = host_clock_now(ctx);
  std::vector<PruneEntry> candidates;
  for (const auto& host : *saved) {
    if (auto note = host_status_note(host, age, now)) candidates.push_back({host.alias, std::move(*note)});
  }

  std::vector<PruneEntry> removed;
  std::vector<PruneEntry> skipped;  // the reason is the error that kept the host
  // A dry run makes the same removals on a copy of the list, so it predicts the hosts a real run
  // skips (a jump host still used by a host that stays) instead of listing them as removed.
  std::vector<Host> dry_list = *saved;
  while (true) {
    std::vector<PruneEntry> kept;
    std::vector<PruneEntry> kept_errors;
    for (auto& candidate : candidates) {
      auto gone = args.dry_run ? remove_host_from(dry_list, candidate.alias)
                               : remove_host_record(stores.hosts, candidate.alias);
      if (!gone) {
        kept_errors.push_back({candidate.alias, gone.error().message});
        kept.push_back(std::move(candidate));
        continue;
      }
      if (!args.dry_run) {
        delete_host_secrets(stores.secrets, candidate.alias);
        drop_pooled_connection(ctx, candidate.alias);
      }
      removed.push_back(std::move(candidate));
    }
    skipped = std::move(kept_errors);
    // Another pass only while the last one removed something: a jump host freed by it goes then.
    if (kept.empty() || kept.size() == candidates.size()) break;
    candidates = std::move(kept);
  }

  if (ctx.json) {
    JsonValue value = JsonValue::object();
    value["dry_run"] = args.dry_run;
    value["removed"] = entries_value(removed);
    value["skipped"] = entries_value(skipped);
    print_json_line(ctx, json_to_compact_text(value));
    return 0;
  }
  std::string text = fmt::format("{} {} host(s){}\n", args.dry_run ? "would remove" : "removed", removed.size(),
                                 removed.empty() ? std::string() : ": " + alias_reason_items(removed));
  if (!skipped.empty()) text += fmt::format("skipped: {}\n", alias_reason_items(skipped));
  print_text(ctx, text);
  return 0;
}

}  // namespace pelk::cli
