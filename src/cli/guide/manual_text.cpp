// The main manual: what `pelk guide` prints and the body of the agent skill file.
#include "cli/guide/manual.h"

namespace pelk::guide {

// Holds the main manual as one raw string literal, so quotes and backslashes stand for themselves
// and every space and line break is output as written. The text may not contain a closing
// parenthesis followed by PELK and a double quote, which would end it early. The view points at
// static storage and stays valid for the whole run. Including manual.h matters: its extern
// declaration gives this const external linkage. The headings here are plain text, not the topics
// of `pelk guide TOPIC`, which come from kGuideTopicsText. Commands, states and exit codes named
// here must follow the code.
const std::string_view kGuideText = R"PELK(# pelk: SSH for agents
A per-user daemon keeps SSH connections and interactive shells alive across calls, so each call is fast and a shell keeps its state.
Output is plain text free of ANSI codes; full-screen programs are rendered as screens.
exec returns a bounded head+tail preview of each stream and saves the full sanitized UTF-8 output to a file it names.
`--json` works anywhere on the command line and answers in JSON, errors included; a command line the parser refuses gets the parser's own text instead (exit 64). Options go before `--`, and everything after `--` is the remote command.

## Rules
- Use pelk for all SSH work: commands, files, copies, logs, health, shells, jobs, forwards. Object storage (S3, R2, OSS, COS, MinIO) goes to `kob`.
- Start with `pelk host list`: saved hosts, sorted by group; with two groups or more each group stands under a `[GROUP] N` heading (N hosts). `pelk host list -g web` lists one group and its subgroups; `@web` as a host addresses the whole group in exec.
- Unsaved targets work too: `user@host`, `user@host:2222`, a bare address, or a Host name from `~/.ssh/config`.
- Save a host the user names: `pelk host add NAME -H ADDRESS -u USER --ask-password` (or `--key PATH`). The password is asked on the terminal, else in a desktop dialog.
- Never ask the user for passwords, passphrases or tokens in chat, and never put them on a command line. Prompts go to the terminal or a desktop dialog; a cancelled prompt exits 64.
- Exit 78 means the host key changed. Do not work around it: run `pelk host trust H` to show the presented key and tell the user. Only the user records a key: once they have checked the fingerprint, the user runs `pelk host trust H --fingerprint SHA256:...` in their own terminal (run without a terminal or a desktop dialog, it records nothing and exits 64).
- Work that may outlive the call (builds, backups, migrations) runs as a job (`pelk job start H -- 'cmd'`) or a recoverable exec (`--no-wait`), never as a foreground exec that may time out.
- `exec` runs one command in a fresh shell: no state carries over. Use `session` when state matters (cd, env, a REPL, an interactive installer, a TUI).
- Git Bash rewrites arguments that look like paths (`/var/log` becomes `C:/Program Files/Git/var/log`). pelk repairs the remote paths it recognises; when in doubt set `MSYS_NO_PATHCONV=1`.
- Details: `pelk guide ssh-config`, `pelk guide limits`, `pelk guide mcp`, `pelk guide update`.

## Hosts
```
pelk host list [QUERY] [-g GROUP] [--tag TAG]
pelk host show H
pelk host rm H [--keep-secrets]
pelk host add H -H ADDRESS -u USER [-p PORT] [--key PATH | --key-name NAME] [--ask-password | --password-stdin]
              [--jump J1,J2] [-g GROUP] [-t TAG] [--note TEXT] [--proxy-command CMD] [--legacy-algos] [--expires WHEN]
              [--encoding gbk] [--host-key-policy tofu|strict] [--compression yes|no] [--no-test]
pelk host edit H [-H ADDRESS] [-p PORT] [-u USER] [--key PATH | --key-name NAME | --no-key] [--jump J1,J2 | --no-jump]
               [-g GROUP] [--add-tag T] [--rm-tag T] [--note TEXT] [--proxy-command CMD] [--legacy-algos | --no-legacy-algos]
               [--expires WHEN] [--encoding gbk] [--host-key-policy tofu|strict] [--host-key-alias NAME]
               [--compression yes|no|default]
pelk host set-password H [--sudo] [--passphrase] [--stdin] [--clear]
pelk host test H | pelk host disconnect H
pelk host check-config [H] [--ssh-config FILE]
pelk host import [--ssh-config FILE] [--dry-run]
pelk host export [H...] | pelk host prune [--dry-run] [--unused 30d]
pelk secret set NAME [--stdin] | pelk secret list | pelk secret rm NAME
pelk key gen NAME [--type ed25519|rsa|ecdsa] | pelk key deploy NAME H
```
- `--legacy-algos` allows old algorithms (SHA-1 key exchanges, CBC ciphers, hmac-sha1) for that one host only.
- A certificate `KEY-cert.pub` next to a key is used with it.
- Groups nest with `/` (`web/eu` is inside `web`); a host without a group is in `default`.
- An empty text clears a value: `pelk host edit H --note ""`.
- `host list` marks hosts whose `--expires` time has passed with `EXPIRED=` and hosts that reach the same server as another alias with `same_as=`.
- `host prune` removes expired hosts and their secrets: run it with `--dry-run` first and only with the user's consent.
- `host import` and `host check-config` read a subset of the OpenSSH config (`pelk guide ssh-config`).

## exec
```
pelk exec H[,H2|@group|@tag|@all] [--sudo] [--cwd DIR] [-e NAME=VALUE] [--env-secret NAME=SECRET]
          [--timeout 100s] [--stdin | --stdin-file FILE] [--pty] [--max-output N] [--parallel N] [--encoding gbk] -- 'cmd; cmd'
```
- Exit code: the remote command's; 124 timeout; 126 sudo stopped the command before it ran (see `--sudo`); 128+N killed by signal N; 130 cancelled. With several hosts: 0 when all succeed, the failing hosts' code when they share one, else 1.
- `--cwd` must exist: a missing folder fails instead of running elsewhere.
- `-e` values are visible in the remote process list; pass secrets with `--env-secret NAME=SECRET` (from `pelk secret set NAME`).
- `--sudo` answers sudo with the stored sudo password (`pelk host set-password H --sudo`), else with the stored login password; when sudo refuses it (or the user) the command does not run and exec exits 126. With neither stored it runs `sudo -n`, which exits 1 with a hint to store one where sudo wants a password.
- An error that says the command "may have run" (the connection dropped after sending) means: check the remote state before running it again.

## Recoverable exec operations
- `pelk exec H (--no-wait | --yield 30s) [--id ID] -- cmd` returns an operation id: `--no-wait` at once, `--yield 30s` once 30s have passed with the command still running (exit 124). `--id ID` chooses the id.
- `pelk operation status ID`, `pelk operation list`, `pelk operation wait ID [--timeout 30s]`, `pelk operation read ID [--stream stderr] [--offset N] [--limit N]`, `pelk operation cancel ID`.
- Read incrementally: pass the `next_offset` of one read as `--offset` of the next.
- Sending the same `--id` with identical arguments returns the existing operation instead of running it twice; other arguments with a used id are refused.
- States: `queued`, `running`, `completed`, `failed`, `cancelled`, `unknown`. A wait that times out does not cancel the operation. Operations unfinished when the daemon restarted become `unknown`: their outcome is lost, so check the remote state.
- The preview is 16,000 bytes per stream (`--max-output`, at most 1 MiB); the full output is saved for 48 h. A full exec queue exits 75: retry later.

## session
```
pelk session open H [--name N] [--cols 200] [--rows 50] [--respond 'REGEX=>TEXT'] [--no-autofill] [--encoding gbk] [--persist]
pelk session run N [--timeout 90s] [--no-wait] -- 'cmd'
pelk session send N [TEXT] [--keys ctrl-c,enter] [--enter] [--paste] [--wait 500ms] [--timeout 15s] [--if-prompt KIND]
                  [--until REGEX | --gone REGEX | --stable 2s]
pelk session read N [--wait 500ms] [--timeout 10s] [--until REGEX | --gone REGEX | --stable 2s]
pelk session wait N [--timeout 60s] [--until REGEX | --gone REGEX | --stable 2s] | pelk session expect N REGEX [--timeout 30s]
pelk session screen N | pelk session resize N COLS ROWS
pelk session list [H] | pelk session log N [--tail 200] | pelk session close N
```
- Every result has a footer line `[pelk ID STATE ...]`: the session, its state, `exit=N` of the last command, and `prompt=KIND` (password, confirm, shell, repl, pager, input) while a prompt waits; `[event]` and `[hint]` lines may follow it.
- States in the footer: `running` (a command is busy), `waiting` (a prompt or question waits for an answer), `quiet` (no output for a while; not proof of completion), `done` (the command ended; exit=N holds its code), `tui` (a full-screen program shows), `exited` (the shell ended), `disconnected` (the connection is gone).
- States in `session list`: `idle` (the shell waits at its prompt), `waiting` (followed by prompt=KIND), `waiting_input`, `running`, `quiet`, `exited`, `disconnected`, `detached` (a --persist session whose connection is gone; the next call reattaches it).
- States under `--json`: `running`, `waiting_input`, `quiet`, `exited`, `disconnected`.
- `session run` exits with the command's exit code once it ends. It exits 124 when it returns before that: `--timeout` passed, or the command waits for input (state `waiting`, e.g. `read -p "Continue? [y/N] "`: answer with `session send`, then `session wait`); the command keeps running. It exits 69 when the connection is lost and exits 125 for a session whose shell has exited.
- `session send` exits with the command's exit code when it saw the command end (`done`), and exits 124 when it returned before a `session run` command ended (or its `--until`, `--gone` or `--stable` wait timed out). `session wait` then exits with the exit code of the command that ended last since the run began, also when the send already saw that end.
- Nested shells (`sudo -i`, `ssh` inside, `docker exec -it`) are tracked; the footer shows the prompt kind.
- Sudo password prompts are answered automatically from the stored sudo password; `--respond 'REGEX=>TEXT'` adds answers, with `{password}`, `{sudo_password}` and `{secret:NAME}` placeholders.
- `--persist` runs the shell in tmux on the host, so it survives disconnects and daemon restarts.
- Sessions are shared by all agents; each agent has its own read position (`--as NAME` or `PELK_AGENT`).
- Lost context: `pelk session list`, then `pelk session log N --tail 50` or `pelk session screen N`; `pelk audit --tail 30` shows recent remote actions.

## Full-screen apps (vim, top, Claude Code, codex)
- Output of full-screen programs is returned as the rendered screen, with highlight marks for inverse or coloured regions and repeat marks for repeated lines.
- Busy markers (spinners, "esc to interrupt") mean the app is still working.
- Wait for a screen instead of sleeping: `--until REGEX`, `--gone REGEX` (until a text disappears), `--stable 2s` (until the screen stops changing).
- Quit the app (`:q`, `q`, ctrl-c) before the next `session run`.

## job (survives disconnects and daemon restarts)
```
pelk job start H [--name LABEL] [--cwd DIR] [--sudo] [-e K=V] [--env-secret K=SECRET] [-q] -- 'cmd'
pelk job wait ID [--timeout 90s] [--tail 30] | pelk job logs ID [--offset N | --tail N] [--max-bytes N] | pelk job status ID
pelk job kill ID [--signal TERM] | pelk job rm ID | pelk job list [--host H] [--all] | pelk job prune --older-than 7d [--host H]
```
- `job start` prints the job's id (`-q`: the id alone); every other job command takes that id. `--name` is a label shown in `job list`, not an address.
- The job runs detached on the host; its output and exit code are kept under the remote `~/.pelk/jobs/`.
- States: `running`, `exited`, `killed` (stopped by `job kill`), `lost` (its process vanished without recording an exit code: a host reboot, a kill from outside pelk).
- `job wait` exits with the job's exit code once it has exited and exits 124 while it still runs (wait again, or read on with `job logs ID --offset N`); a killed or lost job exits 0.
- `job kill` sends one signal (TERM unless `--signal`) to every process of the job; after TERM or KILL it waits up to 5 s for them to end, and a hint names processes that outlive it: `pelk job rm ID` stops them with KILL. `job rm` stops whatever still runs (TERM, then KILL) and removes the job and its files.
- A process the job starts in a session of its own (`setsid`, a daemon that detaches) is not part of the job: `job kill` and `job rm` leave it running, and name its pid when they see it.

## Files
```
pelk file read H PATH [--offset LINE] [--limit LINES] [--sudo] [--encoding gbk]
pelk file edit H PATH (--old TEXT | --old-file LOCAL) (--new TEXT | --new-file LOCAL) [--replace-all] [--no-backup] [--sudo] [--secrets]
pelk file write H PATH (--content TEXT | --stdin | --from-file LOCAL) [--expect-sha256 SHA] [--mode 644] [--mkdirs] [--no-backup] [--sudo] [--secrets]
pelk file ls H [PATH] | pelk file stat H PATH
```
- `read` prints numbered lines, 2,000 at most unless `--limit`; when more follow, a `[hint]` line names the next `--offset`. `--json` adds the file's `total_lines`, `bytes` and `sha256`.
- `edit` replaces an exact text that must occur exactly once (else use `--replace-all` or give more context). It writes only over the content it read: a file changed in between (another edit or writer) exits 75 and keeps the other change, even when the `--old` text is still there; run the edit again.
- To rewrite a file only if nobody changed it since you read it, pass the `sha256` of `pelk file read H PATH --json` on: `pelk file write H PATH --from-file LOCAL --expect-sha256 SHA`. A file that changed since exits 75 and nothing is written: read it again.
- Writes are atomic. Unless `--no-backup`, the previous content is kept as a remote backup under `~/.pelk/backups` (20 per file, 30 days), named in the answer; restore one with `pelk exec H -- 'cp BACKUP PATH'`.
- `--secrets` fills `{secret:NAME}`, `{password}` and `{sudo_password}` in the content (or in `--old` and `--new`) with the stored values before the write; output shows `***` in their place.
- `file write` takes up to 64 MB of content and `file edit` files up to 32 MB; larger files: read in slices, edit with `exec` (sed) or copy with `cp`. A missing parent folder exits 66 (use `--mkdirs`).
- `read` and `edit` refuse anything but a regular file (a named pipe, a device) at once.

## cp (rsync-like)
```
pelk cp SRC... DST [--checksum] [--exclude GLOB] [--delete] [--dry-run] [--verify] [--mode 644] [--links] [--force] [--sudo]
```
- SRC and DST are local paths or `H:PATH`; host-to-host copies relay through this machine. Folders are copied whole (no `-r` needed).
- Files with equal size and mtime are skipped (`--checksum`: equal SHA-256). Interrupted copies resume.
- `--delete` removes destination files missing from the source: `--dry-run` first.
- `--verify` checks the SHA-256 of every file of the copy against its source, also of those skipped as unchanged.
- A DST ending in `/` or an existing folder receives the sources inside it. New files and folders get the source's mode; a replaced or unchanged file keeps its own, so a change of mode alone is not carried: `--mode` sets every file's, `pelk exec H -- chmod MODE PATH` one's.
- Unlike rsync, a trailing `/` on a source changes nothing: `SRC/` copies the folder itself into `DST/SRC`; only `SRC/.` copies its contents into DST.
- `--force` copies files even when the destination has them with the same size and mtime; `--links` copies links as links.
- The summary line counts copied, unchanged and deleted files; a line per changed file follows.

## Health & logs
- `pelk status H [--only cpu,mem,disk,net,proc,ports,services]`: one snapshot.
- `pelk diag H`: findings with suggested next commands. `pelk perf H [--duration 20s] [--interval 2s]`: samples over time.
- `pelk logs H [--unit U | --file PATH] [--since 1h] [--grep RE] [--tail 200]`.
- Lines starting `[note]` say what was not visible without `--sudo`.

## Forwards & misc
- `pelk forward add H -L 8080:localhost:80` (also `-R`, `-D` for SOCKS); `pelk forward list`; `pelk forward stop ID`.
- `pelk audit [--tail 30] [--host H]`: recent remote actions.
- `pelk daemon status` (connections, sessions, forwards, the copies running and for how long); `pelk daemon stop` and `pelk daemon restart` refuse with exit 75 while operations run, other agents' requests run, or sessions and forwards are open (other agents' too). `--force` (only when the user agrees) cuts off requests, sessions and forwards, never running operations: wait for them or cancel them first.
- `pelk path` shows which pelk new terminals run; `pelk update` shows the version (`pelk guide update`).
- Text encodings: `PELK_OUTPUT_ENCODING=gbk` converts output for legacy consoles; `--encoding` converts a remote's text.
- `pelk mcp` serves five MCP tools, `pelk_hosts`, `pelk_exec`, `pelk_operation`, `pelk_session` and `pelk_file` (`pelk guide mcp`); copies, jobs, forwards and health checks have no tool.

