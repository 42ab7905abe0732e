// The script that hashes many files of a host in one run, the input it reads and the parsing of
// what it prints. Where the host has sha256sum, the regular files go to it in batches through
// xargs (a few processes for a whole tree); elsewhere each file is hashed by the first tool the
// hash prelude finds, one at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::transfer {

// The script: standard input is the paths, each ended by a NUL byte. With sha256sum it prints the
// line kBatchedMarker, then sha256sum's own lines ("{digest}  {name}", or "\{digest}  {escaped}"
// for a name with a backslash or line break); without it "{digest} {path}" per regular file
// whose path has no line break.
std::string hash_files_script();

// The first line of the batched form.
inline constexpr std::string_view kBatchedMarker = "#sha256sum";

// What the script reads and how its names lead back to the caller's paths.
struct HashInput {
  std::string stdin_bytes;                                   // empty: nothing to ask the host
  std::map<std::string, std::vector<std::string>> by_name;   // name as sent -> caller's paths
};

// The input for `paths`: each as it stands, except that "-" goes as "./-" (to sha256sum a lone
// dash is standard input). A path holding a NUL byte cannot be named and is left out.
HashInput hash_files_input(const std::vector<std::string>& paths);

// The digest of each caller's path the script's output names; names the caller did not send,
// and lines of neither form, are ignored.
std::map<std::string, std::string> parse_hash_output(std::string_view output, const HashInput& input);

}  // namespace pelk::transfer
