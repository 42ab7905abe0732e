// Reading a whole file that has a most it may hold: the store files and the user's files the program
// takes whole (hosts.toml, known_hosts, records). A file over its bound fails at once, before any of
// it is read, so a file grown by mistake costs neither memory nor a long scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

struct FileBound {
  std::uint64_t max_bytes = 0;
  // With its article, completes "{kind} file": "a hosts", "an operation record".
  std::string_view kind;
  // The kind of error that file's reader gives a file it cannot take.
  ErrorCode code = ErrorCode::Io;
};

// "{path} is {size} bytes, more than the {bound} {kind} file may have", of the bound's error kind.
Error oversized_file_error(const std::filesystem::path& path, std::uint64_t size, const FileBound& bound);

// read_whole_file (platform/fs.h) with the bound: a bigger file, or one that grows past it while
// it is read, fails with oversized_file_error; other failures are read_whole_file's.
Result<std::string> read_bounded_file(const std::filesystem::path& path, const FileBound& bound);

// Whether the error's message starts with `path`, as the oversized error's does; a failed read of
// the system's own never names its file.
bool names_file(const Error& error, const std::filesystem::path& path);

// Passes on an error that already names `path` (the oversized one) as it is; else puts
// "{lead} {path}: " before its message, so no message names its file twice.
Error naming_file(Error error, const std::filesystem::path& path, std::string_view lead = "read");

}  // namespace pelk