## Exit codes
- 0 success; other small numbers: the remote command's own exit code.
- 64 usage error or cancelled prompt: fix the command (see `--help`).
- 66 not found (host alias, file, operation id): check the name with the list command.
- 69 cannot connect: check the address, port, jump host; `pelk host test H`.
- 75 busy (queue full, a server refusing new connections for now, a file changed since `file edit` read it or since `--expect-sha256`, daemon in use): retry later or re-read.
- 77 authentication or secret failure: ask the user to store the credential (`pelk host set-password H`; a server that takes only keys needs `pelk host edit H --key PATH`).
- 78 host key changed: stop and follow the `host trust` procedure in Rules.
- 124 timeout or unfinished (also a session command waiting for input): read or wait again; the work may still run.
- 125 lost outcome (connection lost after sending, an operation `unknown` after a daemon restart), a session whose shell exited, a remote, daemon or local I/O failure: check the remote state before retrying. Output that could not be saved never changes the exit code.
- 126 sudo stopped the command before it ran: it refused the stored sudo (else login) password or the user, or is not installed, as the `pelk: sudo:` line says. With no password stored `sudo -n` runs instead, which exits 1 where sudo wants one.
- 130 cancelled.
- 128+N killed by signal N (137 = KILL, 143 = TERM); a signal SSH has no name for counts as KILL (137).
)PELK";

}  // namespace pelk::guide
