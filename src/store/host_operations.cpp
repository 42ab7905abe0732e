/*
 * Edits the saved-host list and reads verdicts from single host records. A change goes through
 * rewrite_hosts, which hands a lambda the list loaded under the lock; an error from the lambda
 * leaves the file unwritten. Checks on the new record alone run before the lock is taken, while
 * those that depend on other hosts run inside it. The status, configuration and locale functions
 * work on the record passed in and touch no file.
 */
#include "store/host_operations.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/time.h"
#include "store/expiry_calendar.h"
#include "store/host_selector.h"
#include "store/host_validation.h"
#include "store/jump_cycle.h"

namespace pelk {
namespace {

// Nanoseconds from `then` to `now` as a signed 128-bit count (times may lie far apart).
__int128 elapsed_nanos(const Rfc3339Parts& then, WallClock::time_point now) {
  // 128 bits are needed: the seconds of a year such as 9999, turned into nanoseconds, overflow a
  // signed 64-bit count. The result is negative when `then` lies in the future.
  __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  __int128 then_ns = static_cast<__int128>(then.secs) * 1'000'000'000 + then.nanos;
  return now_ns - then_ns;
}

Host* find_alias(std::vector<Host>& hosts, std::string_view alias) {
  auto it = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.alias == alias; });
  return it == hosts.end() ? nullptr : &*it;
}

}  // namespace

Result<void> add_host_record(const HostStore& store, Host host) {
  if (auto ok = check_alias(host.alias); !ok) return ok;
  if (auto ok = check_host_field_values(host); !ok) return ok;
  host.unsaved = false;
  return rewrite_hosts(store, [&](std::vector<Host>& hosts) -> Result<void> {
    if (find_alias(hosts, host.alias)) {
      return fail(ErrorCode::AlreadyExists, fmt::format("host '{}' already exists", host.alias),
                  "use `pelk host edit` to modify it or `pelk host rm` first");
    }
    // Must come before the move below, because it still reads the alias and jump of `host`.
    if (auto acyclic = check_jump_cycle(hosts, host.alias, host.jump); !acyclic) return acyclic;
    hosts.push_back(std::move(host));
    return {};
  });
}

// Gathers the hosts whose split jump list contains the alias before erasing anything, so a refusal
// leaves the list as it was and names them all. If db jumps through web, removing web fails and
// names db.
Result<void> remove_host_from(std::vector<Host>& hosts, std::string_view alias) {
  std::string users;
  for (const auto& host : hosts) {
    if (!host.jump) continue;
    auto hops = split_jump_list(*host.jump);
    if (std::find(hops.begin(), hops.end(), alias) == hops.end()) continue;
    if (!users.empty()) users += ", ";
    users += host.alias;
  }
  if (!users.empty()) return fail(ErrorCode::Usage, fmt::format("'{}' is the jump host of: {}", alias, users));
  auto removed = std::erase_if(hosts, [&](const Host& h) { return h.alias == alias; });
  if (removed == 0) return fail(host_not_found_message(alias, hosts));
  return {};
}

Result<void> remove_host_record(const HostStore& store, std::string_view alias) {
  return rewrite_hosts(store, [&](std::vector<Host>& hosts) { return remove_host_from(hosts, alias); });
}

Result<void> record_host_last_ok(const HostStore& store, std::string_view alias, std::string_view address,
                                 WallClock::time_point now) {
  auto saved = list_saved_hosts(store);
  if (!saved) return std::unexpected(saved.error());
  Host* host = find_alias(*saved, alias);
  if (!host) return {};
  // An entry from 10:00:00 stands until 11:00:00, when the elapsed time is no longer below 3600 s.
  // A different address or a time that does not parse goes on to the rewrite.
  if (host->facts && host->facts->last_addr == address && host->facts->last_ok) {
    auto last = parse_rfc3339_parts(*host->facts->last_ok);
    if (last && elapsed_nanos(*last, now) < static_cast<__int128>(3600) * 1'000'000'000) return {};
  }
  // The file may have changed since the unlocked read above, so the host is looked up again in the
  // list loaded under the lock.
  return rewrite_hosts(store, [&](std::vector<Host>& hosts) -> Result<void> {
    if (Host* current = find_alias(hosts, alias)) {
      if (!current->facts) current->facts = Facts{};
      current->facts->last_ok = rfc3339_local(now, 3);
      current->facts->last_addr = std::string(address);
    }
    return {};
  });
}

Result<void> store_host_facts(const HostStore& store, std::string_view alias, const Facts& facts) {
  return rewrite_hosts(store, [&](std::vector<Host>& hosts) -> Result<void> {
    if (Host* host = find_alias(hosts, alias)) host->facts = facts;
    return {};
  });
}

std::optional<std::string> host_status_note(const Host& host, const std::optional<LongDuration>& age,
                                            WallClock::time_point now) {
  if (host.expires) {
    auto expires = parse_rfc3339_parts(*host.expires);
    // An expiry equal to `now` already counts as expired, and this note wins over the last-ok one.
    // A time that does not parse is passed over.
    if (expires && elapsed_nanos(*expires, now) >= 0) return "expired " + *host.expires;
  }
  constexpr std::uint64_t kMaxMillisSecs = 9'223'372'036'854'775ULL;
  // The largest signed 64-bit count of milliseconds ends in 775,807, hence the bound just below
  // .808 s. With a longer age the last-ok check is skipped.
  bool age_fits = age && (age->secs < kMaxMillisSecs || (age->secs == kMaxMillisSecs && age->nanos < 808'000'000));
  if (age_fits && host.facts && host.facts->last_ok) {
    auto last = parse_rfc3339_parts(*host.facts->last_ok);
    __int128 age_ns = static_cast<__int128>(age->secs) * 1'000'000'000 + age->nanos;
    if (last && elapsed_nanos(*last, now) > age_ns) return "last ok " + *host.facts->last_ok;
  }
  return std::nullopt;
}

Result<void> check_host_config_errors(const Host& host) {
  if (host.config_errors.empty()) return {};
  std::string joined;
  for (const auto& e : host.config_errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return fail(ErrorCode::Usage, fmt::format("host '{}': unsupported SSH configuration: {}", host.alias, joined),
              "run `pelk host check-config --ssh-config FILE`; correct the configuration or use OpenSSH explicitly "
              "for this host");
}

std::optional<std::string> utf8_locale_override(const Facts& facts) {
  if (!facts.charmap) return std::nullopt;
  std::string folded;
  for (char c : *facts.charmap) {
    // Dropping hyphens and case makes "UTF-8" and "utf8" the same text.
    if (c == '-') continue;
    folded += ascii_lower(c);
  }
  if (folded == "utf8") return std::nullopt;
  return facts.utf8_locale;
}

}  // namespace pelk
