#include "engine/transfer/tree_stream.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/watched.h"
#include "core/runtime.h"
#include "core/text/random_id.h"
#include "core/text/shell_quote.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/files/script_exit.h"
#include "engine/ssh/channel.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/sha256_stream.h"
#include "engine/transfer/side_ops.h"
#include "engine/transfer/tar_faults.h"
#include "engine/transfer/tar_format.h"
#include "engine/transfer/watched_channel.h"

namespace pelk::transfer {
namespace {

std::string entry_name(std::string_view rel) {
  return rel.empty() ? std::string(kTreeStreamTop) : fmt::format("{}/{}", kTreeStreamTop, rel);
}

// A path below the root, relative to it (host paths are '/'-separated).
std::string below(const std::string& root, const std::string& path) {
  return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

// One entry of the archive, copied out of the plan so that no blocking job reads the caller's.
struct EntryToSend {
  TarEntry entry;
  std::string source_path;     // a file's
  std::size_t file_index = 0;  // a file's place in the plan
};

// Entries in the order of a walk (walk_order_before).
bool walk_order(const EntryToSend& a, const EntryToSend& b) { return walk_order_before(a.entry.name, b.entry.name); }

// What a file sent or written whole from these bytes came to.
FileOutcome whole_file_outcome(std::string_view data) {
  Sha256Stream hash;
  hash.update(data);
  FileOutcome outcome;
  outcome.bytes = data.size();
  outcome.digest = hash.hex_digest();
  return outcome;
}

struct Batch {
  std::string tar;
  std::size_t next = 0;
  std::vector<std::pair<std::size_t, Result<FileOutcome>>> outcomes;  // by file index
};

// Takes entries from `from` on until the archive bytes reach a chunk. Each file is read whole
// (they are below the resume size), so its header carries the size it really has now; one that
// cannot be read is left out and fails alone, as it would file by file.
Batch read_batch(const std::vector<EntryToSend>& entries, std::size_t from) {
  Batch batch;
  std::size_t k = from;
  for (; k < entries.size() && batch.tar.size() < kTreeStreamChunk; ++k) {
    const EntryToSend& item = entries[k];
    if (item.entry.kind != TarKind::File) {
      append_tar_header(batch.tar, item.entry);
      continue;
    }
    const std::string& source = item.source_path;
    auto data = local_side::read_whole_now(source, kResumeMinSize);
    if (!data) {
      batch.outcomes.emplace_back(item.file_index, fail(data.error()));
      continue;
    }
    TarEntry entry = item.entry;
    entry.size = data->size();
    append_tar_header(batch.tar, entry);
    batch.tar += *data;
    batch.tar.append(tar_padding(data->size()), '\0');
    FileOutcome outcome = whole_file_outcome(*data);
    if (starts_crlf_script(*data)) outcome.warning = crlf_script_warning(nullptr, source);
    batch.outcomes.emplace_back(item.file_index, std::move(outcome));
  }
  batch.next = k;
  return batch;
}

// The archive in chunks, read by blocking jobs ahead of the channel.
struct Feed {
  async::BoundedChannel<std::string> chunks{4};
  async::Watched<bool> finished{false};
  std::vector<Result<FileOutcome>> outcomes;  // by file index; the feeder's alone until `finished`
  // The first file that could not be read (it vanished, it is not readable): the archive then ends
  // without its mark, the host keeps nothing, and the file-by-file road takes the tree and names
  // the file as it names any source it cannot read. The feeder's alone until `finished`.
  std::optional<Error> unread;
};

asio::awaitable<void> feed_archive(std::shared_ptr<Feed> feed, std::shared_ptr<const std::vector<EntryToSend>> entries,
                                   std::string mark, std::shared_ptr<OperationShared> control) {
  bool open = true;
  std::size_t from = 0;
  while (open && from < entries->size() && !is_cancelled(control)) {
    auto reading = run_blocking([entries, from] { return read_batch(*entries, from); });
    Batch batch = co_await std::move(reading);
    for (auto& [index, outcome] : batch.outcomes) {
      if (!outcome && !feed->unread) feed->unread = outcome.error();
      feed->outcomes[index] = std::move(outcome);
    }
    if (feed->unread) break;
    from = batch.next;
    if (batch.tar.empty()) continue;
    auto sending = feed->chunks.send(std::move(batch.tar));
    open = static_cast<bool>(co_await std::move(sending));
  }
  if (open && from == entries->size() && !is_cancelled(control)) {
    auto sending = feed->chunks.send(tree_archive_end(mark));
    co_await std::move(sending);
  }
  feed->chunks.close();
  feed->finished.set(true);
}

// What the host's command says, gathered as it arrives (its error output must never fill up
// while the archive is still being written).
struct Answer {
  // Raised once "READY" came or the channel closed, and once it closed.
  async::Watched<bool> ready{false};
  async::Watched<bool> closed{false};
  std::mutex mutex;  // what follows
  std::string out;
  std::string err;
  std::optional<std::uint32_t> status;
  std::optional<Error> error;
};

asio::awaitable<void> read_answer(std::shared_ptr<Answer> answer, std::shared_ptr<WatchedChannel> channel) {
  for (;;) {
    auto reading = channel->read();
    auto event = co_await std::move(reading);
    bool last = false;
    {
      std::lock_guard lock(answer->mutex);
      if (!event) {
        answer->error = event.error();
        last = true;
      } else {
        switch (event->kind) {
          // The script says two words; a host that says more is not heard past a bound.
          case ssh::ChannelEvent::Kind::Stdout:
            if (answer->out.size() < 65536) answer->out += event->data;
            break;
          case ssh::ChannelEvent::Kind::Stderr:
            if (answer->err.size() < 65536) answer->err += event->data;
            break;
          case ssh::ChannelEvent::Kind::ExitStatus: answer->status = event->exit_status; break;
          case ssh::ChannelEvent::Kind::Closed: last = true; break;
          default: break;
        }
      }
      if (!answer->ready.get() && answer->out.find("READY\n") != std::string::npos) {
        // The host's shell has started and the unpacking is about to: from here on a silent host
        // is a stalled one.
        channel->begin();
        answer->ready.set(true);
      }
      if (last) answer->ready.set(true);
    }
    if (last) {
      answer->closed.set(true);
      co_return;
    }
  }
}

// What a wait on a flag waits for.
bool raised(bool flag) { return flag; }

// Why the stream left the tree to the file-by-file road, as the result's warning says it.
std::string handed_over(std::string_view direction, const std::string& where, const std::string& cause) {
  return fmt::format("the tree {} {} could not travel as one archive ({}); it was copied file by file", direction,
                     where, cause);
}

// Down: the host's `tar -c` into a staging folder here.

// What the pack script says before the archive: the host's shell has started, and tar is about to.
constexpr std::string_view kArchiveFollows = "READY\n";

// Archives the listed files (read from standard input, each "./NAME" so that no name reads as an
// option) from the source folder, exactly as the plan has them: names NUL-separated and taken as
// they are (no unquoting of backslashes), links followed (the plan followed them), a second name of
// a file sent as a file of its own (as the plan lists it), nothing below a name added. Exit 3: the
// host has no tar. A tar without these options fails, and the file-by-file path takes the copy.
std::string pack_script(const std::string& source_root) {
  return fmt::format(
      "command -v tar >/dev/null 2>&1 || exit 3; cd -- {} || exit 1; echo READY; exec tar -c -f - --format=gnu --null "
      "--no-unquote --verbatim-files-from --no-recursion --dereference --hard-dereference -T -",
      shell_quote(source_root));
}

// Where an entry below the root lands in the staging folder.
std::string staged(const std::string& root, const std::string& staging, const std::string& path) {
  return staging + path.substr(root.size());
}

struct ArrivedFile {
  std::size_t index = 0;
  std::string path;  // in the staging folder
  std::string data;
  std::uint32_t mode = 0;
  std::uint32_t mtime = 0;
};

struct WrittenFile {
  std::size_t index = 0;
  std::string path;
  Result<FileOutcome> outcome;
};

// Writes arrived files into the staging folder (made new there: nothing else can stand in a folder
// this copy made owner-only), each with its bits and time.
std::vector<WrittenFile> write_arrived(std::vector<ArrivedFile> files) {
  std::vector<WrittenFile> written;
  written.reserve(files.size());
  for (ArrivedFile& file : files) {
    WrittenFile& done = written.emplace_back(WrittenFile{file.index, std::move(file.path), FileOutcome{}});
    if (auto made = local_side::write_new_file_now(done.path, file.data, file.mode, file.mtime); !made) {
      done.outcome = fail(made.error());
      continue;
    }
    done.outcome = whole_file_outcome(file.data);
  }
  return written;
}

// Batches of arrived files written by a few blocking jobs at once, while the archive goes on
// arriving.
struct Writers {
  async::BoundedChannel<std::vector<ArrivedFile>> batches{kTreeStreamWriters};
  std::mutex mutex;  // what follows; `running` changes under it too
  async::Watched<std::size_t> running{kTreeStreamWriters};
  std::vector<WrittenFile> written;
};

asio::awaitable<void> write_batches(std::shared_ptr<Writers> writers) {
  for (;;) {
    auto receiving = writers->batches.receive();
    auto got = co_await std::move(receiving);
    if (!got) break;
    auto writing = run_blocking([files = std::move(*got.item)]() mutable { return write_arrived(std::move(files)); });
    auto written = co_await std::move(writing);
    std::lock_guard lock(writers->mutex);
    for (auto& file : written) writers->written.push_back(std::move(file));
  }
  std::lock_guard lock(writers->mutex);
  writers->running.set(writers->running.get() - 1);
}

struct StagedTree {
  std::string root;
  std::string staging;
  std::vector<PlannedDir> dirs;
  std::vector<PlannedLink> links;
};

// The staging folder, this run's own name, made new with every folder of the tree, owner-only
// until the end. What stands under the name already is never this run's, and is the error.
// `made` is raised once the staging folder is there (and this run's to remove).
Result<void> prepare_staging(const StagedTree& tree, bool& made) {
  for (const PlannedDir& dir : tree.dirs) {
    const std::string path = staged(tree.root, tree.staging, dir.dest_path);
    if (auto done = local_side::make_dir_now(path, 0700); !done) {
      return fail(transfer_error("mkdir", nullptr, path, done.error()));
    }
    made = true;
  }
  return {};
}

// Links, the folders' own bits and times (deepest first), everything on disk, then the staging
// folder renamed to the target: only a whole tree, its bytes synced, ever stands under the name.
Result<void> finish_staging(const StagedTree& tree, const std::vector<std::string>& written) {
  for (const PlannedLink& link : tree.links) {
    const std::string path = staged(tree.root, tree.staging, link.dest_path);
    if (auto made = local_side::make_link_now(path, link.target); !made) {
      return fail(transfer_error("symlink", nullptr, link.dest_path, made.error()));
    }
    if (link.mtime) (void)local_side::set_link_time_now(path, *link.mtime);
  }
  // A folder whose bits could not be set still takes its time.
  for (auto it = tree.dirs.rbegin(); it != tree.dirs.rend(); ++it) {
    const std::string path = staged(tree.root, tree.staging, it->dest_path);
    if (it->mode) (void)local_side::set_attrs_now(path, it->mode, std::nullopt, false);
    if (it->mtime) (void)local_side::set_attrs_now(path, std::nullopt, it->mtime, false);
  }
  if (auto synced = local_side::sync_written_now(tree.staging, written); !synced) return fail(synced.error());
  if (auto moved = local_side::rename_no_replace_now(tree.staging, tree.root); !moved) return fail(moved.error());
  local_side::sync_folder_now(parent_path(path_rule(nullptr), tree.root));
  return {};
}

// Feeds the host's tar the names it is to archive while the archive comes out: it reads them as it
// goes.
asio::awaitable<void> write_names(std::shared_ptr<WatchedChannel> channel, std::string names) {
  auto writing = channel->write(std::move(names));
  if (co_await std::move(writing)) {
    auto ending = channel->send_eof();
    co_await std::move(ending);
  }
}

asio::awaitable<Result<TreeStreamOutcome>> fetch_tree_down(const CopyPlan& plan,
                                                           std::shared_ptr<OperationShared> control) {
  const Side source_side = plan.files.front().source_side;
  const PlannedFile& first = plan.files.front();
  const std::string source_root = first.source_path.substr(0, first.source_path.size() - first.rel_path.size() - 1);
  auto tree = std::make_shared<StagedTree>();
  tree->root = plan.dirs.front().dest_path;
  const RunMark run;
  tree->staging = run_part_path(path_rule(nullptr), tree->root, run.text());
  tree->dirs = plan.dirs;
  tree->links = plan.links;
  TreeStreamOutcome result;
  const auto clean_up = [tree] { return run_blocking([tree] { return local_side::remove_tree_now(tree->staging); }); };
  // Staging folders other copies left for this name go only once their runs are over: one that may
  // still be written is never touched.
  auto sweeping = sweep_over_runs(nullptr, tree->root);
  co_await std::move(sweeping);

  auto made = std::make_shared<bool>(false);
  auto preparing = run_blocking([tree, made] { return prepare_staging(*tree, *made); });
  if (auto prepared = co_await std::move(preparing); !prepared) {
    if (*made) {
      auto cleaning = clean_up();
      co_await std::move(cleaning);
    }
    co_return fail(prepared.error());
  }
  std::string names;
  for (const PlannedFile& file : plan.files) {
    names += "./";
    names += file.rel_path;
    names += '\0';
  }
  auto starting = WatchedChannel::start(*source_side, wrap_in_sh_c(pack_script(source_root)));
  auto started = co_await std::move(starting);
  if (!started) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
    co_return fail(transfer_error("copy", source_side, source_root, started.error()));
  }
  const std::shared_ptr<WatchedChannel> channel = *started;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, write_names(channel, std::move(names)), asio::detached);

