// Running the host probes: the host's kind from `uname -s`, one probe script through `sh -c`
// (under sudo when asked), and the status probe that picks the script of the kind, reads its
// sections, adds notes, cuts the process tables and judges findings; plus the `--only` filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/status_records.h"
#include "core/text/shell_quote.h"  // wrap_in_sh_c
#include "engine/exec/exec_channel.h"
#include "engine/exec/exec_outcome.h"

namespace pelk {

// Sudo for a probe: on, with the stored sudo password when there is one (none: sudo must not ask).
struct ProbeSudo {
  bool sudo = false;
  std::optional<std::string> password;
};

inline constexpr std::chrono::seconds kUnameLimit{20};
inline constexpr std::chrono::seconds kStatusScriptLimit{60};

// The lower-cased, trimmed `uname -s` ("linux", "darwin", "freebsd" ...); REMOTE "cannot determine
// remote OS (uname failed); only Unix-like hosts are supported" when it prints nothing.
asio::awaitable<Result<std::string>> probe_uname(ChannelSource source);

// One script run through `sh -c`, under sudo when the context says so; reaching the limit is no
// error (the outcome has what was printed). Standard error is masked of the sudo password.
asio::awaitable<Result<ExecOutcome>> run_probe_script(std::chrono::milliseconds limit, ChannelSource source,
                                                      std::string_view script, const ProbeSudo* sudo);

// The status probe: `uname -s`, then the script of the kind with `top` process rows.
asio::awaitable<Result<HostStatus>> probe_status_script(ChannelSource source, std::string host, std::uint64_t top,
                                                        const ProbeSudo* sudo);

// The status from the script's output (the part after the run): sections, parser of the kind,
// notes, top tables and findings; `host`, `collected_at` and `duration_ms` are left to the caller.
// An error for a sudo refusal or an output without `end` and `uname`.
Result<HostStatus> assemble_status(std::string_view kind, const ExecOutcome& outcome, std::uint64_t top,
                                   const ProbeSudo* sudo);

// Keeps only the parts named in `only` (cpu, mem, disk, net, proc, ports, services, docker) and
// judges the findings again; an empty list changes nothing.
HostStatus apply_status_only_filter(HostStatus status, const std::vector<std::string>& only);

}  // namespace pelk
