#include "engine/daemon/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "core/channel/build_version.h"
#include "platform/detached_process.h"
#include "platform/file_copy.h"
#include "platform/unique_fd.h"

namespace pelk {
namespace {

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

struct FileIdentity {
  off_t size = 0;
  Digest digest{};
};

// Size and SHA-256 of a regular file opened without following a link; none when it cannot be read.
std::optional<FileIdentity> identify(const std::filesystem::path& path, struct stat* out_stat = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  FileIdentity id;
  id.size = st.st_size;
  crypto_hash_sha256_final(&state, id.digest.data());
  if (out_stat) *out_stat = st;
  return id;
}

// Whether the file at `staged` may be run in place of `program`.
bool trustworthy_copy(const std::filesystem::path& staged, const FileIdentity& program) {
  struct stat st {};
  auto id = identify(staged, &st);
  if (!id) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 && id->size == program.size &&
         id->digest == program.digest;
}

void remove_other_staged(const std::filesystem::path& run_dir, const std::string& staged_name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 12 && name.starts_with("pelk-daemon-") && name != staged_name) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

Result<std::filesystem::path> stage_daemon_executable(const DataDir& dir, const std::filesystem::path& program) {
  auto own = identify(program);
  if (!own) {
    return fail(ErrorCode::Io, fmt::format("copy daemon executable: cannot read {}: {}", program.string(),
                                           std::strerror(errno ? errno : EINVAL)));
  }
  const std::string staged_name = fmt::format("pelk-daemon-{}", build_stamp());
  const std::filesystem::path staged = dir.run_dir() / staged_name;
  // Two tries: a copy found unfit is removed and made again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (trustworthy_copy(staged, *own)) {
      remove_other_staged(dir.run_dir(), staged_name);
      return staged;
    }
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    auto copied = copy_file_exclusive(program, staged);
    if (!copied) return fail(ErrorCode::Io, fmt::format("copy daemon executable: {}", copied.error().message));
    // The copy keeps the program's permission bits; nobody else may change what the daemon runs.
    ::chmod(staged.c_str(), 0700);
  }
  if (trustworthy_copy(staged, *own)) {
    remove_other_staged(dir.run_dir(), staged_name);
    return staged;
  }
  return fail(ErrorCode::Io, fmt::format("copy daemon executable: {} does not match the running program", staged.string()));
}

Result<void> launch_daemon(const DataDir& dir, const std::filesystem::path& program) {
  auto staged = stage_daemon_executable(dir, program);
  if (!staged) return std::unexpected(std::move(staged.error()));
  DetachedCommand command;
  command.program = *staged;
  command.args = {"--home", dir.root.string(), "daemon", "run"};
  if (program.has_parent_path()) command.env.emplace_back("PELK_INSTALL_DIR", program.parent_path().string());
  if (auto started = spawn_detached(command); !started) {
    return fail(ErrorCode::Daemon, fmt::format("cannot start daemon: {}", started.error().message));
  }
  return {};
}

}  // namespace pelk
