// `pelk file`: the client side of remote file read, write, edit, ls and stat. The arm gathers what
// only this side has (the bytes to write, the old and new texts of an edit), sends one request and
// prints the record; everything about the remote file happens in the engine.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/file_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"
#include "core/json/value_fwd.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// Where the gathered bytes come from; tests give their own.
struct FileSources {
  std::function<Result<std::string>()> read_stdin;                                  // IO with the system's text
  std::function<Result<std::string>(const std::filesystem::path&)> read_local_file;  // the system's text
};
FileSources process_file_sources();

// A file arm: the subcommand's request, its bytes and texts gathered (nothing is sent when this
// fails), and the printer of its answer: text, or one JSON line under --json; exit code 0.
struct FileArm {
  Result<Request> (*request)(const FileCmd& cmd, const FileSources& sources);
  Result<int> (*print)(const FileCmd& cmd, bool json, JsonValue answer);
};

// The file subcommands, one row each in help order (cli/commands/file_args.cpp).
extern const SubcommandTable<FileCmd, FileArm> kFileRows;

Result<Request> file_read_request(const FileCmd::Read& read, const FileSources& sources);
Result<Request> file_write_request(const FileCmd::Write& write, const FileSources& sources);
Result<Request> file_edit_request(const FileCmd::Edit& edit, const FileSources& sources);
Result<Request> file_ls_request(const FileCmd::Ls& ls, const FileSources& sources);
Result<Request> file_stat_request(const FileCmd::Stat& stat, const FileSources& sources);

Result<int> print_file_read(const FileCmd::Read& read, bool json, JsonValue answer);
Result<int> print_file_written(const FileCmd::Write& write, bool json, JsonValue answer);
Result<int> print_file_edited(const FileCmd::Edit& edit, bool json, JsonValue answer);
Result<int> print_file_listing(const FileCmd::Ls& ls, bool json, JsonValue answer);
Result<int> print_file_stat(const FileCmd::Stat& stat, bool json, JsonValue answer);

// The request of the command's row.
Result<Request> file_request(const FileCmd& cmd, const FileSources& sources);

// Sends the request and prints the result with the printer of the command's row.
asio::awaitable<Result<int>> run_file(const FileCmd& cmd, Request request, ClientContext& client, bool json);

// The runner's row.
Result<int> run_file_arm(FileCmd& cmd, CommandContext& ctx);

}  // namespace pelk::cli
