// The digests of files on this machine for a copy: a batch in one blocking job, with one stream
// and one buffer for all of its files.
#include <algorithm>

#include "core/runtime.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/sha256_stream.h"
#include "engine/transfer/side_ops.h"
#include "platform/file_handle.h"
#include "platform/path_text.h"

namespace pelk::transfer::local_side {
namespace {

// One file's digest (of its first `limit` bytes) with the caller's stream and buffer, which the
// next file reuses.
Result<std::string> prefix_hash_with(const std::string& path, std::uint64_t limit, Sha256Stream& hash,
                                     std::string& buffer) {
  auto file = FileHandle::open(path_from_utf8(path), {.read = true});
  if (!file) return fail(transfer_error("open", nullptr, path, file.error().message));
  if (buffer.size() < kHashBuffer) buffer.resize(kHashBuffer);
  std::uint64_t offset = 0;
  while (limit > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, buffer.size()));
    auto n = file->read_at(buffer.data(), want, offset);
    if (!n) {
      hash.hex_digest();  // starts the stream over for the next file
      return fail(transfer_error("read", nullptr, path, n.error().message));
    }
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    limit -= *n;
    offset += *n;
  }
  return hash.hex_digest();
}

Result<std::map<std::string, std::string>> batch_hashes(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  Sha256Stream hash;
  std::string buffer;
  for (const auto& path : paths) {
    if (auto digest = prefix_hash_with(path, UINT64_MAX, hash, buffer)) out[path] = std::move(*digest);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(std::vector<std::string> paths) {
  auto hashing = run_blocking([paths = std::move(paths)] { return batch_hashes(paths); });
  co_return co_await std::move(hashing);
}

asio::awaitable<Result<std::string>> sha256_file_prefix(std::string path, std::uint64_t limit) {
  auto hashing = run_blocking([path = std::move(path), limit] {
    Sha256Stream hash;
    std::string buffer;
    return prefix_hash_with(path, limit, hash, buffer);
  });
  co_return co_await std::move(hashing);
}

}  // namespace pelk::transfer::local_side
