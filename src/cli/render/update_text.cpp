/*
 * Collects what is known about updates of one program folder into an UpdateStatusView and prints
 * it as JSON or as text. build_update_status_view does the reading: the running build, the
 * opt-out, the recorded state and the progress file. Both printers work from the finished view
 * alone, so the two forms of one view can't disagree. The view's off_code also steers the wording:
 * it decides whether a waiting release is said to install by itself, after a switch is turned on,
 * or is merely named.
 */
#include "cli/render/update_text.h"

#include <ctime>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/json/schema.h"
#include "core/json/writer.h"
#include "platform/calendar.h"
#include "platform/path_text.h"
#include "update/release_codec.h"
#include "update/update_folder.h"
#include "update/updater.h"

namespace pelk::cli {
namespace {

// A newer release a check found and left: as `update check` reported it, unless the folder is
// opted out, where nothing installs it.
std::string available_line(const std::string& display, const std::string& version,
                           const std::optional<std::string>& off_code) {
  // An opted-out folder gets the bare fact. Any other code, such as "auto-update-off", adds the
  // condition about turning auto-update on, and no code at all promises the background install.
  if (off_code == "noupgrade") return fmt::format("{} (build {}) is available\n", display, version);
  return release_available_text(display, version, !off_code) + "\n";
}

}  // namespace

std::string release_available_text(const std::string& display, const std::string& version, bool auto_update) {
  return fmt::format("{} (build {}) is available; it installs in the background{}, or now with `pelk update now`",
                     display, version, auto_update ? "" : " once auto-update is on (`pelk update on`)");
}

// off_code, off and off_hint are filled together or left empty together; the printers rely on an
// empty `off` to mean that updates are on.
UpdateStatusView build_update_status_view(const std::filesystem::path& install_dir, const std::string& channel,
                                          bool auto_update) {
  UpdateStatusView v;
  auto running = update::this_build();
  v.display = running.display;
  v.stamp = running.version;
  v.channel = channel;
  v.install_dir = path_utf8(install_dir);
  // The opt-out is asked first, so a folder that is opted out while auto_update is also false
  // reports "noupgrade" and its hint, not the setting.
  if (update::is_update_folder_opted_out(install_dir)) {
    auto text = update::opted_out_text(install_dir);
    v.off_code = "noupgrade";
    v.off = std::move(text.message);
    v.off_hint = std::move(text.hint);
  } else if (!auto_update) {
    v.off_code = "auto-update-off";
    v.off = "automatic updates are turned off (auto_update = false)";
    v.off_hint = "`pelk update on`, or the switch on the desktop app's Updates page";
  }
  auto state = update::load_update_state(update::state_file_path(install_dir));
  v.installed = state.installed;
  v.status = update::read_update_status(update::status_file_path(install_dir));
  if (v.status) v.status = update::settle_interrupted_run(std::move(*v.status));
  // A development build has no stamp to compare, so it never asks for a restart; neither does an
  // installed version that is not a build stamp.
  if (v.installed && v.stamp && update::is_build_stamp(v.installed->version) && update::is_build_stamp(*v.stamp)) {
    // The epoch decides first and the stamp only breaks a tie: installed epoch 5 against running
    // epoch 4 needs a restart whatever the stamps say, while with equal epochs the installed stamp
    // must sort after the running one.
    v.restart_needed = v.installed->epoch > running.epoch ||
                       (v.installed->epoch == running.epoch && v.installed->version > *v.stamp);
  }
  return v;
}

std::string update_status_view_json(const UpdateStatusView& v) {
  std::string out;
  JsonObjectWriter w(out);
  w.write_text("display", v.display);
  w.write_optional_text("stamp", v.stamp);
  w.write_text("channel", v.channel);
  w.write_text("install_dir", v.install_dir);
  w.write_optional_text("off_code", v.off_code);
  w.write_optional_text("off", v.off);
  w.write_optional_text("off_hint", v.off_hint);
  // The writer puts down only the key here; the value is appended straight to `out`, so it must
  // follow before the next write. Without a value a literal null keeps the member present.
  w.key("status");
  if (v.status) out += update::update_status_compact(*v.status);
  else out += "null";
  w.key("installed");
  if (v.installed) out += to_json_text(*v.installed);
  else out += "null";
  w.write_bool("restart_needed", v.restart_needed);
  w.close();
  return out;
}

std::string update_status_view_text(const UpdateStatusView& v) {
  std::string out = fmt::format("pelk {} ({}) \u00b7 channel {} \u00b7 {}\n", v.display,
                                v.stamp ? fmt::format("build {}", *v.stamp) : std::string("development build"), v.channel,
                                v.install_dir);
  if (!v.off) {
    out += "automatic updates: on (the daemon and the desktop app check once an hour)\n";
  } else {
    out += fmt::format("automatic updates: off ({})\n", *v.off);
    if (v.off_hint) out += fmt::format("hint: {}\n", *v.off_hint);
  }
  if (v.installed && v.restart_needed) {
    out += fmt::format("installed {} (build {}): new commands use it; restart the desktop app to switch it too\n",
                       v.installed->display, v.installed->version);
  }
  if (v.status) {
    const auto& s = *v.status;
    const std::string target = s.target.value_or("?");
    // A check that found a newer release it did not install leaves it as the target: the folder
    // is not up to date then, and the view says what it waits for.
    const bool waiting = s.phase == UpdatePhase::Idle && s.target_stamp && (!v.stamp || *s.target_stamp > *v.stamp);
    switch (s.phase) {
      case UpdatePhase::Checking: out += "checking now\n"; break;
      case UpdatePhase::Downloading:
        // The total is checked first because it is the divisor; while it is 0 the line has no
        // percentage. Integer division rounds down, so 999 of 1000 bytes shows 99%.
        if (s.bytes_total > 0) out += fmt::format("downloading {}: {}%\n", target, s.bytes_done * 100 / s.bytes_total);
        else out += fmt::format("downloading {}\n", target);
        break;
      case UpdatePhase::Installing: out += fmt::format("installing {}\n", target); break;
      case UpdatePhase::Error:
      case UpdatePhase::NotWritable:
        out += fmt::format("last check failed: {}\n", s.message.value_or("unknown error"));
        if (s.hint) out += fmt::format("hint: {}\n", *s.hint);
        break;
      case UpdatePhase::Idle:
      case UpdatePhase::Installed:
      case UpdatePhase::Disabled:
        if (s.message) out += fmt::format("note: {}\n", *s.message);
        // The three phases share this branch, but `waiting` holds for Idle alone, so Installed and
        // Disabled print no available release.
        if (waiting) out += available_line(target, *s.target_stamp, v.off_code);
        break;
    }
    if (s.checked_at) {
      auto secs = std::chrono::system_clock::to_time_t(*s.checked_at);
      std::tm tm = utc_calendar(secs).value_or(std::tm{});
      // The format yields 16 characters for a four-digit year, plus the terminating zero.
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
      // "(up to date)" needs a finished phase and nothing left to do: a pending restart, a waiting
      // release, a failure or a disabled phase leaves the bare time.
      bool settled = (s.phase == UpdatePhase::Idle || s.phase == UpdatePhase::Installed) && !v.restart_needed && !waiting;
      out += fmt::format("last check: {} UTC{}\n", when, settled ? " (up to date)" : "");
    }
  }
  return out;
}

}  // namespace pelk::cli
