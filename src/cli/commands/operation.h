// `pelk operation` (alias `op`): follows a recoverable operation by its id: its record, a wait
// for it, a slice of one host's output, its cancellation, and the list of all.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/operation_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// An operation arm: the subcommand's request, worked out before anything is sent, and the printer
// of its answer, which gives the exit code.
struct OperationArm {
  Result<Request> (*request)(const OperationCmd& cmd);
  Result<int> (*print)(const OperationCmd& cmd, bool json, const JsonValue& answer);
};

// The operation subcommands, one row each in help order (cli/commands/operation_args.cpp).
extern const SubcommandTable<OperationCmd, OperationArm> kOperationRows;

Result<Request> operation_status_request(const OperationCmd::Status& status);
Result<Request> operation_list_request(const OperationCmd::List& list);
// The wait's --timeout in milliseconds (USAGE when it does not parse).
Result<Request> operation_wait_request(const OperationCmd::Wait& wait);
Result<Request> operation_cancel_request(const OperationCmd::Cancel& cancel);
Result<Request> operation_read_request(const OperationCmd::Read& read);

// Records with their exit code (a wait's own for an operation still running), a read slice and
// the list with 0.
Result<int> print_operation_status(const OperationCmd::Status& status, bool json, const JsonValue& answer);
Result<int> print_operation_list(const OperationCmd::List& list, bool json, const JsonValue& answer);
Result<int> print_operation_wait(const OperationCmd::Wait& wait, bool json, const JsonValue& answer);
Result<int> print_operation_cancel(const OperationCmd::Cancel& cancel, bool json, const JsonValue& answer);
Result<int> print_operation_read(const OperationCmd::Read& read, bool json, const JsonValue& answer);

// The request of the command's row.
Result<Request> operation_request(const OperationCmd& cmd);

// Sends the request and prints its answer with the printer of the command's row.
asio::awaitable<Result<int>> run_operation(const OperationCmd& cmd, const Request& request, ClientContext& client,
                                           bool json);

// The runner's row.
Result<int> run_operation_arm(OperationCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli
