#include "cli/commands/operation_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

constexpr ArgSpec kId{.id = "id", .value_name = "ID", .required = true};
constexpr std::array<ArgSpec, 1> kIdOnly{{kId}};
constexpr std::array<ArgSpec, 2> kWaitArgs{{kId, {.id = "timeout", .long_name = "timeout", .default_value = "30s"}}};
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
constexpr const CommandSpec* kOperationSubcommands[] = {&kStatus, &kList, &kWait, &kCancel, &kRead};

}  // namespace

constinit const CommandSpec kOperationCommand{
    .name = "operation",
    .about = "Query, read or cancel an exec started with --no-wait / --yield",
    .subcommands = kOperationSubcommands,
    .alias = "op",
    .subcommand_required = true,
    .help_when_empty = true,
};

Result<OperationCmd> operation_from_matches(Matches& m) {
  auto sub = take_required_subcommand(m);
  if (!sub) return fail(std::move(sub.error()));
  auto& [name, om] = *sub;
  if (name == "list") return OperationCmd{OperationCmd::List{}};
  std::string id;
  if (name == "status" || name == "wait" || name == "cancel" || name == "read") PELK_READ(id, om.take_text("id"));
  if (name == "status") return OperationCmd{OperationCmd::Status{id}};
  if (name == "cancel") return OperationCmd{OperationCmd::Cancel{id}};
  if (name == "wait") {
    OperationCmd::Wait w{id, {}};
    PELK_READ(w.timeout, om.take_text("timeout"));
    return OperationCmd{w};
  }
  if (name == "read") {
    OperationCmd::Read r;
    r.id = id;
    r.host = om.take_optional_text("host");
    PELK_READ(r.stream, om.take_text("stream"));
    PELK_READ(r.offset, om.take_u64("offset"));
    PELK_READ(r.limit, om.take_usize("limit"));
    return OperationCmd{r};
  }
  return fail(unknown_subcommand_error(name));
}

}  // namespace pelk::cli
