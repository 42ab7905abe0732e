/*
 * Reports whether the folder of the running executable is on PATH and which pelk a new terminal
 * would start, after first adding or removing that folder if asked. The status is read after the
 * edit, so the output shows its result. An action other than add or rm changes nothing and goes
 * straight to the report. A step that fails returns its error before anything is printed.
 */
#include "cli/commands/path.h"

#include <fmt/format.h>

#include "cli/render/output.h"
#include "core/json/writer.h"
#include "platform/executable_path.h"
#include "platform/path_text.h"
#include "store/path_edit.h"
#include "store/path_entries.h"

namespace pelk::cli {
namespace {

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_utf8(*path);
}

void print_path_status(bool json, const std::string& dir, const PathStatus& status, bool effective,
                       std::string_view action) {
  const std::optional<std::string> found = path_text(status.new_terminals_run);
  if (json) {
    std::string out;
    JsonObjectWriter w(out);
    w.write_text("dir", dir);
    w.write_bool("on_user_path", status.on_user_path);
    w.write_bool("on_system_path", status.on_system_path);
    w.write_optional_text("new_terminals_run", found);
    w.write_bool("effective", effective);
    w.write_optional_text("unclosed_quote", status.unclosed_quote);
    w.close();
    print_json_line(out);
    return;
  }
  // Being on PATH is not the same as being effective: the folder can be listed while another pelk
  // is found first, and then the text says "on PATH" and still gives the hint.
  const bool on_path = status.on_user_path || status.on_system_path;
  std::string out = fmt::format("{}: {}\nnew terminals run: {}\n", dir, on_path ? "on PATH" : "not on PATH",
                                found ? std::string_view(*found) : std::string_view("no pelk"));
  // No hint when it would say nothing new: this one already runs, the user just took it off, or
  // the folder is on PATH and only the shell has not caught up.
  if (!effective && action != "rm" && !(!found && on_path)) {
    out += "hint: `pelk path add` makes new terminals run this one\n";
  }
  if (status.unclosed_quote) {
    out += fmt::format("note: PATH entry with an unclosed quote breaks later entries in cmd.exe: {}\n",
                       *status.unclosed_quote);
  }
  if (action == "add" || action == "rm") out += "already running terminals/agents keep their old PATH; restart them\n";
  print_text(out);
}

}  // namespace

Result<int> run_path_command(Path& args, CommandContext& ctx) {
  auto exe = locate_executable();
  if (!exe) return fail(exe.error());
  const std::filesystem::path folder = exe->parent_path();
  // A bare file name has no parent: "pelk" gives an empty folder, which is refused before it can
  // reach the PATH edit.
  if (folder.empty()) return fail(ErrorCode::Io, "cannot locate the pelk executable's folder");
  auto places = default_path_places();
  if (!places) return fail(places.error());
  if (args.action == "add") {
    if (auto added = add_to_user_path(folder, *places); !added) return fail(added.error());
  } else if (args.action == "rm") {
    if (auto removed = remove_from_user_path(folder, *places); !removed) return fail(removed.error());
  }
  auto status = locate_program_on_new_terminal_path(folder, *places);
  if (!status) return fail(status.error());
  const std::string dir = path_utf8(folder);
  // Compares folders, not files, and is false when no pelk was found, since the optional is tested
  // before it is read. With this program in /opt/a, a find of /opt/a/pelk gives true and
  // /usr/bin/pelk gives false.
  const bool effective =
      status->new_terminals_run && path_entry_matches(path_utf8(status->new_terminals_run->parent_path()), dir);
  print_path_status(ctx.json, dir, *status, effective, args.action);
  return 0;
}

}  // namespace pelk::cli