  result.files.resize(plan.files.size(), fail(ErrorCode::Remote, "not received"));
  TarReader reader(kResumeMinSize);
  std::size_t next = 0;
  std::optional<std::uint32_t> status;
  // A wait on the host given up (its stall, the copy's cancel): the copy's error.
  std::optional<Error> failure;
  // What makes the archive unusable (an entry other than the plan's next, a damaged stream): the
  // file-by-file path takes the copy, and the warning says why.
  bool unusable = false;
  std::string odd_entry;  // the entry that was not the plan's next
  std::string host_err;   // what the host's tar said, its first words
  std::vector<ArrivedFile> batch;
  std::size_t batch_bytes = 0;
  // What came before the archive, until it holds the whole "READY" line.
  std::string lead;
  bool begun = false;
  auto writers = std::make_shared<Writers>();
  for (std::size_t k = 0; k < kTreeStreamWriters; ++k) asio::co_spawn(executor, write_batches(writers), asio::detached);
  const auto pass_batch = [&]() -> asio::awaitable<void> {
    auto sending = writers->batches.send(std::move(batch));
    co_await std::move(sending);
    batch = {};
    batch_bytes = 0;
  };
  while (!failure && !unusable) {
    auto reading = channel->read();
    auto event = co_await std::move(reading);
    if (!event) {
      failure = event.error();
      break;
    }
    if (event->kind == ssh::ChannelEvent::Kind::ExitStatus) status = event->exit_status;
    if (event->kind == ssh::ChannelEvent::Kind::Closed) break;
    if (event->kind == ssh::ChannelEvent::Kind::Stderr && host_err.size() < 4096) host_err += event->data;
    if (event->kind != ssh::ChannelEvent::Kind::Stdout) continue;
    if (!begun) {
      // Until the host's shell says the archive follows, it may still be starting (a slow login
      // shell is no stalled tar); the archive comes right behind that line.
      lead += event->data;
      if (lead.size() < kArchiveFollows.size() && kArchiveFollows.starts_with(lead)) continue;
      if (!lead.starts_with(kArchiveFollows)) {
        result.warning = fmt::format("the tree from {} came as an archive that could not be read (the host sent \"{}\" "
                                     "before it); it was copied file by file",
                                     side_label(source_side, source_root), host_words_line(lead));
        unusable = true;
        break;
      }
      begun = true;
      channel->begin();
      event->data = lead.substr(kArchiveFollows.size());
      lead.clear();
    }
    reader.feed(event->data);
    for (;;) {
      auto item = reader.next();
      if (!item) {
        result.warning = fmt::format("the tree from {} came as an archive that could not be read ({}); it was copied "
                                     "file by file",
                                     side_label(source_side, source_root), item.error().message);
        unusable = true;
        break;
      }
      if (!*item) break;
      const TarEntry& entry = (*item)->entry;
      // Only the files asked for, in the order asked: any other entry (a file the host's tar could
      // not read and left out, a link it kept) means the archive is not what the plan says.
      if (next == plan.files.size() || entry.kind != TarKind::File || entry.name.size() != plan.files[next].rel_path.size() + 2 ||
          !entry.name.starts_with("./") || entry.name.compare(2, std::string::npos, plan.files[next].rel_path) != 0) {
        odd_entry = entry.name;
        unusable = true;
        break;
      }
      const std::size_t at = next++;
      const PlannedFile& file = plan.files[at];
      batch_bytes += entry.size;
      batch.push_back(ArrivedFile{at, staged(tree->root, tree->staging, file.dest_path), std::move((*item)->data),
                                  *file.mode & 07777u, *file.mtime});
      if (batch_bytes >= kTreeStreamChunk || batch.size() >= 256) {
        auto passing = pass_batch();
        co_await std::move(passing);
      }
    }
  }
  if (!failure && !unusable && !batch.empty()) {
    auto passing = pass_batch();
    co_await std::move(passing);
  }
  writers->batches.close();
  auto writing = writers->running.wait_until([](std::size_t running) { return running == 0; });
  co_await std::move(writing);
  std::vector<std::string> written;
  // A file that could not be written here (a full disk, a file too large for it) fails the copy:
  // the file-by-file road would meet the same disk. The first in the plan's order is named, where
  // it was to go.
  std::optional<std::pair<std::size_t, Error>> unwritten;
  for (WrittenFile& file : writers->written) {
    if (file.outcome) {
      written.push_back(file.path);
    } else if (!unwritten || file.index < unwritten->first) {
      Error error = file.outcome.error();
      if (const auto at = error.message.find(tree->staging); at != std::string::npos) {
        error.message.replace(at, tree->staging.size(), tree->root);
      }
      unwritten.emplace(file.index, std::move(error));
    }
    result.files[file.index] = std::move(file.outcome);
  }
  // The host's command is not waited for: whatever it still does goes nowhere.
  auto stopping = channel->stop();
  co_await std::move(stopping);
  if (failure) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
    co_return fail(transfer_error("copy", source_side, source_root, *failure));
  }
  if (unwritten) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    co_return fail(std::move(unwritten->second));
  }
  // Exit 1 is GNU tar's "a file changed while it was read": what was read is what a file-by-file
  // copy would have sent. Anything else short of the whole tree as the plan has it (no tar on the
  // host, a file it could not read or that vanished, an entry it gave in another form) leaves the
  // copy to the file-by-file path, which copies every file it can and names the ones it cannot.
  const bool complete = !unusable && reader.ended() && status && *status <= 1 && next == plan.files.size();
  if (!complete) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    TreeStreamOutcome fallback;
    fallback.warning = std::move(result.warning);
    if (fallback.warning.empty()) {
      std::string cause;
      if (status == 3u) {
        cause = "the host has no tar";
      } else if (!utf8::trim_space(host_err).empty()) {
        cause = host_words_line(host_err);
      } else if (!odd_entry.empty()) {
        cause = fmt::format("it sent {}, which was not asked for", host_words_line(odd_entry));
      } else if (status && *status > 1) {
        cause = fmt::format("tar ended with status {}", *status);
      } else {
        cause = "it ended before the tree was whole";
      }
      fallback.warning = handed_over("from", side_label(source_side, source_root), cause);
    }
    co_return fallback;
  }
  auto finishing = run_blocking([tree, written = std::move(written)] { return finish_staging(*tree, written); });
  if (auto finished = co_await std::move(finishing); !finished) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    co_return fail(finished.error());
  }
  result.sent = true;
  co_return result;
}

