// The saved hosts as parsed once per version of hosts.toml. The daemon resolves a host on every
// request and once per host of a fan-out: parsing the whole file each time made a fan-out over
// N hosts cost N parses of N records. Every writer replaces the file (a new inode), and a change
// in place moves its modification and change times, so the file's identity and times tell when
// the parsed copy no longer holds.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "store/host.h"
#include "store/host_store.h"

namespace pelk {

// What list_saved_hosts returns, shared read-only; the same rules and errors (a version of the file
// that does not read keeps its error too). A read that saw the file change under it is returned but
// not kept.
Result<std::shared_ptr<const std::vector<Host>>> saved_hosts_snapshot(const HostStore& store);

}  // namespace pelk
