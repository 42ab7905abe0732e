/*
 * Carries one tools/call from its parameters to the written answer. run_mcp_tool_call takes out
 * the tool name and arguments, call_mcp_tool plans the call and either lists the hosts locally or
 * sends a request to the daemon, and shape_tool_result turns the outcome into a tool result. A
 * failure on the way becomes a result with isError set, not a JSON-RPC error, so the caller's id
 * is answered in the same form either way.
 */
#include "cli/mcp/tool_call.h"

#include <string>

#include "cli/mcp/server.h"
#include "cli/mcp/translate.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/protocol/error_json.h"
#include "core/text/random_id.h"
#include "engine/daemon/client.h"

namespace pelk::mcp {
namespace {

bool text_is(const JsonValue& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  for (auto w : words) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Result<JsonValue>> call_mcp_tool(std::string name, JsonValue arguments, ClientContext& client) {
  const NewOperationId new_id = [] { return random_id(16); };
  auto plan = plan_mcp_tool(name, std::move(arguments), new_id);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // A hosts listing is answered from the data directory and returns here, before any daemon is
  // contacted or started.
  if (const auto* listing = std::get_if<HostsListing>(&*plan)) co_return list_hosts_for_tool(client.dir, *listing);
  const Request request = std::get<Request>(std::move(*plan));
  auto answer = co_await client_connect_or_start(client, request);
  co_return answer;
}

// Any one sign of failure is enough, and a missing member or one of another type counts as no
// sign. For example {"error":null,"exit_code":0} is a success, {"exit_code":2} a failure.
bool mcp_result_is_error(const JsonValue& v) {
  if (!v.is_object()) return false;
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) return true;
  if (auto c = v.find("exit_code"); c != v.end()) {
    if (c->is_number_unsigned()) {
      const auto n = c->get<std::uint64_t>();
      // Non-negative numbers may be held as unsigned; those above INT64_MAX are not taken for an
      // exit code. Negative ones reach the signed branch below.
      if (n != 0 && n <= static_cast<std::uint64_t>(INT64_MAX)) return true;
    } else if (c->is_number_integer() && c->get<std::int64_t>() != 0) {
      return true;
    }
  }
  if (auto t = v.find("timed_out"); t != v.end() && t->is_boolean() && t->get<bool>()) return true;
  if (auto t = v.find("cancelled"); t != v.end() && t->is_boolean() && t->get<bool>()) return true;
  if (auto s = v.find("execution_state"); s != v.end() && text_is(*s, {"unknown"})) return true;
  if (auto s = v.find("state"); s != v.end() && text_is(*s, {"failed", "cancelled", "unknown"})) return true;
  // Output that could not be saved leaves the command's own outcome standing, as on the command
  // line: a finished command flagged as failed would be run again by an agent.
  return false;
}

JsonValue shape_tool_result(const Result<JsonValue>& outcome) {
  JsonValue structured = JsonValue::object();
  bool is_error = true;
  if (outcome) {
    const JsonValue& v = *outcome;
    is_error = mcp_result_is_error(v);
    // An answer may hold a list of results with no failure sign of its own, so one failed entry
    // marks the whole call as failed.
    if (!is_error && v.is_object()) {
      if (auto list = v.find("result"); list != v.end() && list->is_array()) {
        for (const auto& one : *list) {
          if (mcp_result_is_error(one)) {
            is_error = true;
            break;
          }
        }
      }
    }
    if (v.is_object()) structured = v;
    else structured["value"] = v;
  } else {
    structured["error"] = error_to_value(outcome.error());
  }

  JsonValue block = JsonValue::object();
  block["type"] = "text";
  // The text is made before `structured` is moved into the result below; in the other order it
  // would show an emptied value.
  block["text"] = json_to_compact_text(structured);
  JsonValue result = JsonValue::object();
  result["content"] = JsonValue::array({std::move(block)});
  result["structuredContent"] = std::move(structured);
  result["isError"] = is_error;
  return result;
}

// Runs as a detached task that can outlast the loop's turn that started it, so it owns its id and
// parameters and shares ownership of the client and the output.
asio::awaitable<void> run_mcp_tool_call(JsonValue id, JsonValue params, std::shared_ptr<ClientContext> client,
                                        std::shared_ptr<McpOutput> output) {
  // This error stands unless a string name is found below, so missing or malformed parameters
  // still get an answer.
  Result<JsonValue> outcome = fail(ErrorCode::Usage, "tool name is required");
  if (params.is_object()) {
    auto name = params.find("name");
    if (name != params.end() && name->is_string()) {
      std::string tool = name->get<std::string>();
      JsonValue arguments = JsonValue::object();
      if (auto given = params.find("arguments"); given != params.end()) arguments = *given;
      auto call = call_mcp_tool(std::move(tool), std::move(arguments), *client);
      outcome = co_await std::move(call);
    }
  }

  JsonValue answer = JsonValue::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  answer["result"] = shape_tool_result(outcome);
  auto write = write_mcp_message(*output, answer);
  (void)co_await std::move(write);  // an answer that cannot be written is dropped
}

}  // namespace pelk::mcp
