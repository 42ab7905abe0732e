/*
 * Carries out the actions of `pelk update`: showing the state, switching automatic updates on or
 * off, checking or installing in the foreground, and two internal actions that run detached or
 * after an install. All of them first need a readable configuration and the program folder. The
 * foreground and the detached run share the same update engine; the first turns its outcome into
 * text, JSON or an error, the second drops it.
 */
#include "cli/commands/update.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "cli/render/update_text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/log/event_log.h"
#include "store/data_dir_resolution.h"
#include "store/config.h"
#include "update/check.h"
#include "update/install.h"
#include "update/update_folder.h"

namespace pelk::cli {
namespace {

using update::Outcome;
using K = Outcome::Kind;

// The configuration is a parameter and not taken from `ctx`, because after `on` or `off` the one
// in `ctx` is out of date.
Result<int> render_update_status(const CommandContext& ctx, const std::filesystem::path& install_dir, const Config& config) {
  auto view = build_update_status_view(install_dir, config.update_channel, config.auto_update);
  if (ctx.json) print_json_line(update_status_view_json(view));
  else print_text(update_status_view_text(view));
  return 0;
}

// The reasons are matched as exact strings from the engine's outcome. One that is not listed falls
// to the last line, which shows it in brackets and blames the manifest, so a new harmless reason
// needs its own line here.
std::string no_update_text(const std::string& reason) {
  if (reason == "UpToDate" || reason == "NotNewer") return "up to date";
  if (reason == "Paused") return "up to date (the newest release is paused by the publisher)";
  if (reason == "NotInRollout") return "up to date (the newest release is not offered to this machine yet)";
  if (reason == "Blocked") return "up to date (the newest release failed its self-test here and is skipped)";
  if (reason == "BreakerOpen") return "the newest release failed here repeatedly; it is tried again after 24 hours";
  return fmt::format("no update: the channel manifest was not accepted ({})", reason);
}

// `install` is true for `now` and false for `check`. The checks run from the outside in: settings
// from the environment, then whether this build and folder may update at all, then the updater
// itself. Each failure returns before the engine is started.
Result<int> run_foreground_update(const CommandContext& ctx, const std::filesystem::path& install_dir, const Config& config,
                                  bool install) {
  auto [settings, settings_error] = update::channel_settings_from_env();
  if (!settings) return fail(ErrorCode::Usage, settings_error);
  const auto home_hint = fmt::format("install a release from {}", update::kHomePage);
  // Asked first so that a build that cannot update gets a hint about what to do instead of an
  // error from the engine.
  switch (update::update_eligibility(update::this_build(), settings->keys, install_dir)) {
    case update::UpdateEligibility::DevelopmentBuild:
      return fail(error_with_hint(error_new(ErrorCode::Usage, "development build: automatic updates are off"), home_hint));
    case update::UpdateEligibility::NoSigningKeys:
      return fail(error_with_hint(error_new(ErrorCode::Usage, "this build has no update signing keys"), home_hint));
    case update::UpdateEligibility::OptedOut: {
      auto text = update::opted_out_text(install_dir);
      return fail(error_with_hint(error_new(ErrorCode::Usage, std::move(text.message)), std::move(text.hint)));
    }
    case update::UpdateEligibility::Eligible: break;
  }
  auto [updater, error] = update::create_updater(install_dir, config.update_channel, "cli", *settings);
  if (!updater) return fail(ErrorCode::Usage, error);
  // Has to be set before the run below. It is what separates `check` from `now`: without it a
  // newer release is meant to be reported, not installed.
  updater->install_allowed = install;
  // Goes to stderr, so that stdout holds only the result.
  if (install && !ctx.json) write_stderr(fmt::format("checking the {} channel\u2026\n", config.update_channel));
  Outcome out = update::run_background_update(*updater);
  std::string outcome, text;
  // Kinds that mean failure return from inside the switch; the others set `outcome` and `text` and
  // go on to the printing below. A new kind has to do one or the other, or an empty result is
  // printed.
  switch (out.kind) {
    case K::Busy:
      return fail(error_with_hint(error_new(ErrorCode::Busy, "another pelk process is checking or downloading an update"),
                                  "`pelk update status` shows its progress"));
    case K::Refused: return fail(ErrorCode::Usage, out.text);
    case K::NotWritable:
      return fail(error_with_hint(error_new(ErrorCode::Io, out.text), std::string(update::kNotWritableHint)));
    case K::Failed: {
      // A release rolled back after its self-test is blocked here: nothing retries it.
      const std::string_view next = out.text.starts_with(update::kRolledBackPrefix) ? update::kRolledBackHint
                                                                                    : "it is retried automatically";
      return fail(error_with_hint(error_new(ErrorCode::Io, out.text),
                                  fmt::format("{}; `pelk update status` shows the state", next)));
    }
    case K::Stopped: return fail(ErrorCode::Io, "stopped");
    case K::NoUpdate:
      outcome = "none";
      text = no_update_text(out.text);
      break;
    case K::Available:
      outcome = "available";
      text = release_available_text(out.display, out.version, config.auto_update);
      break;
    // Both count as success with the same words: the release is in place, whether this run put it
    // there or an earlier one did.
    case K::AlreadyInstalled:
    case K::NewlyInstalled:
      outcome = "installed";
      text = fmt::format("installed {} (build {}): new commands use it; the daemon switches when idle; restart the "
                         "desktop app to switch it too",
                         out.display, out.version);
      break;
  }
  // Display name and version are left out when empty, not written as empty strings. `detail`
  // carries the raw reason, so a paused release gives "Paused" here where the text form gives a
  // whole sentence.
  if (ctx.json) {
    std::string json;
    JsonObjectWriter w(json);
    w.write_text("outcome", outcome);
    if (!out.display.empty()) w.write_text("display", out.display);
    if (!out.version.empty()) w.write_text("version", out.version);
    if (out.kind == K::NoUpdate) w.write_text("detail", out.text);
    w.close();
    print_json_line(json);
  } else {
    print_text(text);
  }
  return 0;
}

}  // namespace

Result<int> run_update_command(Update& args, CommandContext& ctx) {
  const auto& action = args.action;
  // Every action needs a configuration that reads and the program folder; past these two checks
  // the internal actions never fail.
  if (!ctx.config) return fail(ctx.config.error());
  auto install_dir = update::locate_install_dir();
  if (!install_dir) return fail(ErrorCode::Io, "cannot find the program folder");
  if (action == "on" || action == "off") {
    // The value is written and the configuration loaded again before the status is shown, so the
    // user sees what was really saved. A failed write or reload is returned as the error.
    if (auto ok = set_config_value(ctx.dir, "auto_update", action == "on" ? "true" : "false"); !ok) return fail(ok.error());
    auto reloaded = load_validated_config(ctx.dir);
    if (!reloaded) return fail(reloaded.error());
    return render_update_status(ctx, *install_dir, *reloaded);
  }
  if (action == "check" || action == "now") return run_foreground_update(ctx, *install_dir, *ctx.config, action == "now");
  if (action == "background") {
    // A detached run: it prints nothing and never fails its starter.
    if (!ctx.config->auto_update) return 0;
    auto [settings, settings_error] = update::channel_settings_from_env();
    if (!settings) return 0;
    auto [updater, error] = update::create_updater(*install_dir, ctx.config->update_channel, "cli", *settings);
    if (!updater) return 0;
    (void)update::run_background_update(*updater);
    return 0;
  }
  if (action == "post-install") {
    // Without a home folder there is nowhere to refresh, so the step is skipped and still reports
    // success.
    if (auto home = home_dir_or_error()) {
      JsonValue fields = JsonValue::object();
      fields["tool"] = "pelk";
      fields["by"] = "cli";
      fields["step"] = "skills-refreshed";
      JsonValue skills = JsonValue::array();
      // The returned entries go into the log event, which is written even when the list is empty.
      for (auto& s : refresh_agent_skills_after_update(*install_dir, *home)) skills.push_back(std::move(s));
      fields["skills"] = std::move(skills);
      log_event("update", std::move(fields));
    }
    return 0;
  }
  // Reached by any action not handled above, so the plain status is the fallback.
  return render_update_status(ctx, *install_dir, *ctx.config);
}

}  // namespace pelk::cli
