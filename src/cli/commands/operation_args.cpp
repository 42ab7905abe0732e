/*
 * Declares the arguments of the operation subcommands and ties each one to its reader, request
 * builder and printer in a single table. Matches from the command line become an OperationCmd
 * through read_chosen_subcommand, and row_of later finds the same row from the record. The order
 * of the rows is therefore part of the contract with the variant in OperationCmd.
 */
#include "cli/commands/operation_args.h"

#include <array>

#include "cli/commands/operation.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

constexpr ArgSpec kId{.id = "id", .value_name = "ID", .required = true};
constexpr std::array<ArgSpec, 1> kIdOnly{{kId}};
constexpr std::array<ArgSpec, 2> kWaitArgs{{kId, {.id = "timeout", .long_name = "timeout", .default_value = "30s"}}};
// Each kind has to agree with the call in read_read: U64 with take_u64, Usize with take_usize.
// Defaults are written as text, so an omitted limit is given as "16000" and ends up as the number
// 16000. Only host has neither a default nor a required mark, so it alone can be absent.
constexpr std::array<ArgSpec, 5> kReadArgs{{
    kId,
    {.id = "host", .long_name = "host"},
    {.id = "stream", .long_name = "stream", .default_value = "stdout", .possible_values = "stdout stderr"},
    {.id = "offset", .long_name = "offset", .kind = ValueKind::U64, .default_value = "0"},
    {.id = "limit", .long_name = "limit", .kind = ValueKind::Usize, .default_value = "16000"},
}};

constexpr CommandSpec kStatus{.name = "status", .args = kIdOnly};
constexpr CommandSpec kList{.name = "list"};
constexpr CommandSpec kWait{.name = "wait", .args = kWaitArgs};
constexpr CommandSpec kCancel{.name = "cancel", .args = kIdOnly};
constexpr CommandSpec kRead{.name = "read", .args = kReadArgs};

Result<OperationCmd::Status> read_status(Matches& m) {
  OperationCmd::Status s;
  // The text must repeat the id in kIdOnly; the compiler does not tie the two together.
  PELK_READ(s.id, m.take_text("id"));
  return s;
}

Result<OperationCmd::List> read_list(Matches&) { return OperationCmd::List{}; }

Result<OperationCmd::Wait> read_wait(Matches& m) {
  OperationCmd::Wait w;
  PELK_READ(w.id, m.take_text("id"));
  // Kept as typed; operation_wait_request turns it into milliseconds.
  PELK_READ(w.timeout, m.take_text("timeout"));
  return w;
}

Result<OperationCmd::Cancel> read_cancel(Matches& m) {
  OperationCmd::Cancel c;
  PELK_READ(c.id, m.take_text("id"));
  return c;
}

Result<OperationCmd::Read> read_read(Matches& m) {
  OperationCmd::Read r;
  PELK_READ(r.id, m.take_text("id"));
  // No PELK_READ here, because a missing host is a valid value and stays unset.
  r.host = m.take_optional_text("host");
  PELK_READ(r.stream, m.take_text("stream"));
  PELK_READ(r.offset, m.take_u64("offset"));
  PELK_READ(r.limit, m.take_usize("limit"));
  return r;
}

// The functions are template arguments, so they are fixed at compile time. BuildRequest and Print
// are auto because their parameter differs from row to row, such as Status or Wait, while
// OperationArm takes the whole OperationCmd.
template <class Record, Result<Record> (*Read)(Matches&), auto BuildRequest, auto Print>
constexpr SubcommandRow<OperationCmd, OperationArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<OperationCmd, OperationArm, Record, Read, BuildRequest, Print>(spec);
}

constexpr SubcommandTable<OperationCmd, OperationArm> kTable{{
    subcommand<OperationCmd::Status, read_status, operation_status_request, print_operation_status>(kStatus),
    subcommand<OperationCmd::List, read_list, operation_list_request, print_operation_list>(kList),
    subcommand<OperationCmd::Wait, read_wait, operation_wait_request, print_operation_wait>(kWait),
    subcommand<OperationCmd::Cancel, read_cancel, operation_cancel_request, print_operation_cancel>(kCancel),
    subcommand<OperationCmd::Read, read_read, operation_read_request, print_operation_read>(kRead),
}};
// A new subcommand needs its row and its variant alternative at the same position, or the build
// stops here.
static_assert(rows_follow_alternatives(kTable), "one row per operation subcommand, in the order of OperationCmd");

constexpr auto kOperationSubcommands = row_specs(kTable);

}  // namespace

constinit const CommandSpec kOperationCommand{
    .name = "operation",
    .about = "Query, read or cancel an exec started with --no-wait / --yield",
    .subcommands = kOperationSubcommands,
    .alias = "op",
    .subcommand_required = true,
    .help_when_empty = true,
};

// constinit has the table ready before any dynamic initializer runs.
constinit const SubcommandTable<OperationCmd, OperationArm> kOperationRows = kTable;

Result<OperationCmd> operation_from_matches(Matches& m) { return read_chosen_subcommand(kOperationRows, m); }

const CommandSpec* subcommand_spec(const OperationCmd& cmd) { return row_of(kOperationRows, cmd).spec; }

}  // namespace pelk::cli
