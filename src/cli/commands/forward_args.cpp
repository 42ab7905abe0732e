// Exactly one of -L, -R and -D: each excludes the other two, and -L is required unless one of the
// others is given. The specifications stay text; the engine reads them.
#include "cli/commands/forward_args.h"

#include <array>

#include "cli/commands/forward.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// The conflict and required_unless strings hold ids separated by spaces, not option letters. With
// only -D given, local's requirement is met by "dynamic"; with a host alone, local is reported as
// missing. A fourth kind of forward would have to be added to local's two lists and to the
// conflicts of the others.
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

// The three braces are the std::array, the array inside it and the single ArgSpec.
constexpr std::array<ArgSpec, 1> kStopArgs{{{.id = "id", .value_name = "ID", .required = true}}};

constexpr CommandSpec kAdd{.name = "add", .about = "Port forward held by the daemon until `forward stop` (like ssh -L / -R)",
                           .args = kAddArgs};
constexpr CommandSpec kList{.name = "list"};
constexpr CommandSpec kStop{.name = "stop", .args = kStopArgs};

// Nothing here checks that just one specification is set. forward_add sends all three as they are,
// so the rule rests on kAddArgs alone.
Result<ForwardCmd::Add> read_add(Matches& m) {
  ForwardCmd::Add a;
  PELK_READ(a.host, m.take_text("host"));
  a.local = m.take_optional_text("local");
  a.remote = m.take_optional_text("remote");
  a.dynamic = m.take_optional_text("dynamic");
  return a;
}

// List has no arguments, but its row still needs a reader that yields a record.
Result<ForwardCmd::List> read_list(Matches&) { return ForwardCmd::List{}; }

Result<ForwardCmd::Stop> read_stop(Matches& m) {
  ForwardCmd::Stop s;
  PELK_READ(s.id, m.take_text("id"));
  return s;
}

// Takes one Arm where the file table takes a builder and a printer, since a forward arm sends its
// request and prints the answer itself.
template <class Record, Result<Record> (*Read)(Matches&), auto Arm>
constexpr SubcommandRow<ForwardCmd, ForwardArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<ForwardCmd, ForwardArm, Record, Read, Arm>(spec);
}

constexpr SubcommandTable<ForwardCmd, ForwardArm> kTable{{
    subcommand<ForwardCmd::Add, read_add, forward_add>(kAdd),
    subcommand<ForwardCmd::List, read_list, forward_list>(kList),
    subcommand<ForwardCmd::Stop, read_stop, forward_stop>(kStop),
}};
// Guards the match between rows and ForwardCmd's alternatives, which row_of depends on when it
// picks an arm for a command.
static_assert(rows_follow_alternatives(kTable), "one row per forward subcommand, in the order of ForwardCmd");

constexpr auto kForwardSubcommands = row_specs(kTable);

}  // namespace

constinit const CommandSpec kForwardCommand{
    .name = "forward",
    .about = "Port forwarding held by the daemon",
    .subcommands = kForwardSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// Gives the private table a name with external linkage, which forward.cpp uses to dispatch.
constinit const SubcommandTable<ForwardCmd, ForwardArm> kForwardRows = kTable;

Result<ForwardCmd> forward_from_matches(Matches& m) { return read_chosen_subcommand(kForwardRows, m); }

const CommandSpec* subcommand_spec(const ForwardCmd& cmd) { return row_of(kForwardRows, cmd).spec; }

}  // namespace pelk::cli