asio::awaitable<Result<TreeStreamOutcome>> send_tree_up(Side dest_side, const CopyPlan& plan,
                                                        std::shared_ptr<OperationShared> control) {
  const std::string& root = plan.dirs.front().dest_path;
  TreeStreamOutcome result;

  auto entries = std::make_shared<std::vector<EntryToSend>>();
  entries->reserve(plan.dirs.size() + plan.files.size() + plan.links.size());
  for (const PlannedDir& dir : plan.dirs) {
    entries->push_back(EntryToSend{{entry_name(below(root, dir.dest_path)), TarKind::Dir, *dir.mode, *dir.mtime, 0, {}}});
  }
  for (std::size_t k = 0; k < plan.files.size(); ++k) {
    const PlannedFile& file = plan.files[k];
    entries->push_back(EntryToSend{
        {entry_name(below(root, file.dest_path)), TarKind::File, *file.mode & 07777u, *file.mtime, 0, {}},
        file.source_path, k});
  }
  for (const PlannedLink& link : plan.links) {
    entries->push_back(EntryToSend{
        {entry_name(below(root, link.dest_path)), TarKind::Link, 0777u, link.mtime.value_or(0), 0, link.target}});
  }
  std::sort(entries->begin(), entries->end(), walk_order);
  // Only the sender knows the mark, and only the archive's last entry carries it.
  const std::string mark = fmt::format("END {} {}", random_id(16), entries->size());

  // Staging folders other copies left for this name go only once their runs are over; this run's
  // is a name of its own, so no other copy's unpacking ever lands in it or loses it.
  auto sweeping = sweep_over_runs(dest_side, root);
  co_await std::move(sweeping);
  const RunMark run;
  std::string script =
      wrap_in_sh_c(tree_unpack_script(root, run_part_path(path_rule(dest_side), root, run.text()), mark));
  auto starting = WatchedChannel::start(*dest_side, std::move(script));
  auto started = co_await std::move(starting);
  if (!started) {
    if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
    co_return fail(transfer_error("copy", dest_side, root, started.error()));
  }
  const std::shared_ptr<WatchedChannel> channel = *started;
  auto answer = std::make_shared<Answer>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_answer(answer, channel), asio::detached);
  // A wait on the host given up (its stall, the copy's cancel) is the copy's error. A host that
  // did not take the tree removed what it unpacked: when its disk refused it (full, not writable,
  // failing) the file-by-file road would meet the same, and the copy fails with that reason;
  // otherwise (no tar, one that would not take the archive, a source file that could not be read
  // here) the file-by-file road takes the tree, and the warning says why.
  const auto given_up = [&](const Error& cause) -> Result<TreeStreamOutcome> {
    if (is_cancelled(control)) return fail(copy_cancelled_error(0));
    return fail(transfer_error("copy", dest_side, root, cause));
  };
  const auto not_taken = [&](const std::optional<Error>& unread) -> Result<TreeStreamOutcome> {
    std::lock_guard lock(answer->mutex);
    std::string cause;
    if (unread) {
      cause = host_words_line(unread->message);
    } else if (answer->status == 4u) {
      // Another copy put its tree there first: sending this one file by file would only meet it
      // again.
      return fail(transfer_error("rename", dest_side, root, "it appeared while the copy ran; copy again"));
    } else if (auto refused = tar_destination_error(dest_side, root, kTreeStreamTop, answer->err)) {
      return fail(std::move(*refused));
    } else if (answer->status == 3u) {
      cause = "the host has no tar";
    } else if (!utf8::trim_space(answer->err).empty()) {
      cause = host_words_line(answer->err);
    } else {
      cause = answer->status ? fmt::format("its tar ended with status {}", *answer->status) : "its tar gave no answer";
    }
    TreeStreamOutcome handed;
    handed.warning = handed_over("to", side_label(dest_side, root), cause);
    return handed;
  };

  auto readying = answer->ready.wait_until(raised);
  co_await std::move(readying);
  {
    std::unique_lock lock(answer->mutex);
    if (answer->out.find("READY\n") == std::string::npos) {
      std::optional<Error> lost = answer->error;
      lock.unlock();
      auto stopping = channel->stop();
      co_await std::move(stopping);
      if (lost) co_return given_up(*lost);
      co_return not_taken(std::nullopt);
    }
  }

  auto feed = std::make_shared<Feed>();
  feed->outcomes.resize(plan.files.size(), fail(ErrorCode::Daemon, "not sent"));
  asio::co_spawn(executor, feed_archive(feed, entries, mark, control), asio::detached);
  std::optional<Error> write_error;
  for (;;) {
    auto receiving = feed->chunks.receive();
    auto chunk = co_await std::move(receiving);
    if (!chunk) break;
    auto writing = channel->write(std::move(*chunk.item));
    if (auto written = co_await std::move(writing); !written) {
      write_error = written.error();
      break;
    }
  }
  feed->chunks.close();
  auto feeding = feed->finished.wait_until(raised);
  co_await std::move(feeding);
  if (is_cancelled(control) || (write_error && write_error->code == ErrorCode::Timeout)) {
    // The archive ends without its mark: the host removes what it unpacked.
    auto stopping = channel->stop();
    co_await std::move(stopping);
    co_return given_up(write_error.value_or(copy_cancelled_error(0)));
  }
  if (!write_error) {
    auto ending = channel->send_eof();
    co_await std::move(ending);
  }
  auto closing = answer->closed.wait_until(raised);
  co_await std::move(closing);
  auto stopping = channel->stop();
  co_await std::move(stopping);
  {
    std::unique_lock lock(answer->mutex);
    const bool done = answer->status == 0u && answer->out.find("DONE") != std::string::npos;
    std::optional<Error> lost = answer->error;
    lock.unlock();
    if (lost) co_return given_up(*lost);
    if (!done) co_return not_taken(feed->unread);
  }
  // The folder's own time, once more: moving it into place may have changed it on some systems.
  auto retiming = set_attrs(dest_side, root, std::nullopt, plan.dirs.front().mtime);
  co_await std::move(retiming);
  result.sent = true;
  result.files = std::move(feed->outcomes);
  co_return result;
}

}  // namespace

