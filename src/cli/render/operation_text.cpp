/*
 * Renders the record, output and list of operations and derives the process exit code from a
 * record. print_operation_record decodes the JSON, then either prints it as received or sends the
 * rendered text to stdout and stderr; both ways take the code from operation_exit_code. The read
 * and list texts work on raw JSON with fallbacks.
 */
#include "cli/render/operation_text.h"

#include <fmt/format.h>

#include "cli/render/json_members.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/text/terminal_text.h"

namespace pelk::cli {
namespace {

bool in_progress(const OperationRecord& record) {
  return record.state == kOperationQueued || record.state == kOperationRunning;
}

std::string text_or(const JsonValue& object, const char* key, std::string_view fallback) {
  return json_text_member(object, key).value_or(std::string(fallback));
}

}  // namespace

std::string error_text_form(const Error& error) {
  std::string text = fmt::format("{}: {}", error_code_display_name(error.code), escape_controls(error.message));
  if (error.hint) text += fmt::format(" (hint: {})", escape_controls(*error.hint));
  return text;
}

// The order of the checks decides. Progress and unknown come first, as neither has a final code;
// then results outrank the state, so a cancelled operation with results returns their code, not
// 130. An empty result falls through to the state and the error.
int operation_exit_code(const OperationRecord& record, bool waited) {
  if (in_progress(record)) return waited ? 124 : 0;
  if (record.state == kOperationUnknown) return 125;
  if (record.result && !record.result->empty()) return render_exec_result(*record.result).exit_code;
  if (record.state == kOperationCancelled) return 130;
  if (record.error) return error_exit_code(record.error->code);
  return 0;
}

ResultText render_operation_record(const OperationRecord& record, bool waited) {
  ResultText text;
  text.exit_code = operation_exit_code(record, waited);
  // A finished operation's line carries its exit code: "completed" alone says nothing of how the
  // command ended, and its own exit line goes to stderr. An unknown outcome has no code to show.
  std::string exit;
  if (!in_progress(record) && record.state != kOperationUnknown) exit = fmt::format(" exit={}", text.exit_code);
  text.out = fmt::format("operation={} state={}{}\n", record.id, record.state, exit);
  if (record.error) text.err = fmt::format("error: {}\n", error_text_form(*record.error));
  if (record.result) {
    // Host output follows the operation's own line, and host errors follow its error.
    ResultText hosts = render_exec_result(*record.result);
    text.out += hosts.out;
    text.err += hosts.err;
  }
  if (in_progress(record)) {
    text.out += fmt::format("read: pelk operation read {}\nwait: pelk operation wait {}\n", record.id, record.id);
  }
  return text;
}

Result<int> print_operation_record(bool json, const JsonValue& result, bool waited) {
  // Decodes a copy, because the original value is still needed for the JSON output.
  auto record = decode_result<OperationRecord>(JsonValue(result));
  if (!record) return std::unexpected(std::move(record.error()));
  if (json) {
    print_json_value(result);
    return operation_exit_code(*record, waited);
  }
  ResultText text = render_operation_record(*record, waited);
  write_stdout(text.out);
  write_stderr(text.err);
  return text.exit_code;
}

std::string operation_read_text(const JsonValue& result) {
  const JsonValue* next = json_member(result, "next_offset");
  // The offset is shown as JSON text, so a number prints as it is and a missing member as null.
  std::string offset = next ? json_to_compact_text(*next) : "null";
  return fmt::format("{}\n[pelk next_offset={} state={}]\n", text_or(result, "text", ""), offset,
                     text_or(result, "state", "?"));
}

std::string operation_list_text(const JsonValue& result) {
  std::string text;
  if (!result.is_array()) return text;
  for (const JsonValue& entry : result) {
    // An entry that is no object has no members and prints as "? ?".
    text += fmt::format("{} {}\n", text_or(entry, "id", "?"), text_or(entry, "state", "?"));
  }
  return text;
}

}  // namespace pelk::cli
