// Capture of one output stream of a remote command: raw bytes become decoded, escape-filtered text
// with the known secrets masked; the text is kept as a bounded head+tail preview and written whole to
// a spool file in the `outputs` folder (up to a quota per file and one for the folder). Memory stays bounded whatever the output size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text/output_decoder.h"
#include "core/text/truncate.h"  // Truncated
#include "platform/file_handle.h"
#include "platform/path_text.h"

namespace pelk {

struct CaptureOptions {
  std::filesystem::path outputs_dir;
  std::string label;  // the host; the streams are "{label}-stdout" and "{label}-stderr"
  std::optional<std::string> encoding;
  std::vector<std::string> secrets;
  std::uint64_t max_output = 16000;            // raised to 64, lowered to 1048576
  std::uint64_t file_quota = 1073741824;       // bytes one spool file may receive
  std::uint64_t folder_quota = 4294967296;     // bytes all saved outputs may hold (outputs_budget.h)
};

inline constexpr std::uint64_t kMinPreviewLimit = 64;
inline constexpr std::uint64_t kMaxPreviewLimit = 1048576;

class OutputCapture {
 public:
  // Picks the spool path and marks it in use; creates no file (a silent stream leaves none).
  OutputCapture(const CaptureOptions& options, std::string_view label);
  // Closes the spool file (it stays on disk) and releases its path, finished or not.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // One block of raw stream bytes, in arrival order. Never fails: spool trouble ends in the
  // result's capture_error.
  void push(std::string_view bytes);
  // Drains everything, builds the result and ends the capture (the file is closed, the path
  // released). Call once.
  Truncated finish();

  // The spool path as the operation record shows it.
  std::string path_text() const { return path_utf8(spool_path_); }
  const std::filesystem::path& spool_path() const { return spool_path_; }
  // "gbk" or "utf-16le"/"utf-16be" once undeclared output was taken for that (final after finish).
  const std::optional<std::string>& detected_encoding() const { return decoder_.detected_label; }
  // The stream began with a UTF-16 byte-order mark but was kept as UTF-8 (final after finish).
  bool utf16_mark_ignored() const { return decoder_.utf16_mark_ignored; }

 private:
  void drain(bool final);
  std::size_t mask_before(std::size_t cut);
  void spool(std::string_view block);
  void set_error(std::string text);
  void close_file();
  void release();

  std::filesystem::path spool_path_;
  OutputDecoder decoder_;
  std::vector<std::string> secrets_;  // longest first; values of 2 bytes or less are never masked
  std::string pending_;
  std::string head_, tail_;
  bool head_done_ = false;
  std::optional<std::string> full_text_{std::string()};
  std::optional<std::string> capture_error_;
  std::size_t hold_back_ = 4;
  std::uint64_t preview_limit_ = 0, head_cap_ = 0, tail_cap_ = 0;
  std::uint64_t total_bytes_ = 0, saved_bytes_ = 0, file_quota_ = 0, folder_quota_ = 0;
  std::filesystem::path outputs_dir_;
  bool spool_attempted_ = false;
  FileHandle file_;
  bool released_ = false;
};

// True while a live capture holds this spool path (the saved-output sweep leaves such files alone;
// an operation read of a file not created yet answers empty).
bool capture_file_in_use(const std::filesystem::path& path);

// How long a finished capture's file is kept from the folder cap: its result is still on its way to
// the client, and the agent reads the saved output after that. The cap then fails to save newer
// output rather than delete the newest.
inline constexpr std::chrono::minutes kFreshOutputHold{5};

// True while a live capture holds this spool path or for kFreshOutputHold after it finished: the
// folder cap never removes such a file.
bool capture_file_kept(const std::filesystem::path& path);

// Writes `bytes` to a spool file through `write_some` (one write, the count it took), repeating
// partial writes and adding each count to `saved`. Returns the capture error that ended it early:
// "output file write failed: {}" or "output file stopped accepting data".
std::optional<std::string> write_spool_block(const std::function<Result<std::size_t>(std::string_view)>& write_some,
                                             std::string_view bytes, std::uint64_t& saved);

// "{reduced label}-{16 hex digits}.log": the label cut to ASCII letters, digits and '-', at most 50.
std::string spool_file_name(std::string_view label, std::uint64_t random);

}  // namespace pelk
