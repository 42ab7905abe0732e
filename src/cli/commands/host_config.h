// The bridge from saved hosts to OpenSSH's client configuration: the ssh_config text `host
// export` writes.
#pragma once

#include <string>
#include <vector>

#include "store/data_dir.h"
#include "store/host.h"

namespace pelk::cli {

// The saved hosts of `selection` (unsaved ones dropped), followed by every saved host their
// jump chains pass through, each once.
std::vector<Host> hosts_with_jump_hosts(std::vector<Host> selection, const std::vector<Host>& saved);

// The OpenSSH config text of the hosts: a header comment, then one block per host with its
// managed key path and the algorithm lines it needs; a stored password is only mentioned.
std::string render_ssh_config_export(const std::vector<Host>& hosts, const DataDir& data_dir,
                                     const std::vector<std::string>& secret_names);

}  // namespace pelk::cli
