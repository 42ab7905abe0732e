// What a copy request does around sudo (copy_sudo.h has the steps): the refusal of --delete on a
// destination written through sudo, and the copy itself with the sudo hosts' staging, sources read
// into it first, a destination written into it and installed as root after, and every staging
// folder removed at the end.
#pragma once

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "core/protocol/request.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_sides.h"
#include "store/data_dir.h"

namespace pelk::transfer {

// Deleting as root what a listing found would reach past the files the copy wrote: --delete with
// --sudo is refused when the destination's saved login user is not root, before anything remote.
asio::awaitable<Result<void>> check_sudo_delete(DataDir home, const req::Copy& request);

// Runs the job (copy_task) on the request's sides, through staging on the hosts that work through
// sudo; the result names the real destination, never the staging folder. A destination that stands
// is surveyed first and installed by one perl process where the host has one; with
// PELK_SUDO_FILE_BY_FILE set (to anything), as the tests that hold the two to each other set it,
// every file goes through staging and the shell's install compares and moves it on its own.
asio::awaitable<Result<CopyResult>> copy_with_sudo_staging(CopyJob job, const CopySides& sides);

}  // namespace pelk::transfer
