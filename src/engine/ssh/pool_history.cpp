// The history hint of a failed connect: what the saved host's record says about its last
// success, a changed address and its expiry, so the user can tell a dead server from a moved one.
#include <algorithm>

#include <fmt/format.h>

#include "core/time.h"
#include "engine/ssh/pool.h"

namespace pelk {
namespace {

// Compared as counts, not as clock values: a far-off date does not fit the clock.
bool expired(std::string_view expires, std::chrono::system_clock::time_point now) {
  auto parts = parse_rfc3339_parts(expires);
  if (!parts) return false;
  __int128 then_ns = static_cast<__int128>(parts->secs) * 1'000'000'000 + parts->nanos;
  __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return then_ns <= now_ns;
}

}  // namespace

std::string short_timestamp(std::string_view rfc3339) {
  constexpr std::size_t kLength = 16;
  if (rfc3339.size() < kLength) return std::string(rfc3339);
  // Cutting inside a UTF-8 character would leave half of it.
  if (rfc3339.size() > kLength && (static_cast<unsigned char>(rfc3339[kLength]) & 0xC0) == 0x80) {
    return std::string(rfc3339);
  }
  std::string out(rfc3339.substr(0, kLength));
  std::replace(out.begin(), out.end(), 'T', ' ');
  return out;
}

Error add_history_hint(Error error, const Host& host, std::chrono::system_clock::time_point now) {
  if (host.unsaved) return error;
  if (error.code != ErrorCode::Connect && error.code != ErrorCode::Timeout) return error;
  // The connect already found a local proxy or VPN in the way: history would only distract.
  if (error.hint && error.hint->find("(TUN)") != std::string::npos) return error;

  std::string address = fmt::format("{}:{}", host.host, host.port);
  const Facts facts = host.facts.value_or(Facts{});
  std::string text;
  if (!facts.last_ok) {
    text = "no successful connection recorded: check address/port";
  } else if (facts.last_addr && *facts.last_addr != address) {
    text = fmt::format("last ok {} at {} (address since changed: verify it)", short_timestamp(*facts.last_ok),
                       *facts.last_addr);
  } else {
    text = fmt::format(
        "last ok {} at this address: server down, address changed (cloud IP, released machine) or firewall changed; "
        "ask the user for the current address, then `pelk host edit {} --host NEW`",
        short_timestamp(*facts.last_ok), host.alias);
  }
  if (host.expires && expired(*host.expires, now)) {
    text = fmt::format("host expired {} (probably released; `pelk host rm {}`); {}", short_timestamp(*host.expires),
                       host.alias, text);
  }
  error.hint = error.hint ? fmt::format("{}; {}", *error.hint, text) : text;
  return error;
}

}  // namespace pelk