// The staging folder is this run's own name, made new and owner-only: anything already under it
// (another run's, a planted link) is not this run's, and the script gives up before a byte is read.
// "READY" tells the sender to begin. A target that appeared meanwhile is never moved into (exit 4);
// only an empty folder there is replaced.
std::string tree_unpack_script(const std::string& root, const std::string& staging, const std::string& mark) {
  // The sender may be gone before the end (a cancelled copy closes the channel): what the script
  // says then goes nowhere, and must not end it before it removed what it unpacked. Neither may a
  // stop while it unpacks. The folder is this run's only once made; tar gives its folders their
  // bits as it goes, and one of 0555 keeps its entries until it is made writable again.
  return fmt::format(
      "r={}; p={}; m={}; pelk_rm() {{ {}; }}; command -v tar >/dev/null 2>&1 || exit 3; "
      "mkdir -m 700 -- \"$p\" || exit 1; {}echo READY; "
      "tar -x -o -p -f - -C \"$p\" || {{ pelk_rm; exit 1; }}; "
      "[ \"$(cat -- \"$p/{}\" 2>/dev/null)\" = \"$m\" ] && [ -d \"$p/{}\" ] || "
      "{{ pelk_rm; echo \"the archive was cut short\" >&2; exit 1; }}; "
      "if ! mv -T -- \"$p/{}\" \"$r\" 2>/dev/null; then "
      "if [ -e \"$r\" ] || [ -L \"$r\" ]; then pelk_rm; "
      "echo \"$r: appeared while the copy ran; copy again\" >&2; exit 4; fi; "
      "mv -- \"$p/{}\" \"$r\" || {{ pelk_rm; exit 1; }}; fi; "
      "rm -f -- \"$p/{}\"; rmdir -- \"$p\"; echo DONE",
      shell_quote(root), shell_quote(staging), shell_quote(mark), remove_built("\"$p\""), exit_traps("pelk_rm"),
      kTreeStreamEndMark, kTreeStreamTop, kTreeStreamTop, kTreeStreamTop, kTreeStreamEndMark);
}

