// How a recoverable operation reads: its record (the "operation=ID state=STATE" line, the error
// that ended it, the hosts' results and, while it runs, the two commands that follow it up), the
// exit code the record stands for, and the texts of `operation read` and `operation list`.
#pragma once

#include <string>

#include "cli/render/exec_text.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/operation_record.h"

namespace pelk::cli {

// "Usage: message" and " (hint: ...)" when the error has one.
std::string error_text_form(const Error& error);

// The first that applies: queued or running 124 after a wait, else 0; unknown 125; results (when
// at least one is in) their code; cancelled 130; an error its kind's code; else 0. An empty
// result list carries no outcome, so it never hides a cancellation or an error behind a 0.
int operation_exit_code(const OperationRecord& record, bool waited);

// The text form: the operation line and hint lines on `out`, the error line on `err`, each host's
// output where render_exec_result puts it; `exit_code` as operation_exit_code.
ResultText render_operation_record(const OperationRecord& record, bool waited);

// Reads the daemon's answer as an operation record first (INTERNAL "unexpected response: {}" and
// nothing printed when it is not one), then prints it (JSON: the value as received) and returns
// the exit code, the same in both modes.
Result<int> print_operation_record(bool json, const JsonValue& result, bool waited);

// `operation read`: the text, then "[pelk next_offset=N state=S]".
std::string operation_read_text(const JsonValue& result);
// `operation list`: "ID STATE" per entry; nothing for an empty list or a value that is no list.
std::string operation_list_text(const JsonValue& result);

}  // namespace pelk::cli
