// The daemon's update task: about once an hour (PELK_UPDATE_INTERVAL_SECS sets another rhythm) it
// runs the same background update run as `pelk update background`, unless automatic updates are
// off or another process checked recently. It runs on a thread of its own, because a run blocks
// for as long as a download takes, and ends at the stop flag or once a release is installed.
#pragma once

#include <chrono>
#include <memory>

#include "store/data_dir.h"
#include "update/updater.h"

namespace pelk::update {

// base ± jitter in whole milliseconds, each equally likely, never below zero.
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, std::chrono::milliseconds jitter);

// True while the `polled` marker is younger than 90 % of the shortest interval: some process's
// check fetched the manifest that recently.
bool recently_polled(const Updater& u);

// PELK_UPDATE_INTERVAL_SECS=N: checks every N seconds, the first one no later than that, with the
// spread and the not-writable pause scaled down to match. Other values leave the tuning alone.
void apply_update_interval_setting(Tuning& tuning, const char* value);

// The task's loop; returns when the task ends.
void periodic_update_task(DataDir dir, std::shared_ptr<Updater> u);

// The daemon's task for the program folder named by PELK_INSTALL_DIR, started on its own thread;
// none (silently) without that folder, a plain program file in it, automatic updates allowed
// there, a configuration or a channel. The caller raises `stop` when the daemon ends.
std::shared_ptr<Updater> start_background_update_task(const DataDir& dir);

}  // namespace pelk::update
