// `pelk mcp`'s input: lines read with the server's own reader (a small limit too, so a line can
// reach it), each parsed as JSON-RPC, and tool calls checked and rewritten into the daemon request
// they would send (nothing is sent).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/mcp/line_reader.h"
#include "cli/mcp/server.h"
#include "cli/mcp/translate.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"
#include "fuzz_input.h"

namespace {

// Messages other than a tools/call with object params and a string name are dropped here, so just
// those reach the planner.
void handle_message(std::string_view text) {
  auto parsed = pelk::parse_json_value(text);
  if (!parsed || !parsed->is_object()) return;
  pelk::JsonValue& message = *parsed;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get<std::string>() != "tools/call") return;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return;
  auto arguments = params->find("arguments");
  // A call without arguments is planned as if it had sent an empty object.
  pelk::JsonValue args = arguments != params->end() ? *arguments : pelk::JsonValue::object();
  // The id source is constant, so the same input gives the same plan on replay.
  auto plan = pelk::mcp::plan_mcp_tool(name->get<std::string>(), std::move(args), [] { return std::string("op-fuzz"); });
  if (plan && std::holds_alternative<pelk::Request>(*plan)) (void)pelk::request_to_json_text(std::get<pelk::Request>(*plan));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  // An odd choice takes the server's own limit; an even one gives 1 to 128 bytes, for example 0
  // gives 1 and 254 gives 128.
  const std::size_t limit = choice & 1 ? pelk::mcp::kMaxLineBytes : static_cast<std::size_t>(choice >> 1) + 1;
  const std::string_view stream = input.rest();
  // The reader takes a descriptor, so the input goes into an in-memory file, which must be rewound
  // before reading.
  const int fd = ::memfd_create("pelk-fuzz-mcp", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so it continues from what is done.
  while (done < stream.size()) {
    const ssize_t n = ::write(fd, stream.data() + done, stream.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  pelk::mcp::LineReader reader(fd);
  for (;;) {
    auto read = reader.read_line(limit);
    using Status = pelk::mcp::LineReader::Status;
    if (read.status == Status::Line) {
      // A complete line keeps its line feed, and the limit counts it: with limit 1 only an empty
      // line fits.
      if (read.line.empty() || read.line.back() != '\n' || read.line.size() > limit) __builtin_trap();
      std::string_view text(read.line);
      text.remove_suffix(1);
      handle_message(text);
      continue;
    }
    // Every status but Line ends the loop; an unfinished tail must fit the limit too.
    if (read.status == Status::Unterminated && read.line.size() > limit) __builtin_trap();
    break;
  }
  ::close(fd);
  return 0;
}
