/*
 * Follows jump texts from host to host and reports the path when a name comes up again on it.
 * check_jump_cycle supplies a lookup that answers with the proposed jump for the host being saved
 * and with the saved jumps for the others. The recursive walk shares one `chain`, which holds the
 * names from the start to the current host.
 */
#include "store/jump_cycle.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace pelk {

std::vector<std::string> split_jump_list(std::string_view jump) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is `<=` because a trailing comma leaves `start` at the very end, where an empty piece
  // is read and dropped. "a,,b," gives a and b.
  while (start <= jump.size()) {
    auto comma = jump.find(',', start);
    auto end = comma == std::string_view::npos ? jump.size() : comma;
    auto piece = utf8::trim_space(jump.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> find_jump_cycle(std::string_view name, const JumpLookup& lookup,
                                                        std::vector<std::string>& chain) {
  // The whole walk is returned, including names before the loop: with a -> b, b -> c and c -> b
  // the result is a, b, c, b.
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    auto loop = chain;
    loop.emplace_back(name);
    return loop;
  }
  // Comes after the repeat test, so a loop that closes at this depth is still found.
  if (chain.size() > 16) return std::nullopt;
  chain.emplace_back(name);
  auto jump = lookup(name);
  if (jump) {
    for (const auto& piece : split_jump_list(*jump)) {
      if (auto loop = find_jump_cycle(piece, lookup, chain)) return loop;
    }
  }
  // A finished name leaves the chain, so reaching one host by two branches is no loop: a jumps
  // through "b,c" and both jump through d.
  chain.pop_back();
  return std::nullopt;
}

std::string jump_cycle_message(const std::vector<std::string>& cycle) {
  std::string out = "jump host cycle: ";
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    if (i) out += " -> ";
    out += cycle[i];
  }
  return out;
}

Result<void> check_jump_cycle(const std::vector<Host>& hosts, std::string_view alias,
                              const std::optional<std::string>& jump) {
  JumpLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    // The proposed text must win over the saved record of the same alias, and it also answers for
    // a host that is not saved yet.
    if (name == alias) return jump;
    for (const auto& host : hosts) {
      if (host.alias == name) return host.jump;
    }
    return std::nullopt;
  };
  std::vector<std::string> chain;
  if (auto cycle = find_jump_cycle(alias, lookup, chain)) return fail(ErrorCode::Usage, jump_cycle_message(*cycle));
  return {};
}

}  // namespace pelk
