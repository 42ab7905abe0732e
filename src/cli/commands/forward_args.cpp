// Exactly one of -L, -R and -D: each excludes the other two, and -L is required unless one of the
// others is given. The specifications stay text; the engine reads them.
#include "cli/commands/forward_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

constexpr std::array<ArgSpec, 4> kAddArgs{{
    {.id = "host", .value_name = "HOST", .required = true},
    {.id = "local", .short_name = 'L', .value_name = "SPEC",
     .help = "[bind:]port:host:hostport: this machine's port -> host:hostport as seen from HOST",
     .conflicts_with = "remote dynamic", .required_unless = "remote dynamic"},
    {.id = "remote", .short_name = 'R', .value_name = "SPEC",
     .help = "[bind:]port:host:hostport: HOST's port -> host:hostport as seen from this machine",
     .conflicts_with = "dynamic"},
    {.id = "dynamic", .short_name = 'D', .value_name = "SPEC",
     .help = "[bind:]port: SOCKS5 proxy on this machine; connections go out from HOST"},
}};

constexpr std::array<ArgSpec, 1> kStopArgs{{{.id = "id", .value_name = "ID", .required = true}}};

constexpr CommandSpec kAdd{.name = "add", .about = "Port forward held by the daemon until `forward stop` (like ssh -L / -R)",
                           .args = kAddArgs};
constexpr CommandSpec kList{.name = "list"};
constexpr CommandSpec kStop{.name = "stop", .args = kStopArgs};
constexpr const CommandSpec* kForwardSubcommands[] = {&kAdd, &kList, &kStop};

}  // namespace

constinit const CommandSpec kForwardCommand{
    .name = "forward",
    .about = "Port forwarding held by the daemon",
    .subcommands = kForwardSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

Result<ForwardCmd> forward_from_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, fm] = *sub;
  if (name == "add") {
    ForwardCmd::Add a;
    PELK_READ(a.host, fm.take_text("host"));
    a.local = fm.take_optional_text("local");
    a.remote = fm.take_optional_text("remote");
    a.dynamic = fm.take_optional_text("dynamic");
    return ForwardCmd{a};
  }
  if (name == "list") return ForwardCmd{ForwardCmd::List{}};
  if (name == "stop") {
    ForwardCmd::Stop s;
    PELK_READ(s.id, fm.take_text("id"));
    return ForwardCmd{s};
  }
  return fail(unknown_subcommand_error(name));
}

}  // namespace pelk::cli
