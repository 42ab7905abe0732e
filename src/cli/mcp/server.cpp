#include "cli/mcp/server.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "cli/mcp/catalogue.h"
#include "cli/mcp/line_reader.h"
#include "cli/mcp/tool_call.h"
#include "core/async/notifier.h"
#include "core/build_info.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/runtime.h"
#include "engine/daemon/client.h"
#include "platform/broken_pipe.h"
#include "platform/fs.h"

namespace pelk::mcp {
namespace {

constexpr std::string_view kDefaultProtocol = "2025-11-25";
constexpr std::string_view kProtocols[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

Result<void> write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::Io, system_error_text(errno));
    if (n == 0) return fail(ErrorCode::Io, "standard output accepted no bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

JsonValue rpc_error(int code, std::string_view message) {
  JsonValue e = JsonValue::object();
  e["code"] = code;
  e["message"] = std::string(message);
  return e;
}

// Parse error and Invalid request: no usable id, so the members come in their own order.
JsonValue unusable_request(int code, std::string_view message) {
  JsonValue a = JsonValue::object();
  a["jsonrpc"] = "2.0";
  a["id"] = nullptr;
  a["error"] = rpc_error(code, message);
  return a;
}

JsonValue answer(std::string_view member, JsonValue value, const JsonValue& id) {
  JsonValue a = JsonValue::object();
  a[std::string(member)] = std::move(value);
  a["jsonrpc"] = "2.0";
  a["id"] = id;
  return a;
}

JsonValue initialize_result(const JsonValue& params) {
  std::string version(kDefaultProtocol);
  if (params.is_object()) {
    if (auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
      for (auto known : kProtocols) {
        if (asked->get_ref<const std::string&>() == known) version = std::string(known);
      }
    }
  }
  JsonValue r = JsonValue::object();
  r["protocolVersion"] = version;
  r["capabilities"] = JsonValue{{"tools", JsonValue::object()}};
  JsonValue info = JsonValue::object();
  info["name"] = "pelk";
  info["version"] = std::string(kProgramVersion);
  r["serverInfo"] = std::move(info);
  return r;
}

// A response carries the result or error of a request and names no method; it must not be answered,
// not even with an error (the client would take that for our answer to its own request).
bool is_response(const JsonValue& message) {
  return !message.contains("method") && (message.contains("result") || message.contains("error"));
}

// The calls started and those that have finished; the loop counts as collected what had finished
// when it last looked.
struct CallSet {
  std::atomic<std::size_t> finished{0};
  async::Notifier changed;
};

}  // namespace

asio::awaitable<Result<void>> write_mcp_message(McpOutput& output, const JsonValue& message) {
  std::string line = json_to_compact_text(message);
  line += '\n';
  auto acquiring = output.lock.lock();
  auto held = co_await std::move(acquiring);
  if (!held) co_return fail(ErrorCode::Io, "the output lock was abandoned");
  if (output.stopped.load()) co_return Result<void>{};
  const int fd = output.fd;
  auto writing = run_blocking([fd, &line] { return write_all(fd, line); });
  auto written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<Result<void>> serve_mcp_stdio(std::shared_ptr<ClientContext> client, int input_fd, int output_fd) {
  // A client that closes its end makes our next write fail with EPIPE, not end the process.
  ignore_broken_pipe_signal();
  auto output = std::make_shared<McpOutput>();
  output->fd = output_fd;
  auto reader = std::make_shared<LineReader>(input_fd);
  auto calls = std::make_shared<CallSet>();
  auto executor = co_await asio::this_coro::executor;
  std::size_t started = 0;
  std::size_t collected = 0;
  bool initialized = false;

  auto stop = [&](Error error) -> Result<void> {
    output->stopped = true;
    return std::unexpected(std::move(error));
  };

  for (;;) {
    collected = calls->finished.load();

    auto reading = run_blocking([reader] { return reader->read_line(kMaxLineBytes); });
    LineReader::Outcome read = co_await std::move(reading);
    if (read.status == LineReader::Status::End) break;
    if (read.status == LineReader::Status::Unterminated) {
      // The framing is lost: nothing more is answered, not even the calls still in flight.
      co_return stop(error_new(ErrorCode::Usage, "MCP message exceeds 8 MiB or has no newline"));
    }
    if (read.status == LineReader::Status::Failed) {
      co_return stop(error_new(ErrorCode::Io, system_error_text(read.err)));
    }

    std::string_view text(read.line);
    text.remove_suffix(1);
    // Clients keep a connection open with empty lines; they carry no message, and an answer to one
    // (a Parse error with id null) makes the official SDK client fail its pending calls.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto parsed = parse_json_value(text);
    JsonValue reply;
    if (!parsed) {
      reply = unusable_request(-32700, "Parse error");
    } else if (!parsed->is_object() || !parsed->contains("id")) {
      continue;  // a notification, a batch or a bare value: no answer
    } else if (is_response(*parsed)) {
      continue;  // the client's answer to a request of ours: JSON-RPC never answers a response
    } else {
      JsonValue& request = *parsed;
      const JsonValue& id = request["id"];
      auto version = request.find("jsonrpc");
      const bool valid_version =
          version != request.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0";
      if (!valid_version || !(id.is_string() || id.is_number_integer())) {
        reply = unusable_request(-32600, "Invalid request");
      } else {
        auto method_member = request.find("method");
        const std::string method =
            method_member != request.end() && method_member->is_string() ? method_member->get<std::string>() : "";
        auto params_member = request.find("params");
        JsonValue params = params_member != request.end() ? *params_member : JsonValue(nullptr);
        if (method == "ping") {
          reply = answer("result", JsonValue::object(), id);
        } else if (method == "initialize") {
          initialized = true;
          reply = answer("result", initialize_result(params), id);
        } else if (!initialized) {
          reply = answer("error", rpc_error(-32002, "Initialize first"), id);
        } else if (method == "tools/list") {
          reply = answer("result", JsonValue{{"tools", mcp_tool_catalogue()}}, id);
        } else if (method == "tools/call") {
          if (started - collected >= kMaxCallsInFlight) {
            reply = answer("error", rpc_error(-32000, "MCP concurrency limit reached; request was not dispatched"), id);
          } else {
            ++started;
            asio::co_spawn(executor, run_mcp_tool_call(id, std::move(params), client, output),
                           [calls](std::exception_ptr) {
                             calls->finished.fetch_add(1);
                             calls->changed.notify_all();
                           });
            continue;
          }
        } else {
          reply = answer("error", rpc_error(-32601, "Method not found"), id);
        }
      }
    }
    auto writing = write_mcp_message(*output, reply);
    auto written = co_await std::move(writing);
    if (!written) co_return stop(std::move(written.error()));
  }

  // End of input at a line's end: every accepted call still answers.
  for (;;) {
    const auto seen = calls->changed.generation();
    if (calls->finished.load() >= started) break;
    auto waiting = calls->changed.wait(seen);
    (void)co_await std::move(waiting);
  }
  co_return Result<void>{};
}

}  // namespace pelk::mcp
