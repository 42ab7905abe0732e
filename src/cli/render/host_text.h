// The text forms of the host commands' results: the auth label, the host list rows and the host
// detail lines, the import entries, and the one-line answers of add, set-password, import and
// host-key trust. Pure builders; printing them is the command's business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/host_records.h"
#include "core/time.h"
#include "store/host.h"

namespace pelk::cli {

// "key:NAME" or "keyfile:FILE", then "password" and "sudo" when those secrets are stored for the
// alias, joined by "+"; "agent/default-keys" when none applies.
std::string auth_mode_label(const Host& host, const std::vector<std::string>& secret_names);

// An `expires` text that parses as RFC 3339 and lies at or before `now`.
bool host_is_expired(const Host& host, SystemTime now);

// Per entry "ALIAS: USER@HOST:PORT", its algorithm settings, errors and warnings, each a line.
std::string render_import_entries(const std::vector<Host>& entries);

// A newline and the test's host-key note, or nothing.
std::string optional_line_suffix(const HostTestResult& result);

// What every row of one `host list` text shares.
struct HostListRender {
  bool show_groups = false;
  std::string current_group;  // the group of the last heading written
  const std::vector<Host>* listed = nullptr;
  const std::vector<std::string>* secret_names = nullptr;
  std::size_t alias_width = 8;
  const std::vector<Host>* all_hosts = nullptr;
  SystemTime now{};
};

// One host's row: an optional group heading, the main line with its columns, the note line.
std::string render_host_detail(HostListRender& render, const Host& host);

// The whole text of `host list`: its two messages for nothing saved and nothing matching, else
// the rows. `group_count` is the number of distinct groups among all saved hosts.
std::string host_list_text(std::size_t total, const std::vector<Host>& listed, std::size_t group_count,
                           const std::vector<std::string>& secret_names, const std::vector<Host>& all_hosts,
                           SystemTime now);

// `host show`: one setting per line.
std::string host_details_text(const Host& host, const std::vector<std::string>& secret_names, SystemTime now);

// The answers of `host import`.
std::string import_rejected_text(const std::vector<Host>& entries);
std::string import_result_text(bool dry_run, const std::vector<std::string>& added, std::string_view source,
                               const std::vector<std::string>& skipped, const std::vector<Host>& entries);

// `host set-password --clear`.
std::string secret_removed_text(bool removed, std::string_view label, std::string_view alias);

// `host trust`: the key is already trusted; nobody can confirm a new one.
std::string key_trusted_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint);
std::string key_not_trusted_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                 std::string_view status);

// `host test`: "ALIAS: ok (AUTH; connect Nms) OS" and the host-key note on a line of its own.
std::string host_tested_text(std::string_view alias, const HostTestResult& result);

// `host trust`: the question on the terminal, the question of the desktop box, and the line
// after the key was recorded.
std::string trust_terminal_question(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                    std::string_view status);
std::string trust_dialog_question(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                                  std::string_view status);
std::string key_recorded_text(std::string_view alias, std::string_view algorithm, std::string_view fingerprint,
                              std::string_view was_status);

// `host add` after a successful connection test.
std::string host_added_tested_text(std::string_view alias, const HostTestResult& result);

}  // namespace pelk::cli
