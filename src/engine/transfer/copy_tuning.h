// How much of a copy runs at once and in what pieces, and how long its commands on a host may
// take, gathered so that a measurement can move them together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelk::transfer {

// Folders listed at once while a tree is walked (on each side; a host's listings share its one
// SFTP session, whose requests then stand in line instead of one round trip after another).
inline constexpr std::size_t kWalkFolders = 32;
// Files streaming at once: a large file fills the channel alone, small ones spend most of their
// time waiting for round trips, so they go many at a time.
inline constexpr std::size_t kMaxTransfers = 8;
inline constexpr std::size_t kMaxSmallTransfers = 64;
// A file at most this large counts as small.
inline constexpr std::uint64_t kSmallFile = 256u << 10;
// Blocks queued between the reader and the writer of one file.
inline constexpr std::size_t kQueueBlocks = 8;
// What one read of a file on this machine takes (a remote destination rounds it to its writes).
inline constexpr std::size_t kLocalBlock = 262144;
inline constexpr std::size_t kRemoteBlock = 1u << 20;
// READ requests kept ahead of the reader of a remote file, each of the server's read size.
inline constexpr std::size_t kReadWindow = 16;
// Bytes of WRITE requests kept unanswered per remote file, and at most this many requests.
inline constexpr std::uint64_t kWriteWindowBytes = 8u << 20;
inline constexpr std::size_t kWriteWindowRequests = 64;
// What a local target holds back before writing: small files go out whole with their close.
inline constexpr std::size_t kLocalHold = 1u << 20;
// A local target starts the disk writing what it holds each time this much more was written.
inline constexpr std::uint64_t kLocalWriteback = 8u << 20;
// A local target is synced beside its writes each time this much more was written, so the sync
// before its rename waits only for the last stretch; at most this many such syncs run at once.
inline constexpr std::uint64_t kLocalSyncEvery = 64u << 20;
inline constexpr std::size_t kLocalSideSyncs = 2;
// What one read takes when a file on this machine is hashed.
inline constexpr std::size_t kHashBuffer = 262144;
// A block of a file in transfer at least this large is hashed on a blocking worker, beside the
// transfer; a smaller one costs less to hash where it is.
inline constexpr std::size_t kHashAsideBlock = 64u << 10;
// Hashing many files runs in a few slices at once (blocking workers here, scripts on a host), each
// of at least kHashSliceMin files: a tree's digest after a copy with nothing to send is this work.
inline constexpr std::size_t kHashSlices = 4;
inline constexpr std::size_t kHashSliceMin = 256;
// A host's whole tree listed in one go (tree_listing.h) is given up past this much output.
inline constexpr std::size_t kTreeListingMaxBytes = 64u << 20;
// It starts once the walk has asked for this many folders there: a small tree never waits for it.
inline constexpr std::size_t kTreeListingAfterFolders = 16;
// A folder going where nothing stands, with at least this many files, travels as one archive
// (tree_stream.h), in chunks of this size.
inline constexpr std::size_t kTreeStreamMinFiles = 128;
inline constexpr std::size_t kTreeStreamChunk = 1u << 20;
// Blocking jobs writing an arriving tree's files at once (each a chunk's worth of files).
inline constexpr std::size_t kTreeStreamWriters = 3;
// Only files this large resume from a partial file left by an earlier run.
inline constexpr std::uint64_t kResumeMinSize = 16u << 20;

// How long a command a copy runs on a host beside its SFTP session may take (run_on_host): one
// step on one entry (a rename or a removal the session could not do, a link, a link's time, a
// staging folder made or removed).
inline constexpr std::chrono::seconds kHostStepLimit{60};
// Every delete of --delete, in one command.
inline constexpr std::chrono::seconds kHostDeleteLimit{600};
// The digests of one batch of files, and of the start of one file (whether a partial file resumes).
inline constexpr std::chrono::seconds kHostHashLimit{3600};
inline constexpr std::chrono::seconds kHostPrefixHashLimit{600};
// Files copied within one host: this long, and a second more for every kSameHostCopyRate bytes
// and for every kSameHostCopyFilesPerSecond files (a loaded host copying file by file, a few
// processes each, managed about three a second).
inline constexpr std::chrono::seconds kSameHostCopyLimit{600};
inline constexpr std::uint64_t kSameHostCopyRate = 20u << 20;
inline constexpr std::uint64_t kSameHostCopyFilesPerSecond = 2;
// Root's steps of a copy through sudo: a tree read into staging or installed from it, and a look
// at what stands at the destination.
inline constexpr std::chrono::seconds kRootCopyLimit{21600};
inline constexpr std::chrono::seconds kRootStatLimit{60};

}  // namespace pelk::transfer
