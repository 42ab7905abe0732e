// `pelk file`: the client side of remote file read, write, edit, ls and stat. The arm gathers what
// only this side has (the bytes to write, the old and new texts of an edit), sends one request and
// prints the record; everything about the remote file happens in the engine.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/file_args.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// Where the gathered bytes come from; tests give their own.
struct FileSources {
  std::function<Result<std::string>()> read_stdin;                                  // IO with the system's text
  std::function<Result<std::string>(const std::filesystem::path&)> read_local_file;  // the system's text
};
FileSources process_file_sources();

// The subcommand's request, its bytes and texts gathered; nothing is sent when this fails.
Result<Request> file_request(const FileCmd& cmd, const FileSources& sources);

// Sends the request and prints the result: text, or one JSON line under --json. Exit code 0.
asio::awaitable<Result<int>> run_file(const FileCmd& cmd, Request request, ClientContext& client, bool json);

// The runner's row.
Result<int> run_file_arm(FileCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli
