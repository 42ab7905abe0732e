// Durable replacement and patient deletion of the update folder's small files (state, status,
// resume records): a reader always finds the old or the new whole file, never a torn one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk::update {

// "state.json" -> "state.{pid}.tmp": the part after the last dot becomes "{pid}.tmp".
std::filesystem::path durable_temp_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, flushes it to the disk and renames it over `target`,
// then flushes the folder. On failure the target keeps its old content and no temporary remains.
Result<void> durable_replace_file(const std::filesystem::path& target, std::string_view bytes);

// Deletes `path`; true when it is gone afterwards (deleted, or never there). Busy-type failures
// are retried `tries` times, 100 ms apart.
bool remove_file_retrying(const std::filesystem::path& path, std::uint32_t tries);

// The number of names the file has; an error when it cannot be examined.
Result<std::uint64_t> hard_link_count(const std::filesystem::path& path);

}  // namespace pelk::update

namespace pelk::update {
// The whole file, or nothing when it cannot be opened or read (a folder, missing, refused).
std::optional<std::string> read_update_file(const std::filesystem::path& path);
}  // namespace pelk::update