std::string tree_archive_end(const std::string& mark) {
  std::string end;
  const std::string text = mark + "\n";
  append_tar_header(end, TarEntry{std::string(kTreeStreamEndMark), TarKind::File, 0600u, 0, text.size(), {}});
  end += text;
  end.append(tar_padding(text.size()), '\0');
  append_tar_end(end);
  return end;
}

bool goes_as_tree_stream(const CopyPlan& plan, Side dest_side, std::size_t sources, std::size_t dir_sources,
                         std::optional<std::uint32_t> explicit_mode) {
  if (explicit_mode || sources != 1 || dir_sources != 1) return false;
  if (plan.files.size() < kTreeStreamMinFiles || plan.dirs.empty() || !plan.deletes.empty() || !plan.clears.empty()) {
    return false;
  }
  const PlannedDir& root = plan.dirs.front();
  if (root.existed || root.followed || root.replaces_entry) return false;
  // Up from this machine, or down from one host.
  const Side source_side = plan.files.front().source_side;
  if ((dest_side == nullptr) == (source_side == nullptr)) return false;
  // A sudo source root only listed holds no more in staging than the files read one by one.
  if (source_side && !source_side->listed_sources.empty()) return false;
#ifdef _WIN32
  if (!dest_side && !plan.links.empty()) return false;  // links here are not made on Windows
#endif
  const auto inside = [&](const std::string& path) {
    return path.size() > root.dest_path.size() + 1 && path.starts_with(root.dest_path) &&
           (path[root.dest_path.size()] == '/' || path[root.dest_path.size()] == '\\');
  };
  for (const PlannedDir& dir : plan.dirs) {
    if (dir.existed || !dir.mode || !dir.mtime || (&dir != &root && !inside(dir.dest_path))) return false;
  }
  for (const PlannedFile& file : plan.files) {
    if (file.source_side != source_side || file.decision != Decision::New || !file.mode || !file.mtime ||
        file.size >= kResumeMinSize || !inside(file.dest_path) || file.rel_path.empty()) {
      return false;
    }
    // A host's tar is given the names below the folder they all end in.
    if (source_side && !file.source_path.ends_with("/" + file.rel_path)) return false;
  }
  for (const PlannedLink& link : plan.links) {
    if (link.retime_only || link.replaces || !inside(link.dest_path)) return false;
  }
  return true;
}

asio::awaitable<Result<TreeStreamOutcome>> send_tree_stream(Side dest_side, const CopyPlan& plan,
                                                            std::shared_ptr<OperationShared> control) {
  if (dest_side) {
    auto sending = send_tree_up(dest_side, plan, std::move(control));
    co_return co_await std::move(sending);
  }
  auto fetching = fetch_tree_down(plan, std::move(control));
  co_return co_await std::move(fetching);
}

}  // namespace pelk::transfer
