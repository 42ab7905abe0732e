// `pelk cp`, `upload` and `download`: operands become copy endpoints (a saved host's "HOST:PATH"
// or a local path made absolute), one `copy` request goes to the daemon, and the `CopyResult`
// prints as a short report or one JSON line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/command_context.h"
#include "cli/commands/copy_args.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/protocol/file_records.h"
#include "core/protocol/request.h"

namespace pelk::cli {

// Whether a name is a host the store knows (saved alias, user@host, OpenSSH config host).
using HostLookup = std::function<Result<void>(const std::string& name)>;

// "HOST:PATH" when the text before the first ':' is longer than one character, holds no slash or
// backslash and names a host; a local path otherwise.
Result<Endpoint> parse_copy_operand(const std::string& operand, const HostLookup& lookup);
// The operand made absolute; a trailing separator and a final "." survive.
Result<Endpoint> local_copy_endpoint(const std::string& operand);

// The request of each command, its operands converted; nothing is sent when this fails.
Result<req::Copy> cp_request(const Cp& cmd, const HostLookup& lookup);
Result<req::Copy> upload_request(const Upload& cmd, const HostLookup& lookup);
Result<req::Copy> download_request(const Download& cmd, const HostLookup& lookup);

// "1023 B", "1.0 KB", "1024.0 KB", "1.00 GB".
std::string copy_size_text(std::uint64_t bytes);
// The text report of a result.
std::string copy_result_text(const CopyResult& result);
// The daemon's answer read as a `CopyResult` and printed; one that does not read is INTERNAL.
Result<int> report_copy_result(JsonValue value, bool json);

Result<int> run_cp_arm(Cp& cmd, CommandContext& ctx);
Result<int> run_upload_arm(Upload& cmd, CommandContext& ctx);
Result<int> run_download_arm(Download& cmd, CommandContext& ctx);

}  // namespace pelk::cli
