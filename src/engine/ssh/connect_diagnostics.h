// Why a connect failed, told from the evidence: which transport was used, whether TCP came
// up, the first bytes the server sent (at most 64), and whether a local TUN proxy answers even
// a never-routed address. Pure text building; the connect gathers the evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/config.h"
#include "store/host.h"

namespace pelk {

// The only text of the program that contains "(TUN)": the pool recognises the diagnosis by it.
inline constexpr std::string_view kTunHint =
    "a local proxy/VPN (TUN) intercepts TCP on this machine: even 192.0.2.1 (a never-routed test address) accepts "
    "connections, so the proxy accepted this one and could not reach the target. Check the proxy's rule/outbound "
    "for this address and port (its connection log), or exclude the address from the TUN; not a server or "
    "credential problem";
inline constexpr std::string_view kNoBannerHint = "port is probably not SSH (e.g. HTTP) or sshd is stalled";
inline constexpr std::string_view kSlowPathHint =
    "slow or lossy network path; retry, or raise connect_timeout_secs in config.toml";
inline constexpr std::string_view kUnreachableHint =
    "host unreachable: wrong address/port, firewall, or needs a jump host (`pelk host edit <alias> --jump J`)";
inline constexpr std::string_view kFixPortHint = "fix the port: `pelk host edit <alias> --port N`";
inline constexpr std::string_view kRefusedForNowHint =
    "retry in a minute, or lower --parallel so fewer connections log in at once (sshd MaxStartups); not a port or "
    "credential problem";
inline constexpr std::string_view kFirewallHint =
    "nothing SSH answered: a firewall/IP block on the server side (security group, hosts.deny, fail2ban) or sshd "
    "MaxStartups exhausted. Not a credential problem; ask the user to check the firewall";

// The never-routed address (TEST-NET-1) a TUN probe connects to, and how long it waits.
inline constexpr std::string_view kTunProbeAddress = "192.0.2.1";
inline constexpr std::uint64_t kTunProbeMillis = 1500;

enum class ConnectTransport { Hop, Proxy, Tcp };

// Hop when a jump connection carries it (even if the host also has a ProxyCommand), else
// Proxy when the host has a ProxyCommand, else Tcp.
ConnectTransport connect_transport_of(const Host& host, bool has_hop);

// "{user}@{host}:{port}" with the address as saved.
std::string connect_target(const Host& host);

// connect_timeout_secs, with 0 counting as 1.
std::uint64_t handshake_limit_secs(const Config& config);

// The received bytes as a quoted literal: lossy UTF-8, then \t \r \n \0 \" \\ and \u{hex} for
// other control and invisible characters.
std::string quote_received_bytes(std::string_view bytes);

// "SSH-" somewhere in the bytes (servers may send text lines before their identification).
bool holds_ssh_banner(std::string_view bytes);

// The refusal an sshd sends in place of its banner when it takes no new connections for now (too
// many logins at once, or a penalty on this address), as a BUSY error; none for other bytes.
std::optional<Error> refused_for_now(std::string_view received);

// A handshake over TCP that failed after TCP came up; `received` holds the first bytes.
Error diagnose_tcp_handshake_failure(std::string_view libssh_text, std::string_view received);

// A handshake through a ProxyCommand failed: the hint names the command and what it printed.
Error with_proxy_command_hint(Error error, std::string_view proxy_command, std::string_view proxy_stderr);

// The probe is worth running only when TCP came up and the server sent nothing.
bool should_probe_local_tun(const std::optional<std::string>& received);

// The failed step's error with the TUN hint in place of its own.
Error with_tun_hint(Error error);
bool is_tun_diagnosis(const Error& error);

// The handshake step did not finish within `limit_secs`. `received` is absent when TCP never
// came up (or the transport is not TCP). TIMEOUT, except for a server that said it refuses new
// connections for now: that is BUSY, named with `target` as a failed connect would be.
Error diagnose_connect_timeout(ConnectTransport transport, const std::optional<std::string>& received,
                               bool tun_answered, std::string_view target, std::uint64_t limit_secs,
                               std::string_view proxy_stderr);

}  // namespace pelk
