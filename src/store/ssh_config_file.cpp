/*
 * Reads one config file within a size bound and turns the outcome into bytes, an empty result or
 * an error that says what to do about it.
 */
#include "store/ssh_config_file.h"

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/file_status.h"
#include "platform/owned_file.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

constexpr std::string_view kNotRegularHint =
    "an OpenSSH config is a regular file: put one there or move this away, or name another with --ssh-config "
    "(PELK_SSH_CONFIG for hosts used by name)";
constexpr std::string_view kNotOwnedHint =
    "make the file yours and writable by you alone, as OpenSSH requires: whoever else can change it can set a "
    "ProxyCommand that runs as you";

}  // namespace

Result<std::optional<std::string>> read_ssh_config_file(const std::filesystem::path& path, ErrorCode failure_code) {
  using Outcome = OwnedFileRead::Outcome;
  // Checked before the read, so an oversized file is refused without loading it; exactly max_bytes
  // still passes. When there is no status, the read below decides the outcome.
  if (auto st = file_status(path); st && st->kind == FileKind::Regular && st->size > kSshConfigBound.max_bytes) {
    Error refused = oversized_file_error(path, st->size, kSshConfigBound);
    refused.code = failure_code;
    return fail(std::move(refused));
  }
  auto read = read_owned_file(path);
  const std::string name = path_utf8(path);
  switch (read.outcome) {
    case Outcome::Read: return std::optional<std::string>(std::move(read.bytes));
    // Success without a value, which callers can tell from an empty file: that one gives an empty
    // string.
    case Outcome::Missing: return std::optional<std::string>();
    case Outcome::NotRegular:
      return fail(ErrorCode::Io, fmt::format("OpenSSH config {} is {}, not a regular file", name, read.why),
                  std::string(kNotRegularHint));
    // Like the case above, this stays IO whatever failure_code the caller passed.
    case Outcome::NotOwned:
      return fail(ErrorCode::Io, fmt::format("bad owner or permissions on {}: {}", name, read.why),
                  std::string(kNotOwnedHint));
    case Outcome::Failed: break;
  }
  return fail(failure_code, fmt::format("{}: {}", name, read.why));
}

}  // namespace pelk
