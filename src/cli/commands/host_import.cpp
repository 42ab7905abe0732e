// `host import` and `host check-config`: the hosts of an OpenSSH config file, checked the way a
// connection would use them. Import saves the new ones (decided under hosts.lock) and refuses the
// whole file when any host uses a setting the SSH layer cannot honour; check-config saves nothing.
#include <system_error>

#include <fmt/format.h>

#include "cli/commands/host_arms.h"
#include "cli/commands/shared_args.h"
#include "cli/render/host_text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/text/messages.h"
#include "core/text/shell_quote.h"
#include "platform/path_text.h"
#include "store/host_import.h"
#include "store/host_json.h"
#include "store/ssh_config_convert.h"
#include "store/ssh_config_env.h"
#include "store/ssh_config_file.h"
#include "store/ssh_target.h"

namespace pelk::cli {
namespace {

// The file's bytes, or "{path}: {system text}": NOT_FOUND for a file that is not there, `code`
// when it cannot be read; a file OpenSSH would not take either (not a regular file, others can
// change it) is refused as read_ssh_config_file says, with the same code for every command.
Result<std::string> read_config_text(const std::filesystem::path& path, ErrorCode code) {
  auto text = read_ssh_config_file(path, code);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    return fail(ErrorCode::NotFound, fmt::format("{}: {}", path_utf8(path),
                                                 std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  return std::move(**text);
}

std::filesystem::path include_base(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A default file that is not there: the hint names the option that reads another. A file named
// with --ssh-config is reported as it is.
Error with_ssh_config_hint(Error error, std::string_view command) {
  if (error.code == ErrorCode::NotFound && !error.hint) {
    error.hint = fmt::format("name the OpenSSH config to read: `{} --ssh-config FILE`", command);
  }
  return error;
}

// The --ssh-config file when given, else the command's own default.
template <class Fallback>
Result<std::filesystem::path> chosen_config_file(const std::optional<std::filesystem::path>& given, Fallback fallback) {
  if (given) return *given;
  return fallback();
}

bool any_rejected(const std::vector<Host>& entries) {
  for (const auto& entry : entries) {
    if (!entry.config_errors.empty()) return true;
  }
  return false;
}

JsonValue text_list(const std::vector<std::string>& items) {
  JsonValue list = JsonValue::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

Result<int> cmd_host_import(const HostCmd::Import& args, const HostStores& stores, const HostCommandContext& ctx) {
  // Always the user's own file: PELK_SSH_CONFIG names where ad-hoc hosts are looked up, not what
  // gets saved.
  auto file = chosen_config_file(args.ssh_config, []() -> Result<std::filesystem::path> {
    auto home = no_home_dir_error(user_home_dir());
    if (!home) return home;
    return *home / ".ssh" / "config";
  });
  if (!file) return std::unexpected(file.error());
  const std::filesystem::path& path = *file;
  auto text = read_config_text(path, ErrorCode::NotFound);
  if (!text && !args.ssh_config) return std::unexpected(with_ssh_config_hint(text.error(), "pelk host import"));
  if (!text) return std::unexpected(text.error());
  auto imported = import_ssh_config_hosts(*text, include_base(path), default_ssh_user(), path);
  if (!imported) return std::unexpected(imported.error());
  auto& entries = *imported;
  check_import_algorithms(entries);

  JsonValue value = JsonValue::object();
  value["source"] = path_utf8(path);
  if (any_rejected(entries)) {
    value["added"] = JsonValue::array();
    value["dry_run"] = args.dry_run;
    value["valid"] = false;
    value["hosts"] = result_list_to_value(entries);
    print_host_result(ctx, json_to_compact_text(value), import_rejected_text(entries));
    return 64;
  }

  auto outcome = import_host_records(stores.hosts, entries, args.dry_run,
                                     [](std::string_view name) { return find_unsaved_host(name); });
  if (!outcome) return std::unexpected(outcome.error());
  value["added"] = text_list(outcome->added);
  value["skipped"] = text_list(outcome->skipped);
  value["dry_run"] = args.dry_run;
  value["valid"] = true;
  value["hosts"] = result_list_to_value(entries);
  print_host_result(ctx, json_to_compact_text(value),
                    import_result_text(args.dry_run, outcome->added, path_utf8(path), outcome->skipped, entries));
  return 0;
}

Result<int> cmd_host_check_config(const HostCmd::CheckConfig& args, const HostStores&, const HostCommandContext& ctx) {
  auto file = chosen_config_file(args.ssh_config, [] { return no_ssh_config_path_error(ssh_config_path()); });
  if (!file) return std::unexpected(file.error());
  const std::filesystem::path& path = *file;
  auto text = read_config_text(path, ErrorCode::Io);
  if (!text && !args.ssh_config) {
    std::string command = "pelk host check-config";
    if (args.alias) command += " " + shell_quote(*args.alias);
    return std::unexpected(with_ssh_config_hint(text.error(), command));
  }
  if (!text) return std::unexpected(text.error());
  std::vector<Host> entries;
  if (args.alias) {
    auto found = parse_unsaved_host(*args.alias, *text, include_base(path), path);
    if (!found) return std::unexpected(found.error());
    auto host = unknown_config_host_error(std::move(*found), *args.alias);
    if (!host) return std::unexpected(host.error());
    entries.push_back(std::move(*host));
  } else {
    auto imported = import_ssh_config_hosts(*text, include_base(path), default_ssh_user(), path);
    if (!imported) return std::unexpected(imported.error());
    entries = std::move(*imported);
  }
  check_import_algorithms(entries);
  bool valid = !any_rejected(entries);

  JsonValue value = JsonValue::object();
  value["source"] = path_utf8(path);
  value["valid"] = valid;
  value["hosts"] = result_list_to_value(entries);
  print_host_result(ctx, json_to_compact_text(value), render_import_entries(entries));
  return valid ? 0 : 64;
}

}  // namespace pelk::cli
