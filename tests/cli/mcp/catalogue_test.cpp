// The tool catalogue is a contract with MCP clients: names, descriptions, member order and every
// bound are fixed, so the written text is compared whole.
#include <gtest/gtest.h>

#include "cli/mcp/catalogue.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk::mcp {
namespace {

// Spells out the expected tool catalogue by hand as one JSON string and compares it byte for byte
// with the compact text of mcp_tool_catalogue(). The two small schemas below are spliced in
// wherever an argument is a plain string or boolean, while arguments with bounds or fixed choices
// are written in place. A second test checks the schema builder alone on empty input.
constexpr std::string_view kStr = R"({"type":"string"})";
constexpr std::string_view kBool = R"({"type":"boolean"})";

std::string expected_catalogue() {
  const std::string s(kStr), b(kBool);
  // Shared by env and env_secrets: a list whose items hold exactly two strings, so [["A","1"]]
  // fits and [["A"]] does not.
  const std::string pairs =
      R"({"type":"array","items":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":2}})";
  // Commas are part of the literals: each tool but the last ends in one, so a tool added after
  // pelk_file needs a comma put behind that entry first. A space between tokens would also fail
  // the comparison.
  std::string out = "[";
  out += R"({"name":"pelk_hosts","description":"List saved hosts without credentials; no network call. Each host has a group (default when unset); group limits the list. Use @GROUP as host to address a whole group.","inputSchema":{"type":"object","properties":{"group":)" +
         s + R"(},"required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true}},)";
  out += R"({"name":"pelk_exec","description":"Start recoverable execution; returns operation id immediately. Reuse id with identical parameters to retrieve an existing operation; unknown outcomes are never replayed.","inputSchema":{"type":"object","properties":{)";
  // The properties object opened at the end of the previous literal is closed by the second brace
  // after the bound of parallel.
  out += R"("id":)" + s + R"(,"host":)" + s + R"(,"command":)" + s + R"(,"cwd":)" + s + R"(,"sudo":)" + b +
         R"(,"timeout_ms":{"type":"integer","minimum":1},"env":)" + pairs + R"(,"env_secrets":)" + pairs +
         R"(,"stdin_b64":)" + s + R"(,"max_output":{"type":"integer","minimum":0},"pty":)" + b + R"(,"encoding":)" +
         s + R"(,"parallel":{"type":"integer","minimum":1}},"required":["host","command"],"additionalProperties":false}},)";
  out += R"({"name":"pelk_operation","description":"Status, bounded wait, incremental output, explicit cancellation or list. read returns next_offset in UTF-8 bytes. Cancellation requires checking the final result.","inputSchema":{"type":"object","properties":{)";
  out += R"("action":{"enum":["status","wait","read","cancel","list"]},"id":)" + s + R"(,"host":)" + s +
         R"(,"stream":{"enum":["stdout","stderr"]},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":4,"maximum":1048576},"timeout_ms":{"type":"integer","minimum":0,"maximum":90000}},"required":["action"],"additionalProperties":false}},)";
  out += R"({"name":"pelk_session","description":"Open a named shell, run commands, send input, read output, inspect screen, list or close. State includes evidence; stable TUI output is not proof of completion.","inputSchema":{"type":"object","properties":{)";
  out += R"("action":{"enum":["open","run","send","read","screen","list","close"]},"host":)" + s + R"(,"name":)" + s +
         R"(,"persist":)" + b + R"(,"id":)" + s + R"(,"command":)" + s + R"(,"text":)" + s + R"(,"keys":)" + s +
         R"(,"enter":)" + b + R"(,"agent":)" + s +
         R"(,"timeout_ms":{"type":"integer","minimum":0,"maximum":90000}},"required":["action"],"additionalProperties":false}},)";
  out += R"({"name":"pelk_file","description":"Read, stat, list, atomically write or exact-match edit a remote file. write can use expect_sha256; edit refuses ambiguous matches.","inputSchema":{"type":"object","properties":{)";
  // Offset starts at 1 here because it counts lines, whereas the offset of pelk_operation counts
  // bytes and starts at 0.
  out += R"("action":{"enum":["read","stat","ls","write","edit"]},"host":)" + s + R"(,"path":)" + s + R"(,"sudo":)" + b +
         R"(,"offset":{"type":"integer","minimum":1},"limit":{"type":"integer","minimum":1},"content":)" + s +
         R"(,"old":)" + s + R"(,"new":)" + s + R"(,"expect_sha256":)" + s + R"(,"mkdirs":)" + b + R"(,"replace_all":)" +
         b + R"(},"required":["action","host","path"],"additionalProperties":false}})";
  out += "]";
  return out;
}

TEST(McpCatalogue, WrittenTextIsTheContract) {
  const std::string first = json_to_compact_text(mcp_tool_catalogue());
  EXPECT_EQ(first, expected_catalogue());
  // A second call must give the same text, which fails if building or writing the catalogue alters
  // state that the next call uses.
  EXPECT_EQ(json_to_compact_text(mcp_tool_catalogue()), first);
}

TEST(McpCatalogue, ObjectSchemaKeepsAnEmptyRequiredList) {
  JsonValue props = JsonValue::object();
  // With nothing required the member must still appear as [], the form pelk_hosts has in the
  // catalogue; leaving it out would change that entry too.
  EXPECT_EQ(json_to_compact_text(object_schema(props, {})),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
}

}  // namespace
}  // namespace pelk::mcp
