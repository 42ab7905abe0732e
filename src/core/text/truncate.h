// Keeps over-long output readable: the head and tail of a text within a byte limit, with a
// marker between them naming how much was left out and the file that holds all of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// One captured output stream as results carry it.
struct Truncated {
  std::string text;
  bool truncated = false;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> full_output_path;
  std::uint64_t saved_bytes = 0;
  std::uint64_t dropped_bytes = 0;
  std::optional<std::string> partial_output_path;
  std::optional<std::string> capture_error;

  bool operator==(const Truncated&) const = default;
};

// Returns `text` whole when `limit` is 0 or the text fits. Otherwise saves the complete text as
// "outputs/{time}-{label}-{random}.txt" under `data_folder` (when given and the folder exists)
// and returns two fifths of the limit from the head and the rest from the tail, split only at
// character boundaries, around a marker. Never fails: when the file cannot be written the
// marker names no file. The text is saved and shown as given, so callers redact and mask it
// first.
Truncated truncate_and_save_output(std::string text, std::uint64_t limit,
                                   const std::optional<std::filesystem::path>& data_folder, std::string_view label);

}  // namespace pelk
