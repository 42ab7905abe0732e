// The detail topics of the manual, one "## " section each, printed by `pelk guide TOPIC`.
#include "cli/guide/manual.h"

namespace pelk::guide {

// Holds the detail topics as one raw string whose layout is read by code. find_guide_topic needs a
// line feed right before and right after a heading, so the title above the first section must
// stay, and a heading line carries the topic name and nothing else. A new line that starts with
// "## " opens a new topic, even in the middle of a section. The figures are plain text and not
// taken from constants, so a changed default must be changed here too. The custom raw string
// delimiter lets the text contain quotes and parentheses without escapes.
const std::string_view kGuideTopicsText = R"PELK(# pelk guide topics
Details kept out of the main manual; print one with `pelk guide TOPIC`.

## ssh-config
`pelk host import`, `pelk host check-config` and ad-hoc config hosts (a Host name of `~/.ssh/config` used as the target) honour a subset of OpenSSH's configuration: `Host` blocks; `Match` with all, host, originalhost, user, localuser, canonical and final (the last two hold in the second reading, which `Match final` asks for; names are never canonicalised); `Include`; the first value wins. Converted: HostName, Port, User, IdentityFile, CertificateFile, IdentitiesOnly, ProxyJump, ProxyCommand, Compression, HostKeyAlias, StrictHostKeyChecking (yes/ask map to strict, accept-new/no/off to tofu; changed keys are never bypassed), UserKnownHostsFile, KexAlgorithms, Ciphers, MACs, HostKeyAlgorithms.
- Rejected before connecting (config errors): RevokedHostKeys, KnownHostsCommand, CASignatureAlgorithms, CanonicalizeHostname other than no, unsupported Match criteria, a Port outside 1..65535, several CertificateFile lines, invalid yes/no values.
- Runtime options (LogLevel, BatchMode, RequestTTY, ControlMaster/ControlPath/ControlPersist, TCPKeepAlive, ConnectTimeout, ConnectionAttempts, ServerAlive*) are reported as warnings: use pelk config or command options. Other directives (forwards, SendEnv, GlobalKnownHostsFile, ...) are warned as not applied.
- Algorithm lists: a plain list replaces the defaults, `+` appends, `-` removes, `^` prepends. Unsupported algorithms fail closed: the connection is refused rather than silently weakened.
- No expression switches on `--legacy-algos`; set it on the host (`pelk host edit H --legacy-algos`).
- A config or included file that is not a regular file, belongs to another user or that others can write is refused by name (exit 125), as OpenSSH refuses it. Bytes that are not UTF-8 are read; a value a host would use with them is a config error naming its file and line.

## limits
- exec output: each stream shows a head+tail preview of 16,000 bytes by default (`--max-output`, at most 1 MiB; 0 means 1 MiB). The full sanitized stream is saved under the data folder's `outputs` up to `output_file_max_bytes` (1 GiB) per stream.
- Loss is reported, never hidden: `saved_bytes`, `dropped_bytes` and `capture_error` per stream; a complete capture gives `full_output_path`, an incomplete one `partial_output_path`; output that could not be saved never changes the exit code (the command's own code stands; a note says what was not saved). Saved outputs are deleted after `outputs_retention_hours` (48), and the oldest first once all of them would pass `outputs_max_mb` (4096); outputs of the last 5 minutes are kept (a newer run's output is then not saved).
- Admission (config.toml): `exec_concurrency` 32 runs at once, `exec_per_host` 8 per target, `exec_queue_limit` 128 waiting, `exec_queue_timeout_secs` 30, `operation_limit` 128 active operations. A full queue or a wait past the timeout refuses the run with exit 75 before anything is sent; retry later.
- Operation records are kept until removed; `pelk operation list` shows up to 1000 records.

## mcp
`pelk mcp` runs an MCP server on standard input and output (JSON-RPC, one message per line). Configure the client with command `pelk` and `args: ["mcp"]`; set `PELK_HOME` in its environment for another data folder.
- Tools: `pelk_hosts` (saved hosts, no network), `pelk_exec` (start a recoverable operation), `pelk_operation` (status, wait, read, cancel, list), `pelk_session` (open, run, send, read, screen, list, close), `pelk_file` (read, stat, ls, write, edit).
- `pelk_exec` returns an operation id at once; calling it again with the same id and identical arguments returns the existing operation instead of running the command twice.
- `pelk_session` takes the session's `id` or its name (the `name` given at open) as `id`; `name` itself belongs to open only (run, send, read, screen and close refuse it).
- At most 32 tool calls run at once: the 33rd, sent while 32 are unanswered, gets the JSON-RPC error -32000 "MCP concurrency limit reached; request was not dispatched" and nothing runs; wait for an answer, then send it again.
- Copies, jobs, forwards and health checks (`cp`, `job`, `forward`, `status`, `diag`, `perf`, `logs`) have no tool.
- Commands go to the remote shell as given: no local shell runs in between.
- Cancel through `pelk_operation` with action cancel, then check the final result. A client that disconnects cancels nothing.
- Reads default to 200 lines (`pelk_file`) or 16,000 bytes (`pelk_operation`).
- The server shares the daemon, the saved credentials and the audit trail with the command line.

## update
- Releases install by themselves: the daemon checks the update server about once an hour, downloads in resumable blocks, verifies the signed manifest and each file's SHA-256, swaps the program atomically, runs a self-test and rolls back (and skips that release) when it fails.
- A new build takes effect for the next command; a running daemon is replaced once it is idle.
- Commands never check on their own path; at most one detached check a day starts from the command line.
- `pelk update` shows the version and the last check; `pelk update check` asks now, `pelk update now` installs at once, `pelk update on` / `off` switch automatic updates (only when the user asks). `update_channel` in config.toml picks the channel.
- Development builds never update. A `noupgrade` file in the program's `pelk.update` folder blocks updates.
- Progress and outcome are written as `update` events to `logs/events.jsonl`.
)PELK";

}  // namespace pelk::guide
