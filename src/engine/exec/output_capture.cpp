#include "engine/exec/output_capture.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "core/error.h"
#include "core/text/redact.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/exec/outputs_budget.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

struct FilesInUse {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::set<std::filesystem::path> paths;                     // live captures
  std::map<std::filesystem::path, Clock::time_point> fresh;  // finished lately, with the end of their hold

  // Under mutex: forgets the holds that are over.
  void expire() {
    const auto now = Clock::now();
    std::erase_if(fresh, [&](const auto& entry) { return entry.second <= now; });
  }
};

FilesInUse& files_in_use() {
  static FilesInUse files;
  return files;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> write_spool_block(const std::function<Result<std::size_t>(std::string_view)>& write_some,
                                             std::string_view bytes, std::uint64_t& saved) {
  while (!bytes.empty()) {
    auto written = write_some(bytes);
    if (!written) return fmt::format("output file write failed: {}", written.error().message);
    // A file that takes nothing would take nothing forever: stop rather than spin.
    if (*written == 0) return std::string("output file stopped accepting data");
    saved += *written;
    bytes.remove_prefix(std::min(*written, bytes.size()));
  }
  return std::nullopt;
}

std::string spool_file_name(std::string_view label, std::uint64_t random) {
  std::string reduced;
  for (char c : label) {
    if (reduced.size() == 50) break;
    if (is_label_char(c)) reduced += c;
  }
  return fmt::format("{}-{:016x}.log", reduced, random);
}

bool capture_file_in_use(const std::filesystem::path& path) {
  auto& files = files_in_use();
  std::lock_guard lock(files.mutex);
  return files.paths.contains(path);
}

bool capture_file_kept(const std::filesystem::path& path) {
  auto& files = files_in_use();
  std::lock_guard lock(files.mutex);
  if (files.paths.contains(path)) return true;
  files.expire();
  return files.fresh.contains(path);
}

OutputCapture::OutputCapture(const CaptureOptions& options, std::string_view label)
    : decoder_(new_output_decoder(options.encoding ? std::optional<std::string_view>(*options.encoding)
                                                   : std::nullopt)) {
  std::uint64_t random = 0;
  randombytes_buf(&random, sizeof random);
  spool_path_ = options.outputs_dir / spool_file_name(label, random);
  {
    auto& files = files_in_use();
    std::lock_guard lock(files.mutex);
    files.paths.insert(spool_path_);
  }
  for (const auto& s : options.secrets) hold_back_ = std::max(hold_back_, s.size());
  for (std::string_view s : masking_order(options.secrets)) secrets_.emplace_back(s);
  preview_limit_ = std::clamp(options.max_output, kMinPreviewLimit, kMaxPreviewLimit);
  head_cap_ = 2 * preview_limit_ / 5;
  tail_cap_ = preview_limit_ - head_cap_;
  file_quota_ = options.file_quota;
  folder_quota_ = options.folder_quota;
  outputs_dir_ = options.outputs_dir;
}

OutputCapture::~OutputCapture() {
  release();
  for (auto& s : secrets_) std::fill(s.begin(), s.end(), '\0');
}

void OutputCapture::push(std::string_view bytes) {
  pending_ += push_decoder_bytes(decoder_, bytes);
  drain(false);
}

void OutputCapture::drain(bool final) {
  std::size_t cut = 0;
  if (final) {
    cut = pending_.size();
  } else if (pending_.size() > hold_back_) {
    cut = utf8::floor_boundary(pending_, pending_.size() - hold_back_);
  }
  if (cut == 0) return;
  cut = mask_before(cut);
  std::string block = pending_.substr(0, cut);
  pending_.erase(0, cut);

  total_bytes_ += block.size();
  if (total_bytes_ > preview_limit_) {
    full_text_.reset();
  } else if (full_text_) {
    *full_text_ += block;
  }
  if (!head_done_) {
    std::size_t room = head_cap_ - head_.size();
    std::size_t take = block.size() <= room ? block.size() : utf8::floor_boundary(block, room);
    head_.append(block, 0, take);
    head_done_ = take < block.size();
  }
  tail_ += block;
  if (tail_.size() > tail_cap_) tail_.erase(0, utf8::ceil_boundary(tail_, tail_.size() - tail_cap_));
  spool(block);
}

// Only matches that start before `cut` are masked now: they lie wholly in `pending_` (hold_back is
// the longest secret). A match starting in the held-back part may still grow into a longer secret
// ("pass" into "password123"); masking it early would leave the rest of the longer one unmatched
// and shown. Every match becomes the mask text, whatever its length; a mask that reaches past the
// cut moves the cut to its end, so a mask is never drained in two pieces.
std::size_t OutputCapture::mask_before(std::size_t cut) {
  for (const auto& secret : secrets_) {
    std::size_t at = pending_.find(secret);
    if (at == std::string::npos || at >= cut) continue;
    std::string masked;
    masked.reserve(pending_.size());
    std::size_t last = 0;
    while (at != std::string::npos && at < cut) {
      masked.append(pending_, last, at - last);
      masked += kSecretMask;
      last = at + secret.size();
      at = pending_.find(secret, last);
    }
    const std::size_t new_cut = last >= cut ? masked.size() : masked.size() + (cut - last);
    masked.append(pending_, last);
    sodium_memzero(pending_.data(), pending_.size());
    pending_ = std::move(masked);
    cut = new_cut;
  }
  return cut;
}

void OutputCapture::spool(std::string_view block) {
  std::size_t allowed = 0;
  // Once saving failed, nothing more is saved: the file keeps the unbroken start of the stream.
  if (!capture_error_ && saved_bytes_ < file_quota_) {
    std::uint64_t room = file_quota_ - saved_bytes_;
    allowed = utf8::floor_boundary(block, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), room)));
  }
  if (allowed > 0 && !reserve_outputs_room(outputs_dir_, folder_quota_, allowed)) {
    set_error(fmt::format("output not saved: the outputs folder is at its cap of {} bytes, held by runs still writing or just "
                          "finished",
                          folder_quota_));
    allowed = 0;
  }
  if (allowed > 0 && !spool_attempted_) {
    spool_attempted_ = true;
    // Created owner-only before anything is written; no fsync: a spool is rewritten at output speed
    // and a crash loses the run anyway.
    auto created = write_file_atomically(spool_path_, "", {.sync_folder = false, .sync_file = false});
    if (!created) {
      set_error(error_display(created.error()));
    } else {
      auto opened = FileHandle::open(spool_path_, {.append = true, .no_follow = true});
      if (opened) {
        file_ = std::move(*opened);
      } else {
        set_error(error_display(
            error_new(ErrorCode::Io, fmt::format("open {}: {}", path_utf8(spool_path_), opened.error().message))));
      }
    }
  }
  if (file_.is_open() && allowed > 0) {
    auto failed = write_spool_block([this](std::string_view bytes) { return file_.write_some(bytes); },
                                    std::string_view(block.data(), allowed), saved_bytes_);
    if (failed) set_error(std::move(*failed));
  }
  if (allowed < block.size()) set_error(fmt::format("output file quota reached ({} bytes)", file_quota_));
  if (capture_error_) close_file();
}

