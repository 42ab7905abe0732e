/*
 * Repeats the background update check on a detached thread for as long as the process allows it.
 * The starter returns nothing when the folder, the opt-out markers, the configuration or the
 * channel settings rule updates out; otherwise it tunes a shared updater and hands it to the loop.
 * The loop waits in short slices, asks for the configuration again, runs the update and lets the
 * outcome choose the next wait or the end. The caller and the thread share the updater, and its
 * stop flag is how the loop is told to finish.
 */
#include "update/periodic_task.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

#include "store/config.h"
#include "update/check.h"
#include "update/update_folder.h"

namespace pelk::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kStopLook{250};

// What the wait after a turn is, or none when the task ends.
std::optional<milliseconds> wait_after(const Outcome& out, const Tuning& t) {
  // A failed run falls to the default and is tried again after a normal interval.
  switch (out.kind) {
    case Outcome::Kind::NotWritable: return t.not_writable_retry;
    case Outcome::Kind::Refused:
    case Outcome::Kind::Stopped:
    case Outcome::Kind::AlreadyInstalled:
    case Outcome::Kind::NewlyInstalled: return std::nullopt;
    default: return jittered_delay(t.check_interval, t.check_jitter);
  }
}

// An exception that left the thread's function would terminate the whole process, so it becomes a
// Failed outcome here.
Outcome guarded_run(Updater& u) {
  try {
    return run_background_update(u);
  } catch (const std::exception& e) {
    return Outcome{Outcome::Kind::Failed, std::string("the update run did not finish: ") + e.what(), {}, {}};
  }
}

}  // namespace

milliseconds jittered_delay(milliseconds base, milliseconds jitter) {
  if (jitter <= milliseconds::zero()) return base;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // With base 1000 and jitter 100 this draws 0 to 200, and taking the jitter off once gives 900 to
  // 1100.
  std::uniform_int_distribution<std::int64_t> draw(0, 2 * jitter.count());
  return std::max(milliseconds::zero(), base + milliseconds(draw(generator)) - jitter);
}

bool recently_polled(const Updater& u) {
  const auto& t = u.tuning;
  const auto shortest = std::max(milliseconds::zero(), t.check_interval - t.check_jitter);
  // An interval of 3600 s with a jitter of 300 s has a shortest wait of 3300 s, so the threshold
  // is about 2970 s.
  const auto threshold = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(0.9f) * static_cast<double>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(shortest).count()) + 0.5));
  std::error_code ec;
  auto written = fs::last_write_time(polled_marker_path(u.install_dir), ec);
  if (ec) return false;
  auto at = std::chrono::file_clock::to_sys(written);
  auto now = std::chrono::system_clock::now();
  // A marker from the future, as after the clock was set back, would give a negative age and hold
  // off checks until the clock caught up.
  if (at > now) return false;
  return now - at < threshold;
}

void apply_update_interval_setting(Tuning& t, const char* value) {
  if (!value) return;
  std::string_view text(value);
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // The whole text must be a number from 1 to 31536000, which also keeps the multiplication by
  // 1000 from overflowing.
  if (ec != std::errc() || end != text.data() + text.size() || secs == 0 || secs > 86400 * 365) return;
  const milliseconds interval(secs * 1000);
  t.check_interval = interval;
  t.first_check_delay = std::min(t.first_check_delay, interval);
  t.check_jitter = std::min(t.check_jitter, interval / 12);
  t.not_writable_retry = std::min(t.not_writable_retry, interval * 6);
}

void periodic_update_task(DataDir dir, std::shared_ptr<Updater> u) {
  const Tuning& t = u->tuning;
  milliseconds wait = jittered_delay(t.first_check_delay, t.check_jitter / 4);
  auto last = Clock::now();
  for (;;) {
    for (;;) {
      const auto now = Clock::now();
      const auto elapsed = now > last ? std::chrono::duration_cast<milliseconds>(now - last) : milliseconds::zero();
      if (elapsed >= wait) break;
      if (u->stop.load()) return;
      std::this_thread::sleep_for(std::min(kStopLook, wait - elapsed));
    }
    // A wait that has run out leaves the inner loop before its own look at the flag.
    if (u->stop.load()) return;
    auto config = load_validated_config(dir);
    if (config && config->auto_update && !recently_polled(*u)) {
      auto next = wait_after(guarded_run(*u), t);
      if (!next) return;
      wait = *next;
    } else {
      wait = jittered_delay(t.check_interval, t.check_jitter);
    }
    // The next wait counts from the end of the run, so a long download does not use it up.
    last = Clock::now();
  }
}

std::shared_ptr<Updater> start_background_update_task(const DataDir& dir) {
  const char* named = std::getenv("PELK_INSTALL_DIR");
  if (!named || !*named) return nullptr;
  const fs::path install_dir(named);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(install_dir / std::string(kMainProgram), ec))) return nullptr;
  if (is_update_folder_opted_out(install_dir)) return nullptr;
  auto config = load_validated_config(dir);
  if (!config) return nullptr;
  auto [settings, settings_error] = channel_settings_from_env();
  if (!settings) return nullptr;
  auto [u, error] = create_updater(install_dir, config->update_channel, "daemon", *settings);
  if (!u) return nullptr;
  // This must come before the thread starts, because the loop reads the tuning without a lock.
  apply_update_interval_setting(u->tuning, std::getenv("PELK_UPDATE_INTERVAL_SECS"));
  // The lambda holds its own copies, so the updater outlives a caller that drops its pointer.
  std::thread([dir, u] { periodic_update_task(dir, u); }).detach();
  return u;
}

}  // namespace pelk::update
