#include "engine/transfer/local_target.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "core/runtime.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"
#include "platform/free_memory.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"
#include "platform/stream_file.h"

namespace pelk::transfer {
namespace {

// A large file is synced in stretches while it arrives, beside its writes, so that the sync before
// its rename waits only for the last stretch: on a virtual disk that sync also waits for the host
// to put down everything written since the one before, which for a whole large file took longer
// than a tenth of the copy.
struct SideSyncs {
  std::mutex mutex;            // held by a running sync, and by the close
  bool closed = false;         // a sync that had not begun when the file closed leaves it alone
  std::optional<Error> error;  // what a sync reported: a later sync need not report it again
  std::atomic<bool> running{false};
};

// Side syncs of all targets running at once: each holds a blocking worker the copies' reads,
// hashes and writes also need.
std::atomic<std::size_t> side_syncs_running{0};

class LocalTarget final : public TargetFile {
 public:
  LocalTarget(StreamFile file, std::string path, std::string named)
      : file_(std::make_shared<StreamFile>(std::move(file))), path_(std::move(path)), named_(std::move(named)) {}

  asio::awaitable<Result<void>> write(std::string data) override {
    // Small writes wait here and go out together: a small file is written, closed and renamed by
    // finish() in one job. What waits is kept as it came, in pieces written in one call, never
    // joined into a copy.
    held_bytes_ += data.size();
    if (!data.empty()) held_.push_back(std::move(data));
    if (held_bytes_ < kLocalHold) co_return Result<void>{};
    unsynced_ += held_bytes_;
    since_sync_ += held_bytes_;
    const bool write_back = unsynced_ >= kLocalWriteback;
    if (write_back) unsynced_ = 0;
    if (since_sync_ >= kLocalSyncEvery && start_side_sync()) since_sync_ = 0;
    auto writing = run_blocking([file = file_, named = named_, pieces = std::move(held_),
                                 write_back]() -> Result<void> {
      if (auto written = file->write_all(pieces); !written) {
        return fail(transfer_error("write", nullptr, named, written.error()));
      }
      // The disk writes a large file while it arrives, not all of it in the sync before its rename.
      if (write_back) file->start_writeback();
      return {};
    });
    held_.clear();
    held_bytes_ = 0;
    co_return co_await std::move(writing);
  }

  asio::awaitable<Result<FinishOutcome>> finish(FinishRequest request) override {
    // The open file goes with the work, which closes it even when this call is abandoned.
    auto closing = run_blocking([file = file_, syncs = syncs_, path = path_, named = named_, pieces = std::move(held_),
                                 request = std::move(request)]() -> Result<FinishOutcome> {
      {
        // Waits for a side sync still running; none starts after this.
        std::lock_guard lock(syncs->mutex);
        syncs->closed = true;
      }
      if (syncs->error) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, named, *syncs->error));
      }
      if (auto written = file->write_all(pieces); !written) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, named, written.error()));
      }
      FinishOutcome outcome;
      if (request.mode) {
        if (auto changed = file->set_mode(*request.mode & 07777u); !changed) {
          outcome.attrs = fail(transfer_error("chmod", nullptr, path, changed.error()));
        }
      }
      if (outcome.attrs && request.time) {
        if (auto changed = file->set_times(*request.time); !changed) {
          outcome.attrs = fail(transfer_error("utime", nullptr, path, changed.error()));
        }
      }
      if (auto synced = file->sync(); !synced) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, named, synced.error()));
      }
      if (auto closed = file->close(); !closed) return fail(transfer_error("close", nullptr, named, closed.error()));
      // Bits or times that could not be set leave the decision to the caller.
      if (request.rename_to.empty() || !outcome.attrs) return outcome;
      if (auto moved = local_side::rename_now(path, request.rename_to); !moved) return fail(moved.error());
      outcome.renamed = true;
      return outcome;
    });
    co_return co_await std::move(closing);
  }

 private:
  // One sync at a time per file, and a few at most in all; a sync that cannot start now is tried
  // again after the next write.
  bool start_side_sync() {
    if (syncs_->running.load()) return false;
    if (side_syncs_running.fetch_add(1) >= kLocalSideSyncs) {
      side_syncs_running.fetch_sub(1);
      return false;
    }
    syncs_->running = true;
    // The work shares the open file: abandoned, it is closed once the work no longer needs it.
    asio::post(blocking_pool(), [file = file_, syncs = syncs_] {
      note_thread_heap();
      {
        std::lock_guard lock(syncs->mutex);
        if (!syncs->closed && !syncs->error) {
          if (auto synced = file->sync(); !synced) syncs->error = synced.error();
        }
      }
      syncs->running = false;
      side_syncs_running.fetch_sub(1);
    });
    return true;
  }

  std::shared_ptr<StreamFile> file_;
  std::shared_ptr<SideSyncs> syncs_ = std::make_shared<SideSyncs>();
  std::string path_;
  std::string named_;  // what a failed write or close names: the final path
  std::vector<std::string> held_;  // written bytes not yet handed to the file
  std::size_t held_bytes_ = 0;
  std::uint64_t unsynced_ = 0;  // bytes handed to the file since its writeback last started
  std::uint64_t since_sync_ = 0;  // bytes handed to the file since its last side sync started
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<TargetFile>>> create_local_target(std::string path,
                                                                         std::optional<std::uint32_t> perms,
                                                                         std::string named) {
  // Made new where nothing has the name: an earlier run's partial file, or a link or a second name
  // of another file planted there, is removed first and never written through.
  const std::filesystem::path native = path_from_utf8(path);
  const std::uint32_t bits = perms.value_or(0666) & 0777u;
  auto created = StreamFile::create_new(native, bits);
  if (!created) {
    auto entry = local_entry(native, false);
    if (entry && entry->kind != FileKind::Missing && local_remove_file(native)) {
      created = StreamFile::create_new(native, bits);
    }
  }
  if (!created) co_return fail(transfer_error("create", nullptr, path, created.error()));
  co_return std::make_unique<LocalTarget>(std::move(*created), std::move(path), std::move(named));
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> resume_local_target(std::string path, std::uint64_t offset,
                                                                         std::string named) {
  auto opened = StreamFile::open_write(path_from_utf8(path));
  if (!opened) co_return fail(transfer_error("open", nullptr, path, opened.error()));
  if (auto moved = opened->seek(offset); !moved) {
    co_return fail(transfer_error("seek", nullptr, path, moved.error()));
  }
  co_return std::make_unique<LocalTarget>(std::move(*opened), std::move(path), std::move(named));
}

}  // namespace pelk::transfer
