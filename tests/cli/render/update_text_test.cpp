// The text and JSON of the update status view, line by line.
#include <gtest/gtest.h>

#include "cli/render/update_text.h"
#include "core/time.h"

namespace pelk::cli {
namespace {

// The view with updates on and no status, off reason or installed release; the tests add what they
// need. Each target is weighed against this running build, 0.4.6 with stamp 20261030.113908.
UpdateStatusView view() {
  UpdateStatusView v;
  v.display = "0.4.6";
  v.stamp = "20261030.113908";
  v.channel = "stable";
  v.install_dir = "/opt/pelk";
  return v;
}

update::UpdateStatus status(UpdatePhase phase) {
  update::UpdateStatus s;
  s.phase = phase;
  s.by = "cli";
  // The result is dereferenced unchecked, so the literal must stay a valid time. `updated_at`
  // shows in none of the expected texts; the time of the last check comes from `checked_at`.
  s.updated_at = *parse_rfc3339("2026-11-02T08:15:30Z");
  return s;
}

// The on/off line follows the view's off reason and not the phase: even the Disabled row expects
// the same head, since `off` is unset. Only the tail differs. A download of 50 out of 200 bytes
// prints 25%, and without a total the percentage is left out.
TEST(UpdateStatusViewText, OneLinePerPhase) {
  const std::string head =
      "pelk 0.4.6 (build 20261030.113908) \u00b7 channel stable \u00b7 /opt/pelk\n"
      "automatic updates: on (the daemon and the desktop app check once an hour)\n";
  struct Case {
    const char* what;
    std::function<void(update::UpdateStatus&)> change;
    UpdatePhase phase;
    std::string tail;
  } cases[] = {
      {"progress", [](auto& s) { s.target = "1.0"; s.bytes_done = 50; s.bytes_total = 200; }, UpdatePhase::Downloading,
       "downloading 1.0: 25%\n"},
      {"no total, no target", [](auto&) {}, UpdatePhase::Downloading, "downloading ?\n"},
      {"error without message", [](auto&) {}, UpdatePhase::Error, "last check failed: unknown error\n"},
      {"error with hint", [](auto& s) { s.message = "m"; s.hint = "h"; }, UpdatePhase::NotWritable,
       "last check failed: m\nhint: h\n"},
      {"idle note and check time",
       [](auto& s) {
         // The same field reads as a note when idle and as the failure in the NotWritable row.
         s.message = "n";
         // The seconds are dropped, not rounded: 08:15:59 prints as 08:15.
         s.checked_at = *parse_rfc3339("2026-11-02T08:15:59Z");
       },
       UpdatePhase::Idle, "note: n\nlast check: 2026-11-02 08:15 UTC (up to date)\n"},
      {"a newer release found and not installed is not up to date",
       [](auto& s) {
         s.target = "1.0";
         // 20270101 is later than the running build's 20261030, so this release waits and the
         // check line loses its `(up to date)`.
         s.target_stamp = "20270101.000000";
         s.checked_at = *parse_rfc3339("2026-11-02T08:15:59Z");
       },
       UpdatePhase::Idle,
       "1.0 (build 20270101.000000) is available; it installs in the background, or now with `pelk update now`\n"
       "last check: 2026-11-02 08:15 UTC\n"},
      {"a newer release found without a check time still waits",
       [](auto& s) {
         s.target = "1.0";
         s.target_stamp = "20270101.000000";
       },
       UpdatePhase::Idle,
       "1.0 (build 20270101.000000) is available; it installs in the background, or now with `pelk update now`\n"},
      {"an older release as the target is not waited for",
       [](auto& s) {
         s.target = "0.4.5";
         // Having a target is not enough to announce a release: 20261001 is earlier than 20261030,
         // so nothing waits.
         s.target_stamp = "20261001.000000";
         s.checked_at = *parse_rfc3339("2026-11-02T08:15:59Z");
       },
       UpdatePhase::Idle, "last check: 2026-11-02 08:15 UTC (up to date)\n"},
      {"the running build as the target is up to date",
       [](auto& s) {
         s.target = "0.4.6";
         s.target_stamp = "20261030.113908";
         s.checked_at = *parse_rfc3339("2026-11-02T08:15:59Z");
       },
       UpdatePhase::Idle, "last check: 2026-11-02 08:15 UTC (up to date)\n"},
      {"disabled is never up to date", [](auto& s) { s.checked_at = *parse_rfc3339("2026-11-02T08:15:00Z"); },
       UpdatePhase::Disabled, "last check: 2026-11-02 08:15 UTC\n"},
  };
  for (const auto& c : cases) {
    auto v = view();
    v.status = status(c.phase);
    // Runs after the defaults are set, so that a row can override them.
    c.change(*v.status);
    EXPECT_EQ(update_status_view_text(v), head + c.tail) << c.what;
  }
}

// A release a check found and left waits on what the off reason says: the background once
// updates are on, or nothing while the folder is opted out.
TEST(UpdateStatusViewText, AWaitingReleaseSaysHowItComes) {
  struct Case {
    std::optional<std::string> off_code;
    std::string line;
  } cases[] = {
      {std::nullopt,
       "1.0 (build 20270101.000000) is available; it installs in the background, or now with `pelk update now`\n"},
      {"auto-update-off",
       "1.0 (build 20270101.000000) is available; it installs in the background once auto-update is on (`pelk update "
       "on`), or now with `pelk update now`\n"},
      {"noupgrade", "1.0 (build 20270101.000000) is available\n"},
  };
  for (const auto& c : cases) {
    auto v = view();
    v.off_code = c.off_code;
    if (c.off_code) v.off = "off";
    v.status = status(UpdatePhase::Idle);
    v.status->target = "1.0";
    v.status->target_stamp = "20270101.000000";
    v.status->checked_at = *parse_rfc3339("2026-11-02T08:15:59Z");
    const std::string text = update_status_view_text(v);
    // Only the end is compared, which leaves out the head and the off line with its placeholder
    // reason. The waiting line must come directly before the check time, and that has no `(up to
    // date)`.
    EXPECT_TRUE(text.ends_with(c.line + "last check: 2026-11-02 08:15 UTC\n")) << text;
  }
}

TEST(UpdateStatusViewText, OffReasonsAndRestartLine) {
  auto v = view();
  v.stamp.reset();
  v.off_code = "auto-update-off";
  v.off = "automatic updates are turned off (auto_update = false)";
  v.off_hint = "`pelk update on`, or the switch on the desktop app's Updates page";
  // Filled by position; the JSON below shows the order: bundle, epoch, version, display, at,
  // notes. The text takes 1.0.0 from display and the build number from version, and the empty
  // braces become empty `en` and `zh` lists.
  v.installed = update::Installed{"b", 1, "20270101.000000", "1.0.0", *parse_rfc3339("2026-11-02T08:15:30Z"), {}};
  v.restart_needed = true;
  EXPECT_EQ(update_status_view_text(v),
            "pelk 0.4.6 (development build) \u00b7 channel stable \u00b7 /opt/pelk\n"
            "automatic updates: off (automatic updates are turned off (auto_update = false))\n"
            "hint: `pelk update on`, or the switch on the desktop app's Updates page\n"
            "installed 1.0.0 (build 20270101.000000): new commands use it; restart the desktop app to switch it too\n");
  // Unset members stay in the JSON as null, `stamp` and `status` among them, while the text has no
  // line at all for a missing status.
  EXPECT_EQ(update_status_view_json(v),
            "{\"display\":\"0.4.6\",\"stamp\":null,\"channel\":\"stable\",\"install_dir\":\"/opt/pelk\","
            "\"off_code\":\"auto-update-off\",\"off\":\"automatic updates are turned off (auto_update = false)\","
            "\"off_hint\":\"`pelk update on`, or the switch on the desktop app's Updates page\",\"status\":null,\"installed\":{\"bundle\":\"b\",\"epoch\":1,"
            "\"version\":\"20270101.000000\",\"display\":\"1.0.0\",\"at\":\"2026-11-02T08:15:30Z\","
            "\"notes\":{\"en\":[],\"zh\":[]}},\"restart_needed\":true}");
}

}  // namespace
}  // namespace pelk::cli
