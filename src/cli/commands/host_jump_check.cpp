#include "cli/commands/host_jump_check.h"

#include "store/host_selector.h"
#include "store/hosts_file.h"
#include "store/jump_cycle.h"

namespace pelk::cli {

Result<void> check_jump_chain(const HostStore& store, std::string_view alias, std::string_view jump) {
  for (const auto& piece : split_jump_list(jump)) {
    if (piece == alias) return fail(ErrorCode::Usage, "a host cannot jump through itself");
    auto found = find_host(store, piece);
    if (!found) {
      Error error = std::move(found.error());
      error.hint = "add the jump host first (or use user@host[:port])";
      return std::unexpected(std::move(error));
    }
  }
  auto saved = load_hosts_file(store.hosts_path);
  if (!saved) return std::unexpected(saved.error());
  // The lookup answers the new value for the host being saved, the stored one for the others.
  return check_jump_cycle(*saved, alias, std::string(jump));
}

}  // namespace pelk::cli
