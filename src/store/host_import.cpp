/*
 * Decides which imported hosts are new and adds them to the saved list. A dry run and a real
 * import share plan, so both report alike: the first runs it on a list it loaded itself, the
 * second inside the rewrite_hosts callback on the list handed to it. plan appends to that list as
 * it goes and may stop half way, so after an error the list must be discarded.
 */
#include "store/host_import.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/host_validation.h"
#include "store/jump_cycle.h"

namespace pelk {
namespace {

bool has_alias(const std::vector<Host>& hosts, std::string_view alias) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.alias == alias; });
}

// Decides and applies the import against the saved list as it is now.
Result<HostImportOutcome> plan(std::vector<Host>& saved, const std::vector<Host>& entries,
                               const UnsavedHostLookup& unsaved) {
  // The pointers refer into entries, which must stay unchanged while plan runs. For a (via b) and
  // b, the order is b, a.
  std::vector<const Host*> order;
  for (const auto& e : entries) {
    if (!e.jump) order.push_back(&e);
  }
  for (const auto& e : entries) {
    if (e.jump) order.push_back(&e);
  }
  // saved grows in the loop; this snapshot keeps the hosts that were there before apart from those
  // just added.
  const std::vector<Host> before = saved;
  HostImportOutcome outcome;
  for (const Host* entry : order) {
    // An alias listed twice in entries is added once, and its second occurrence is reported as
    // existing.
    if (has_alias(before, entry->alias) ||
        std::find(outcome.added.begin(), outcome.added.end(), entry->alias) != outcome.added.end()) {
      outcome.skipped.push_back(entry->alias + " (exists)");
      continue;
    }
    if (entry->jump) {
      // All entries count as candidates, so a hop may name a host from the same import that has
      // not been reached yet.
      auto hop = first_unknown_jump_hop(*entry->jump, before, entries, unsaved);
      if (!hop) return std::unexpected(hop.error());
      if (*hop) {
        outcome.skipped.push_back(
            fmt::format("{} (jump '{}' is neither a host nor user@host[:port])", entry->alias, **hop));
        continue;
      }
    }
    // Checked only after the skips, so a bad value in a skipped entry does not fail the import.
    if (auto ok = check_alias(entry->alias); !ok) return std::unexpected(ok.error());
    if (auto ok = check_host_field_values(*entry); !ok) return std::unexpected(ok.error());
    Host host = clone_host_record(*entry);
    host.unsaved = false;
    saved.push_back(std::move(host));
    outcome.added.push_back(entry->alias);
  }
  return outcome;
}

}  // namespace

// The result has three states: an error when the lookup failed, an empty optional when all hops
// resolve, or the hop's text. The lookup is asked only about names found in neither list.
Result<std::optional<std::string>> first_unknown_jump_hop(std::string_view jump, const std::vector<Host>& saved,
                                                          const std::vector<Host>& candidates,
                                                          const UnsavedHostLookup& unsaved) {
  for (const auto& hop : split_jump_list(jump)) {
    if (has_alias(saved, hop) || has_alias(candidates, hop)) continue;
    auto built = unsaved(hop);
    if (!built) return std::unexpected(built.error());
    if (*built) continue;
    return std::optional<std::string>(hop);
  }
  return std::optional<std::string>();
}

Result<HostImportOutcome> import_host_records(const HostStore& store, const std::vector<Host>& entries,
                                              bool dry_run, const UnsavedHostLookup& unsaved) {
  if (dry_run) {
    auto saved = list_saved_hosts(store);
    if (!saved) return std::unexpected(saved.error());
    return plan(*saved, entries, unsaved);
  }
  HostImportOutcome outcome;
  auto written = rewrite_hosts(store, [&](std::vector<Host>& hosts) -> Result<void> {
    auto planned = plan(hosts, entries, unsaved);
    if (!planned) return std::unexpected(planned.error());
    // Set only when planning succeeded, and returned only once rewrite_hosts has succeeded too.
    outcome = std::move(*planned);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return outcome;
}

}  // namespace pelk
