/*
 * Plans one tool call from its name and JSON arguments: the result is either a host listing or one
 * decoded daemon request. pelk_hosts checks its own argument, while every other tool passes its
 * catalogue schema first and then goes to the exec path or the action table. The later steps rely
 * on that order, because they read members as strings without testing them again. The arguments
 * are passed by value and rewritten on the way, and no state is kept between calls. Reading the
 * saved hosts is a separate step that takes the finished listing.
 */
#include "cli/mcp/translate.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "cli/mcp/catalogue.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"
#include "core/protocol/result_codec.h"
#include "store/host_json.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk::mcp {
namespace {

// Returns the bare unexpected value, which converts to a Result of whatever type the caller
// returns, such as Result<void> or Result<ToolPlan>.
std::unexpected<Error> usage(std::string message) { return fail(ErrorCode::Usage, std::move(message)); }

// The members one action of a tool accepts besides `action`, and what is filled in before sending.
struct Default {
  std::string_view name;
  enum class Kind { Null, Count, Text } kind;
  // Read only for Count. The rows fill this struct by position, so a Text entry writes a 0 here to
  // reach its text.
  std::uint64_t count = 0;
  std::string_view text = {};
};

// A default may name a member that is not accepted. wait_ms of a session read is one: the request
// carries 300, and a caller who sends the member is refused.
struct ActionRow {
  std::string_view tool;
  std::string_view action;
  std::initializer_list<std::string_view> accepted;
  std::initializer_list<Default> defaults;
};

using K = Default::Kind;

// A new action needs a row here and its name in the catalogue's enum, as either one alone ends in
// "unsupported action". The tool's prefix and the action must also join to a method the request
// decoder knows.
const ActionRow kActions[] = {
    {"pelk_operation", "status", {"id"}, {}},
    {"pelk_operation", "wait", {"id", "timeout_ms"}, {{"timeout_ms", K::Count, 1000}}},
    {"pelk_operation",
     "read",
     {"id", "host", "stream", "offset", "limit"},
     {{"host", K::Null}, {"stream", K::Text, 0, "stdout"}, {"offset", K::Count, 0}, {"limit", K::Count, 16000}}},
    {"pelk_operation", "cancel", {"id"}, {}},
    {"pelk_operation", "list", {}, {}},
    {"pelk_session", "open", {"host", "name", "persist"}, {}},
    {"pelk_session", "run", {"id", "command", "timeout_ms", "agent"}, {{"timeout_ms", K::Count, 10000}}},
    {"pelk_session",
     "send",
     {"id", "text", "keys", "enter", "timeout_ms", "agent"},
     {{"timeout_ms", K::Count, 10000}, {"wait_ms", K::Count, 300}}},
    {"pelk_session", "read", {"id", "timeout_ms", "agent"}, {{"timeout_ms", K::Count, 10000}, {"wait_ms", K::Count, 300}}},
    {"pelk_session", "screen", {"id"}, {}},
    {"pelk_session", "list", {}, {}},
    {"pelk_session", "close", {"id"}, {}},
    {"pelk_file", "read", {"host", "path", "sudo", "offset", "limit"}, {{"offset", K::Count, 1}, {"limit", K::Count, 200}}},
    {"pelk_file", "stat", {"host", "path"}, {}},
    {"pelk_file", "ls", {"host", "path"}, {}},
    {"pelk_file", "write", {"host", "path", "sudo", "content", "mkdirs", "expect_sha256"}, {}},
    {"pelk_file", "edit", {"host", "path", "sudo", "old", "new", "replace_all"}, {}},
};

// The fallback is right only because a row was found before this is called, which leaves pelk_file
// as the one other tool.
std::string_view method_prefix(std::string_view tool) {
  if (tool == "pelk_operation") return "operation";
  if (tool == "pelk_session") return "session";
  return "file";
}

// Both names are needed for a match, since "read" stands under all three tools. The pointer leads
// into the static table and stays valid.
const ActionRow* find_action(std::string_view tool, std::string_view action) {
  for (const auto& row : kActions) {
    if (row.tool == tool && row.action == action) return &row;
  }
  return nullptr;
}

// A JSON number written without fraction or exponent and not negative.
bool is_whole_number(const JsonValue& v) {
  // The integer test holds for signed and unsigned storage alike, hence the sign check. 5 passes,
  // while -1 and 5.0 do not.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// A property with no single type word, or with a word not listed here, lets the value through;
// judging it is then left to the decoder.
bool has_type(const JsonValue& value, const JsonValue& property) {
  auto type = property.find("type");
  if (type == property.end() || !type->is_string()) return true;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "string") return value.is_string();
  if (word == "boolean") return value.is_boolean();
  if (word == "array") return value.is_array();
  if (word == "integer") return is_whole_number(value);
  return true;
}

// Both bounds are inclusive. A bound counts only when the JSON holds it as an unsigned number, and
// a value that is not a whole number is left to the type check.
bool in_range(const JsonValue& value, const JsonValue& property) {
  if (!is_whole_number(value)) return true;
  const auto n = value.get<std::uint64_t>();
  if (auto min = property.find("minimum"); min != property.end() && min->is_number_unsigned() &&
                                           n < min->get<std::uint64_t>()) {
    return false;
  }
  if (auto max = property.find("maximum"); max != property.end() && max->is_number_unsigned() &&
                                           n > max->get<std::uint64_t>()) {
    return false;
  }
  return true;
}

// Names are checked in a pass of their own, so an unknown argument is reported before a wrong type
// wherever it stands. The schema's list of required members is not consulted.
Result<void> check_against_schema(const JsonValue& arguments, const JsonValue& schema) {
  const JsonValue& props = schema["properties"];
  for (const auto& [name, value] : arguments.items()) {
    if (!props.contains(name)) return usage(fmt::format("unknown argument '{}'", name));
  }
  for (const auto& [name, value] : arguments.items()) {
    // Indexing a const object needs an existing key, which the first loop has established.
    const JsonValue& property = props[name];
    if (!has_type(value, property)) return usage(fmt::format("invalid type for '{}'", name));
    if (!in_range(value, property)) return usage(fmt::format("'{}' is outside its supported range", name));
  }
  return {};
}

// The length from libsodium counts the closing NUL. For "abc" it is 5, and cutting the last byte
// leaves "YWJj"; empty input gives an empty string.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs ahead of the object and schema checks, so it makes its own. A null group counts as none
// given and keeps every host.
Result<ToolPlan> plan_hosts(const JsonValue& arguments) {
  if (!arguments.is_object()) return usage("pelk_hosts takes only group");
  for (const auto& [name, value] : arguments.items()) {
    if (name != "group") return usage("pelk_hosts takes only group");
  }
  HostsListing listing;
  if (auto group = arguments.find("group"); group != arguments.end() && group->is_string()) {
    auto canonical = canonical_group_name(group->get_ref<const std::string&>());
    if (!canonical) return fail(canonical.error());
    listing.group = std::move(*canonical);
  }
  return listing;
}

// The id travels beside the exec parameters, not among them, so it is taken out before decoding.
// Reading it throws unless it is a string, which the catalogue has to declare. new_id is called
// only when the caller sent none.
Result<ToolPlan> plan_exec(JsonValue arguments, const NewOperationId& new_id) {
  std::string id;
  if (auto found = arguments.find("id"); found != arguments.end()) {
    id = found->get<std::string>();
    arguments.erase("id");
  } else {
    id = new_id();
  }
  auto params = deserialize_exec_params_from_value(std::move(arguments));
  if (!params) return usage(params.error().text());
  return Request{req::ExecStart{std::move(id), std::move(*params)}};
}

// For example, pelk_operation with action "wait" and id "x" becomes method "operation_wait" with
// params id "x" and timeout_ms 1000.
Result<ToolPlan> plan_action(std::string_view tool, JsonValue arguments, const JsonValue& schema) {
  auto action_member = arguments.find("action");
  if (action_member == arguments.end() || !action_member->is_string()) return usage("missing string 'action'");
  const std::string action = action_member->get<std::string>();
  const JsonValue& choices = schema["properties"]["action"]["enum"];
  if (std::find(choices.begin(), choices.end(), JsonValue(action)) == choices.end()) {
    return usage("unsupported action");
  }
  const ActionRow* row = find_action(tool, action);
  if (!row) return usage("unsupported action");
  // The schema covers all actions of a tool together, so a member meant for another action gets
  // past it. This loop refuses it, as with content sent to a file read.
  for (const auto& [name, value] : arguments.items()) {
    if (name == "action") continue;
    if (std::find(row->accepted.begin(), row->accepted.end(), name) == row->accepted.end()) {
      return usage(fmt::format("'{}' does not apply to action '{}'", name, action));
    }
  }
  // The action lives on in the method name, built from the copy made above.
  arguments.erase("action");

  for (const auto& d : row->defaults) {
    const std::string key(d.name);
    // A value from the caller wins over the default.
    if (arguments.contains(key)) continue;
    switch (d.kind) {
      case K::Null: arguments[key] = nullptr; break;
      case K::Count: arguments[key] = d.count; break;
      case K::Text: arguments[key] = std::string(d.text); break;
    }
  }
  if (tool == "pelk_file" && action == "write") {
    auto content = arguments.find("content");
    if (content == arguments.end()) return usage("write requires content");
    // Encoded before the erase, because the reference points into the member being erased. Empty
    // content is allowed and writes an empty file's worth of data.
    std::string encoded = base64(content->get_ref<const std::string&>());
    arguments.erase("content");
    arguments["content_b64"] = std::move(encoded);
    arguments["backup"] = true;
  }
  // Callers cannot send backup, as no row accepts it; edits and writes both turn it on here.
  if (tool == "pelk_file" && action == "edit") arguments["backup"] = true;

  JsonValue request = JsonValue::object();
  request["method"] = fmt::format("{}_{}", method_prefix(tool), action);
  // A list request goes out without params. Nothing is lost by that, since the list rows accept no
  // members and have no defaults.
  if (action != "list") request["params"] = std::move(arguments);
  auto decoded = deserialize_request_from_value(std::move(request));
  // Apart from action and a write's content, a missing member is first noticed by this decoding.
  if (!decoded) return fail(invalid_tool_arguments_error(tool, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

Result<ToolPlan> plan_mcp_tool(std::string_view name, JsonValue arguments, const NewOperationId& new_id) {
  if (name == "pelk_hosts") return plan_hosts(arguments);
  if (!arguments.is_object()) return usage("arguments must be an object");

  // Kept in a local until the return, because tool and schema both refer into it.
  const JsonValue catalogue = mcp_tool_catalogue();
  const JsonValue* tool = nullptr;
  for (const auto& entry : catalogue) {
    if (entry["name"] == name) tool = &entry;
  }
  if (!tool) return usage("unknown tool");
  const JsonValue& schema = (*tool)["inputSchema"];
  if (auto checked = check_against_schema(arguments, schema); !checked) return fail(checked.error());

  if (name == "pelk_exec") return plan_exec(std::move(arguments), new_id);
  return plan_action(name, std::move(arguments), schema);
}

Result<JsonValue> list_hosts_for_tool(const DataDir& dir, const HostsListing& listing) {
  auto hosts = list_saved_hosts(open_host_store(dir));
  if (!hosts) return fail(hosts.error());
  // Starts as an array, so a filter that matches no host still gives an empty list and not null.
  JsonValue rows = JsonValue::array();
  for (const Host& host : *hosts) {
    // The substitute text is used for the filter as well as the output, so hosts without a group
    // are matched as "default".
    const std::string group = host.group ? *host.group : "default";
    if (listing.group && !group_matches(group, *listing.group)) continue;
    JsonValue row = result_to_value(host);
    row["group"] = group;  // keeps its place when the host already wrote one
    rows.push_back(std::move(row));
  }
  JsonValue out = JsonValue::object();
  out["hosts"] = std::move(rows);
  return out;
}

}  // namespace pelk::mcp