void OutputCapture::set_error(std::string text) {
  if (!capture_error_) capture_error_ = std::move(text);
}

void OutputCapture::close_file() {
  file_.close();
}

void OutputCapture::release() {
  close_file();
  if (released_) return;
  released_ = true;
  auto& files = files_in_use();
  std::lock_guard lock(files.mutex);
  files.paths.erase(spool_path_);
  if (spool_attempted_) {
    files.expire();
    files.fresh[spool_path_] = FilesInUse::Clock::now() + kFreshOutputHold;
  }
}

Truncated OutputCapture::finish() {
  pending_ += finish_output_decoder(decoder_);
  drain(true);
  std::optional<std::string> path;
  if (spool_attempted_) path = path_utf8(spool_path_);
  bool complete = !capture_error_ && saved_bytes_ == total_bytes_;

  Truncated out;
  out.total_bytes = total_bytes_;
  out.truncated = total_bytes_ > preview_limit_;
  // The escape filter keeps carriage returns, backspaces and line erasure; resolved here, they
  // cannot move a reader's cursor over lines already shown. A secret that only the overwrites
  // put together is masked too.
  auto resolve = [this](std::string_view text) { return mask_known_values(apply_terminal_line_edits(text), secrets_); };
  if (full_text_) {
    out.text = resolve(*full_text_);
  } else {
    out.text = fmt::format("{}\n... [pelk: {} bytes omitted; {}: {}] ...\n{}", resolve(head_),
                           total_bytes_ - head_.size() - tail_.size(), complete ? "full output" : "partial output",
                           path ? *path : "unavailable", resolve(tail_));
  }
  out.saved_bytes = saved_bytes_;
  out.dropped_bytes = total_bytes_ > saved_bytes_ ? total_bytes_ - saved_bytes_ : 0;
  if (complete) {
    out.full_output_path = path;
  } else {
    out.partial_output_path = path;
  }
  out.capture_error = capture_error_;
  release();
  return out;
}

}  // namespace pelk
