// One program file of a release into its staged file in the update folder: by ranged blocks with a
// durable resume record when the server answers ranges and the file is large, else in one stream.
// Bytes beyond the signed size are never written; the caller checks the digest before staging.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "update/manifest.h"

namespace pelk::update {

struct Updater;

struct Meta {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> done;
  bool operator==(const Meta&) const = default;
};

std::optional<Meta> read_package_meta(const std::filesystem::path& path);
Result<void> write_package_meta(const Meta& meta, const std::filesystem::path& path);
std::string package_meta_text(const Meta& meta);

// Whether the staged file and its record may be continued: same digest and size, one count per
// block within its block, a plain single-link file of the full length.
bool can_resume_package(const std::filesystem::path& install_dir, std::uint64_t block_size, const Meta& meta,
                        const ManifestFile& file);

struct BlockState {
  std::uint64_t done = 0;
  std::uint32_t active = 0;
  std::uint32_t failures = 0;
  std::chrono::steady_clock::time_point last_progress{};
};
// The next block for a worker (caller holds the table's lock): idle beats stalled, more bytes left
// wins, the lower number on a tie; none when no block is free.
std::optional<std::size_t> pick_download_block(const std::vector<BlockState>& table, std::uint64_t size,
                                               std::uint64_t block_size, std::chrono::milliseconds stall_time,
                                               std::chrono::steady_clock::time_point now);

// The error of a download the install step's budget ran out on.
inline constexpr std::string_view kDownloadBudgetText = "download took longer than 15 minutes";

// Downloads one program file of a release into its staged file. `progress_offset` is the bytes of
// the release's files completed before this one; `fetched_bytes` gains every body byte written
// into the staged file by this call. Gives whether earlier progress was reused, or the error text.
std::pair<std::optional<bool>, std::string> download_package(Updater& u, const ManifestFile& file,
                                                             std::uint64_t progress_offset,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::uint64_t& fetched_bytes);

}  // namespace pelk::update
