/*
 * Builds the tool list as JSON from a few small helpers. The first helpers each make the schema of
 * one argument, properties gathers those under their names, object_schema closes them into an
 * argument object, and tool joins that to a name and a description. mcp_tool_catalogue puts the
 * entries together in a fixed order. Argument name rewriting reads `name` and
 * `inputSchema.properties` back out of the entries, so both have to stay in that shape, and a new
 * argument here is picked up there without further work.
 */
#include "cli/mcp/catalogue.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/json/value.h"

namespace pelk::mcp {
namespace {

// The doubled braces matter: the inner pair is read as a key and its value, which makes the object
// {"type":"string"} and not an array of two strings.
JsonValue text() { return JsonValue{{"type", "string"}}; }

JsonValue flag() { return JsonValue{{"type", "boolean"}}; }

// Both bounds are inclusive. Without a maximum the key is left out altogether, so integer(1) gives
// {"type":"integer","minimum":1} and sets no upper limit, while integer(4, 1048576) carries both
// bounds.
JsonValue integer(std::uint64_t minimum, std::optional<std::uint64_t> maximum = std::nullopt) {
  JsonValue v = JsonValue::object();
  v["type"] = "integer";
  v["minimum"] = minimum;
  if (maximum) v["maximum"] = *maximum;
  return v;
}

// The schema has `enum` and no `type`: the listed strings alone decide what matches, and they
// match exactly, case included.
JsonValue choice(std::initializer_list<std::string_view> words) {
  JsonValue list = JsonValue::array();
  for (auto w : words) list.push_back(std::string(w));
  JsonValue v = JsonValue::object();
  v["enum"] = std::move(list);
  return v;
}

// [["NAME","VALUE"],...]
JsonValue pairs() {
  JsonValue inner = JsonValue::object();
  inner["type"] = "array";
  inner["items"] = text();
  // Equal lower and upper counts fix each inner array at exactly two strings: [["A","1"]] fits,
  // while [["A"]] and [["A","1","2"]] do not. The outer array has no such bounds, so an empty list
  // fits too.
  inner["minItems"] = 2;
  inner["maxItems"] = 2;
  JsonValue v = JsonValue::object();
  v["type"] = "array";
  v["items"] = std::move(inner);
  return v;
}

using Property = std::pair<std::string_view, JsonValue>;

JsonValue properties(std::initializer_list<Property> rows) {
  JsonValue v = JsonValue::object();
  // The elements of an initializer list are const, so each schema is copied here, not moved. If a
  // name were listed twice, the later row would replace the earlier one.
  for (const auto& [name, schema] : rows) v[std::string(name)] = schema;
  return v;
}

JsonValue tool(std::string_view name, std::string_view description, JsonValue schema) {
  JsonValue v = JsonValue::object();
  v["name"] = std::string(name);
  v["description"] = std::string(description);
  v["inputSchema"] = std::move(schema);
  return v;
}

}  // namespace

// An empty `required` still yields the member, as an empty array. A name given there should also
// be a key of `props`, since nothing here compares the two and a mismatch would demand an argument
// that the closed schema forbids.
JsonValue object_schema(JsonValue props, const std::vector<std::string_view>& required) {
  JsonValue names = JsonValue::array();
  for (auto r : required) names.push_back(std::string(r));
  JsonValue v = JsonValue::object();
  v["type"] = "object";
  v["properties"] = std::move(props);
  v["required"] = std::move(names);
  // Closes the schema: an argument that is not among the properties, such as a misspelt "comand",
  // does not match it instead of passing unnoticed.
  v["additionalProperties"] = false;
  return v;
}

JsonValue mcp_tool_catalogue() {
  JsonValue tools = JsonValue::array();

  JsonValue hosts = tool("pelk_hosts",
                         "List saved hosts without credentials; no network call. Each host has a group (default when "
                         "unset); group limits the list. Use @GROUP as host to address a whole group.",
                         object_schema(properties({{"group", text()}}), {}));
  // Set on the finished entry because the tool helper has no parameter for annotations. The other
  // entries carry none.
  hosts["annotations"] = JsonValue{{"readOnlyHint", true}};
  tools.push_back(std::move(hosts));

  // Here timeout_ms starts at 1 and has no maximum, unlike the timeouts of pelk_operation and
  // pelk_session, which accept 0 and stop at 90000. `id` is optional, so a caller can start an
  // operation without choosing one.
  tools.push_back(tool("pelk_exec",
                       "Start recoverable execution; returns operation id immediately. Reuse id with identical "
                       "parameters to retrieve an existing operation; unknown outcomes are never replayed.",
                       object_schema(properties({{"id", text()},
                                                 {"host", text()},
                                                 {"command", text()},
                                                 {"cwd", text()},
                                                 {"sudo", flag()},
                                                 {"timeout_ms", integer(1)},
                                                 {"env", pairs()},
                                                 {"env_secrets", pairs()},
                                                 {"stdin_b64", text()},
                                                 {"max_output", integer(0)},
                                                 {"pty", flag()},
                                                 {"encoding", text()},
                                                 {"parallel", integer(1)}}),
                                     {"host", "command"})));

  // One schema serves all five actions, so only `action` can be required. A call such as
  // {"action":"read"} with no id fits this schema; what a particular action needs besides cannot
  // be read from it.
  tools.push_back(tool("pelk_operation",
                       "Status, bounded wait, incremental output, explicit cancellation or list. read returns "
                       "next_offset in UTF-8 bytes. Cancellation requires checking the final result.",
                       object_schema(properties({{"action", choice({"status", "wait", "read", "cancel", "list"})},
                                                 {"id", text()},
                                                 {"host", text()},
                                                 {"stream", choice({"stdout", "stderr"})},
                                                 {"offset", integer(0)},
                                                 {"limit", integer(4, 1048576)},
                                                 {"timeout_ms", integer(0, 90000)}}),
                                     {"action"})));

  // As with pelk_operation, only `action` is required, although most of the other arguments make
  // sense for some actions only. A new action has to be added to this list of words, or calls that
  // use it will not match the schema.
  tools.push_back(tool("pelk_session",
                       "Open a named shell, run commands, send input, read output, inspect screen, list or close. "
                       "State includes evidence; stable TUI output is not proof of completion.",
                       object_schema(properties({{"action",
                                                  choice({"open", "run", "send", "read", "screen", "list", "close"})},
                                                 {"host", text()},
                                                 {"name", text()},
                                                 {"persist", flag()},
                                                 {"id", text()},
                                                 {"command", text()},
                                                 {"text", text()},
                                                 {"keys", text()},
                                                 {"enter", flag()},
                                                 {"agent", text()},
                                                 {"timeout_ms", integer(0, 90000)}}),
                                     {"action"})));

  // Every action needs both a host and a path here, `ls` included. `offset` and `limit` start at
  // 1, whereas the offset of pelk_operation starts at 0, so the two are not interchangeable.
  tools.push_back(tool("pelk_file",
                       "Read, stat, list, atomically write or exact-match edit a remote file. write can use "
                       "expect_sha256; edit refuses ambiguous matches.",
                       object_schema(properties({{"action", choice({"read", "stat", "ls", "write", "edit"})},
                                                 {"host", text()},
                                                 {"path", text()},
                                                 {"sudo", flag()},
                                                 {"offset", integer(1)},
                                                 {"limit", integer(1)},
                                                 {"content", text()},
                                                 {"old", text()},
                                                 {"new", text()},
                                                 {"expect_sha256", text()},
                                                 {"mkdirs", flag()},
                                                 {"replace_all", flag()}}),
                                     {"action", "host", "path"})));
  return tools;
}

}  // namespace pelk::mcp
