// Everything here stays text except the counts: section names, durations, units and patterns are
// judged by the runner or on the host. `--unit` with `--file` passes here; the runner refuses it.
#include "cli/commands/probe_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

// Shared by perf, diag and logs; status declares its own host to add a help text.
constexpr ArgSpec kHost{.id = "host", .value_name = "HOST", .required = true};

// "only" may be repeated and also splits at commas, so `--only cpu,mem --only disk` gives the
// three entries cpu, mem and disk.
constexpr std::array<ArgSpec, 4> kStatusArgs{{
    {.id = "host", .value_name = "HOST", .help = "Host selector", .required = true},
    {.id = "only", .long_name = "only", .help = "Sections: cpu,mem,disk,net,proc,ports,services,docker",
     .multiple = true, .split_commas = true},
    {.id = "top", .long_name = "top", .kind = ValueKind::Usize, .default_value = "8"},
    {.id = "sudo", .long_name = "sudo",
     .help = "Probe as root: which process owns each port, docker, kernel log (OOM kills)", .kind = ValueKind::Flag},
}};

// Both times have the default text kind, which lets them carry a unit: the defaults sample every 2
// seconds over 20 seconds.
constexpr std::array<ArgSpec, 4> kPerfArgs{{
    kHost,
    {.id = "duration", .long_name = "duration", .default_value = "20s"},
    {.id = "interval", .long_name = "interval", .default_value = "2s"},
    {.id = "series", .long_name = "series", .help = "Include every sample in JSON output", .kind = ValueKind::Flag},
}};

constexpr std::array<ArgSpec, 2> kDiagArgs{{
    kHost,
    {.id = "sudo", .long_name = "sudo", .help = "Probe as root (see `status --sudo`)", .kind = ValueKind::Flag},
}};

// Only tail has a default among the options that take a value. The others stay unset when omitted,
// which lets logs_request tell a given --unit or --file from none. The 24h window in the help of
// since is not filled in here either: the request goes out without a since.
constexpr std::array<ArgSpec, 8> kLogsArgs{{
    kHost,
    {.id = "unit", .long_name = "unit", .help = "systemd unit (Linux) or process name (macOS)"},
    {.id = "file", .long_name = "file", .help = "Log file path instead of the system journal"},
    {.id = "since", .long_name = "since", .help = "Time window, e.g. 10m, 2h (default with --grep: 24h)"},
    {.id = "grep", .long_name = "grep", .help = "Case-insensitive extended regex filter"},
    {.id = "priority", .long_name = "priority", .help = "Minimum journald priority: err, warning, info..."},
    {.id = "tail", .long_name = "tail", .help = "Last N lines", .kind = ValueKind::U64, .default_value = "200"},
    {.id = "sudo", .long_name = "sudo", .help = "Read as root (e.g. /var/log files)", .kind = ValueKind::Flag},
}};

}  // namespace

// constinit makes the build fail if a definition stops being a constant, so the four commands are
// complete before any dynamic initializer can look at them.
constinit const CommandSpec kStatusCommand{
    .name = "status", .about = "Snapshot of CPU, memory, disks, network, processes, ports, services", .args = kStatusArgs};
constinit const CommandSpec kPerfCommand{.name = "perf", .about = "Sample performance metrics over time",
                                         .args = kPerfArgs};
constinit const CommandSpec kDiagCommand{.name = "diag", .about = "Health check with findings and suggested next commands",
                                         .args = kDiagArgs};
constinit const CommandSpec kLogsCommand{.name = "logs", .about = "Query logs (journald, macOS log, or a file)",
                                         .args = kLogsArgs};

// The names passed to m must repeat the ids in kStatusArgs, and each call must suit the declared
// kind, as take_usize does for top.
Result<Status> status_from_matches(Matches& m) {
  Status s;
  PELK_READ(s.host, m.take_text("host"));
  // Omitting --only is no error, so the list is assigned without PELK_READ.
  s.only = m.take_list("only");
  PELK_READ(s.top, m.take_usize("top"));
  PELK_READ(s.sudo, m.take_flag("sudo"));
  return s;
}

Result<Perf> perf_from_matches(Matches& m) {
  Perf p;
  PELK_READ(p.host, m.take_text("host"));
  // A text such as "20x" passes here and is refused later, when perf_request parses it.
  PELK_READ(p.duration, m.take_text("duration"));
  PELK_READ(p.interval, m.take_text("interval"));
  PELK_READ(p.series, m.take_flag("series"));
  return p;
}

Result<Diag> diag_from_matches(Matches& m) {
  Diag d;
  PELK_READ(d.host, m.take_text("host"));
  PELK_READ(d.sudo, m.take_flag("sudo"));
  return d;
}

Result<Logs> logs_from_matches(Matches& m) {
  Logs l;
  PELK_READ(l.host, m.take_text("host"));
  // These five are optional texts. Unset means the option was not given, and logs_request passes
  // that on unchanged, so a default added here would also reach the request.
  l.unit = m.take_optional_text("unit");
  l.file = m.take_optional_text("file");
  l.since = m.take_optional_text("since");
  l.grep = m.take_optional_text("grep");
  l.priority = m.take_optional_text("priority");
  // Has a default, so it is read as a required number: without --tail it is 200.
  PELK_READ(l.tail, m.take_u64("tail"));
  PELK_READ(l.sudo, m.take_flag("sudo"));
  return l;
}

}  // namespace pelk::cli
