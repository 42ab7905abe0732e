// The record file of a recoverable operation: "operations/{id}.json" in the data folder, one compact
// JSON object, replaced whole on every save. A record found on disk still queued or running belongs to
// a daemon that stopped before the operation ended: it turns "unknown" for good and is never run again.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/protocol/operation_record.h"
#include "store/data_dir.h"

namespace pelk {

// 1 to 80 bytes of A-Z, a-z, 0-9, '-' and '_'; checked before any path is built.
bool is_operation_id(std::string_view id);
// USAGE "operation id must be 1..80 letters, digits, '-' or '_'" unless the id is one.
Result<void> check_operation_id(std::string_view id);

// The id's record file; touches nothing.
Result<std::filesystem::path> operation_record_path(const DataDir& dir, std::string_view id);

// Whether the record can still change: its state is exactly "queued" or "running".
bool is_operation_active(const OperationRecord& record);

enum class RecordSave {
  Durable,   // the folder is synced too: the first record, the final one, a recovery
  Progress,  // a progress tick: the file is synced, the folder is not (a crash keeps an older record)
};

// Writes the whole record (folder created when missing). The caller holds the lock guarding it.
Result<void> save_operation_record(const DataDir& dir, const OperationRecord& record,
                                   RecordSave mode = RecordSave::Durable);

// Reads the id's file: NOT_FOUND "operation '{}' not found" (hint "run `pelk op list`") when there
// is none, IO "read {path}: {cause}" when it cannot be read (a folder or a pipe in its place,
// refused without waiting), INTERNAL "json: {path}: {}" when it is not a record; both with a hint. A stale active
// record becomes "unknown" with the REMOTE error below and is saved so before it is returned; when
// that save fails, the load fails with it.
Result<OperationRecord> load_operation_record(const DataDir& dir, std::string_view id);

}  // namespace pelk
