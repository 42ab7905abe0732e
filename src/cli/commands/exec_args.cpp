// The command words are a trailing list: after HOST, the first word that is not an exec option
// starts them, and every later word (options and "--" included) belongs to the remote command.
#include "cli/commands/exec_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

// The ids are the keys exec_args_from_matches reads by, and two differ from what the user types or
// the record holds: `yield_time` is typed --yield, and `stdin` fills `from_stdin`. On `command`,
// `trailing` and `hyphen_values` work together: `exec web1 --sudo ls -l` sets sudo and leaves `ls`
// and `-l` as the command. The size is written out, so removing a row without lowering it leaves
// an empty spec.
constexpr std::array<ArgSpec, 16> kExecArgs{{
    {.id = "host", .value_name = "HOST", .help = "Host selector: alias, `a,b`, `@group` or `@tag`, `@all`",
     .required = true},
    {.id = "command", .value_name = "COMMAND", .help = "Command (joined with spaces, interpreted by the remote shell)",
     .required = true, .multiple = true, .trailing = true, .hyphen_values = true},
    {.id = "timeout", .long_name = "timeout"},
    {.id = "sudo", .long_name = "sudo", .kind = ValueKind::Flag},
    {.id = "cwd", .long_name = "cwd"},
    {.id = "env", .long_name = "env", .short_name = 'e', .help = "Environment variable K=V (repeatable)",
     .multiple = true},
    {.id = "env_secret", .long_name = "env-secret", .help = "VAR=SECRET_NAME: export a stored secret without exposing it",
     .multiple = true},
    {.id = "stdin_file", .long_name = "stdin-file", .help = "Feed this local file to the command's stdin",
     .kind = ValueKind::Path},
    {.id = "stdin", .long_name = "stdin", .help = "Forward this process's stdin to the command", .kind = ValueKind::Flag},
    {.id = "max_output", .long_name = "max-output", .help = "Max bytes of output shown inline (0 = unlimited)",
     .kind = ValueKind::U64},
    {.id = "pty", .long_name = "pty", .help = "Allocate a PTY (merges stderr into stdout)", .kind = ValueKind::Flag},
    {.id = "encoding", .long_name = "encoding"},
    {.id = "parallel", .long_name = "parallel", .kind = ValueKind::U64},
    {.id = "no_wait", .long_name = "no-wait",
     .help = "Return an operation id immediately; survives caller exit, never replayed", .kind = ValueKind::Flag},
    {.id = "yield_time", .long_name = "yield",
     .help = "Wait this long, then return an operation id if still running (max 90s)"},
    {.id = "id", .long_name = "id",
     .help = "Stable operation id for retrying submission safely (requires --no-wait or --yield)"},
}};

}  // namespace

constinit const CommandSpec kExecCommand{
    .name = "exec",
    .about = "Run a command on one or more hosts (`web1`, `web1,db1`, `@group` or `@tag`, `@all`)",
    .args = kExecArgs,
};

// Copies values without checking how they relate. Durations and environment pairs stay text here
// and are parsed by plan_exec, which also checks that --id comes with --no-wait or --yield.
Result<ExecArgs> exec_args_from_matches(Matches& m) {
  ExecArgs a;
  PELK_READ(a.host, m.take_text("host"));
  // One entry per word, in order; plan_exec joins them with spaces.
  a.command = m.take_list("command");
  a.timeout = m.take_optional_text("timeout");
  PELK_READ(a.sudo, m.take_flag("sudo"));
  a.cwd = m.take_optional_text("cwd");
  a.env = m.take_list("env");
  a.env_secret = m.take_list("env_secret");
  // Read as a path instead of text, matching its ValueKind::Path row.
  a.stdin_file = m.take_optional_path("stdin_file");
  PELK_READ(a.from_stdin, m.take_flag("stdin"));
  // Stays optional because 0 is a value of its own, meaning unlimited, and must not be confused
  // with an option that was not given.
  a.max_output = m.take_optional_u64("max_output");
  PELK_READ(a.pty, m.take_flag("pty"));
  a.encoding = m.take_optional_text("encoding");
  a.parallel = m.take_optional_u64("parallel");
  PELK_READ(a.no_wait, m.take_flag("no_wait"));
  a.yield_time = m.take_optional_text("yield_time");
  // Left empty when not given; plan_exec makes an id only if the call turns out to be an
  // operation.
  a.id = m.take_optional_text("id");
  return a;
}

}  // namespace pelk::cli
