// Saving the hosts of an OpenSSH config into the store: what is new is decided after re-reading
// hosts.toml under hosts.lock, and everything new is written in one rewrite, so concurrent
// imports never save an alias twice and a refused entry leaves the file as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk {

struct HostImportOutcome {
  std::vector<std::string> added;    // aliases saved (or, on a dry run, that would be)
  std::vector<std::string> skipped;  // "{} (exists)", "{} (jump '{}' is neither a host nor user@host[:port])"
};

// The first hop of `jump` that is neither a saved alias, nor one of `candidates`, nor a name
// `unsaved` can build a host for; nothing when every hop resolves; the lookup's error when it fails.
Result<std::optional<std::string>> first_unknown_jump_hop(std::string_view jump, const std::vector<Host>& saved,
                                                  const std::vector<Host>& candidates,
                                                  const UnsavedHostLookup& unsaved);

// Saves the new `entries` (hosts without jumps first, file order kept), skipping aliases that
// are saved already and hosts whose jump cannot be resolved. An entry with a bad alias or a
// control character fails the whole import before anything is written. With `dry_run` nothing
// is written and no lock is taken.
Result<HostImportOutcome> import_host_records(const HostStore& store, const std::vector<Host>& entries,
                                              bool dry_run, const UnsavedHostLookup& unsaved);

}  // namespace pelk
