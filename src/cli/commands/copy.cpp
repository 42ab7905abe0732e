/*
 * Turns the operands of cp, upload and download into one req::Copy, sends it through the client
 * and prints the answer. The commands differ only in how they build the request: cp decides for
 * each operand whether it is local or remote, while upload and download take the host as an
 * argument of its own. From there they share run_copy_request, which stops at a build error or a
 * rewritten path before any coroutine runs. Local paths are made absolute on the way, keeping a
 * final separator or `/.` that the operand had.
 */
#include "cli/commands/copy.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/text/terminal_text.h"
#include "engine/daemon/client.h"
#include "platform/full_path.h"
#include "platform/path_style.h"
#include "platform/path_text.h"
#include "store/host_selector.h"
#include "store/host_store.h"

namespace pelk::cli {
namespace {

// Both characters count on every platform, so on Unix a name that ends in a backslash is also
// treated as ending in a separator.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last character is never removed, so "/" stays "/" while "a//" becomes "a".
std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && is_separator(text.back())) text.pop_back();
  return text;
}

// A daemon is another process with its own current folder, so a relative operand has to be
// resolved here, against the caller's.
Result<std::string> absolute_text(const std::string& operand) {
  auto abs = absolute_local_path(path_from_utf8(operand));
  if (!abs) return fail(abs.error());
  return path_utf8(*abs);
}

HostLookup store_lookup(const DataDir& dir) {
  // The folder is captured by value because the returned function outlives store_lookup's
  // parameter. The store is opened again on each lookup, and the host itself is dropped: callers
  // learn only whether the name resolves.
  return [dir](const std::string& name) -> Result<void> {
    HostStore store = open_host_store(dir);
    auto host = find_host(store, name);
    if (!host) return fail(host.error());
    return {};
  };
}

Result<std::vector<Endpoint>> local_sources(const std::vector<std::string>& operands) {
  std::vector<Endpoint> out;
  for (const auto& operand : operands) {
    auto endpoint = local_copy_endpoint(operand);
    if (!endpoint) return fail(endpoint.error());
    out.push_back(std::move(*endpoint));
  }
  return out;
}

req::Copy request_of(std::vector<Endpoint> srcs, Endpoint dst, const CopyOpts& o) {
  req::Copy copy;
  copy.srcs = std::move(srcs);
  copy.dst = std::move(dst);
  copy.sudo = o.sudo;
  copy.mode = o.mode;
  // `--force` sends every file whatever the destination holds: the request calls that `all`.
  copy.opts = CopyOptions{.checksum = o.checksum,
                          .exclude = o.exclude,
                          .delete_ = o.delete_,
                          .dry_run = o.dry_run,
                          .links = o.links,
                          .verify = o.verify,
                          .all = o.force};
  return copy;
}

// The last operand is the destination.
std::pair<std::vector<std::string>, std::string> split_operands(std::vector<std::string> paths) {
  // No operands give an empty destination, which local_copy_endpoint then refuses as "empty path"
  // for cp and download.
  if (paths.empty()) return {{}, ""};
  std::string dst = std::move(paths.back());
  paths.pop_back();
  return {std::move(paths), std::move(dst)};
}

// Git Bash rewrites /unix/paths into C:/... before we see them.
Result<void> check_windows_paths(const req::Copy& copy) {
  std::vector<const Endpoint*> all;
  for (const auto& src : copy.srcs) all.push_back(&src);
  all.push_back(&copy.dst);
  for (const Endpoint* e : all) {
    // Only endpoints with a host are checked, since a drive letter is quite normal in a local
    // path.
    if (!e->host) continue;
    const std::string& p = e->path;
    // The size test comes first so that p[1] and p[2] exist. "C:/tmp/x" is refused, while
    // "C:\\tmp" passes because its third character is not a forward slash.
    const bool letter = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    if (letter && p[1] == ':' && p[2] == '/') {
      return fail(error_with_hint(
          error_new(ErrorCode::Usage, fmt::format("remote path '{}:{}' is a Windows path", *e->host, p)),
          "Git Bash (MSYS) rewrote a /unix/path; prefix the call with MSYS_NO_PATHCONV=1"));
    }
  }
  return {};
}

// `client` is a reference, and a coroutine keeps only the reference in its frame. It stays valid
// because run_copy_request holds the object on its stack while run_async_arm waits. The request is
// taken by value and moved in, so it has no such tie.
asio::awaitable<Result<int>> send_copy(req::Copy copy, ClientContext& client, bool json) {
  Request request{std::move(copy)};
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return fail(answer.error());
  co_return report_copy_result(std::move(*answer), json);
}

}  // namespace

// The answer is decoded into CopyResult before either form is printed, so an answer that does not
// decode fails the command in JSON mode as well, with nothing printed.
Result<int> report_copy_result(JsonValue value, bool json) {
  auto result = decode_result<CopyResult>(std::move(value));
  if (!result) return fail(result.error());
  if (json) print_json_line(result_json_text(*result));
  else print_text(copy_result_text(*result));
  return 0;
}

namespace {

// Takes the builder's Result as it is, so the three arms need no error handling of their own, and
// a bad operand or unknown host ends the command before the runtime is started.
Result<int> run_copy_request(Result<req::Copy> copy, CommandContext& ctx) {
  if (!copy) return fail(copy.error());
  if (auto ok = check_windows_paths(*copy); !ok) return fail(ok.error());
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(send_copy(std::move(*copy), client, ctx.json));
}

}  // namespace

// The first colon decides, and the order of the tests matters. "web:/srv/a" is path /srv/a on host
// web; "notes" and ":x" are local; "./a:b" is local because a separator stands before the colon.
// Where drive letters exist, "C:\\x" is local too, so a host with a one-letter name cannot be
// addressed in this form there.
Result<Endpoint> parse_copy_operand(const std::string& operand, const HostLookup& lookup) {
  const auto colon = operand.find(':');
  if (colon == std::string::npos || colon == 0) return local_copy_endpoint(operand);
  if (kDriveLetterPaths && colon == 1) return local_copy_endpoint(operand);
  const std::string prefix = operand.substr(0, colon);
  if (prefix.find_first_of("/\\") != std::string::npos) return local_copy_endpoint(operand);
  if (auto found = lookup(prefix); !found) {
    // The code and message of the lookup's error are kept and only its hint is replaced, because a
    // local file name with a colon in it ends up here as well.
    Error error = found.error();
    error.hint = fmt::format(
        "'{}' in '{}' is not a saved host (`pelk host list`); write a local path containing ':' as ./{}", prefix,
        operand, operand);
    return fail(std::move(error));
  }
  // Everything after the first colon is the path, so "web:a:b" gives "a:b" and "web:" gives an
  // empty path.
  return Endpoint{prefix, operand.substr(colon + 1)};
}

Result<Endpoint> local_copy_endpoint(const std::string& operand) {
  if (operand.empty()) return fail(ErrorCode::Usage, "empty path");
  // "dir/.." and ".." do not match, since their last two characters are both dots; they take the
  // general way below.
  if (operand == "." || operand.ends_with("/.") || operand.ends_with("\\.")) {
    // The final dot is cut off before the path is resolved and put back at the end. In /home/u,
    // "src/." is resolved as "src/" and returned as "/home/u/src/."; a lone "." would become
    // empty, so it is resolved as ".".
    auto abs = absolute_text(operand.substr(0, operand.size() - 1).empty() ? std::string(".")
                                                                             : operand.substr(0, operand.size() - 1));
    if (!abs) return fail(abs.error());
    std::string base = without_trailing_separators(*abs);
    if (base == "/") return Endpoint{std::nullopt, "/."};
    // lexically_normal leaves "x/." as "x/": drop any final dot it kept.
    if (base.size() >= 2 && base.ends_with('.') && is_separator(base[base.size() - 2])) base.resize(base.size() - 2);
    // A drive's root keeps its separator: "C:" ends up as "C:\.".
    if (is_separator(base.back())) base.pop_back();
    return Endpoint{std::nullopt, base + kLocalSeparator + "."};
  }
  auto abs = absolute_text(operand);
  if (!abs) return fail(abs.error());
  std::string path = *abs;
  // Makes the ending follow the operand, whatever resolving did to it. "out/" keeps its separator,
  // while ".." in /home/u normalizes to "/home/" and is returned as "/home".
  if (is_separator(operand.back()) && !is_separator(path.back())) path += kLocalSeparator;
  if (!is_separator(operand.back())) path = without_trailing_separators(path);
  return Endpoint{std::nullopt, std::move(path)};
}

// Each operand is read on its own, so the sources of one request may mix local paths and several
// hosts. The first operand that fails ends the whole request.
Result<req::Copy> cp_request(const Cp& cmd, const HostLookup& lookup) {
  auto [sources, dst_operand] = split_operands(cmd.paths);
  std::vector<Endpoint> srcs;
  for (const auto& operand : sources) {
    auto endpoint = parse_copy_operand(operand, lookup);
    if (!endpoint) return fail(endpoint.error());
    srcs.push_back(std::move(*endpoint));
  }
  auto dst = parse_copy_operand(dst_operand, lookup);
  if (!dst) return fail(dst.error());
  return request_of(std::move(srcs), std::move(*dst), cmd.opts);
}

Result<req::Copy> upload_request(const Upload& cmd, const HostLookup& lookup) {
  // Looked up before any path is read, so an unknown host is the error reported even when a path
  // is wrong too.
  if (auto found = lookup(cmd.host); !found) return fail(found.error());
  auto [sources, dst_operand] = split_operands(cmd.paths);
  auto srcs = local_sources(sources);
  if (!srcs) return fail(srcs.error());
  // The remote path goes in as typed: it is neither made absolute nor searched for a host prefix.
  return request_of(std::move(*srcs), Endpoint{cmd.host, dst_operand}, cmd.opts);
}

Result<req::Copy> download_request(const Download& cmd, const HostLookup& lookup) {
  if (auto found = lookup(cmd.host); !found) return fail(found.error());
  auto [sources, dst_operand] = split_operands(cmd.paths);
  auto dst = local_copy_endpoint(dst_operand);
  if (!dst) return fail(dst.error());
  std::vector<Endpoint> srcs;
  // Moving is fine here: split_operands worked on its own copy of the operands, so cmd.paths is
  // untouched.
  for (auto& path : sources) srcs.push_back(Endpoint{cmd.host, std::move(path)});
  return request_of(std::move(srcs), std::move(*dst), cmd.opts);
}

// The unit is chosen from the exact byte count and the number is rounded afterwards: 1536 gives
// "1.5 KB", and 1048575, one byte short of the next unit, gives "1024.0 KB".
std::string copy_size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.2f} GB", b / 1073741824.0);
}

// Builds one summary line followed by detail lines, leaving out counts that are zero. Three files
// of 1536 bytes in total, two unchanged and 1200 ms give "copied 3 file(s), 1.5 KB, 2 unchanged,
// 1.2s". A dry run words copies and deletions as still to be done.
std::string copy_result_text(const CopyResult& r) {
  std::string out = fmt::format("{} {} file(s), {}", r.dry_run ? "would copy" : "copied", r.files,
                                copy_size_text(r.bytes));
  if (r.dirs != 0) out += fmt::format(", {} new dir(s)", r.dirs);
  if (r.unchanged != 0) out += fmt::format(", {} unchanged", r.unchanged);
  if (r.deleted != 0) out += fmt::format(", {} {}", r.deleted, r.dry_run ? "to delete" : "deleted");
  if (r.links != 0) out += fmt::format(", {} symlink(s)", r.links);
  if (r.resumed != 0) out += fmt::format(", {} resumed", r.resumed);
  out += fmt::format(", {:.1f}s", static_cast<double>(r.duration_ms) / 1000.0);
  if (r.sha256) out += fmt::format(", sha256 {}", *r.sha256);
  if (r.tree_sha256) out += fmt::format(", tree sha256 {}", *r.tree_sha256);
  if (r.verified) out += ", verified";
  if (r.skipped != 0) out += fmt::format(", skipped {}", r.skipped);
  out += '\n';
  // Names and paths come from the hosts' listings: a name may hold escapes (a clipboard write), a
  // carriage return or a line feed, so each row shows them as text.
  for (const auto& target : r.targets) out += fmt::format("-> {}\n", escape_controls(target));
  // The list of changes is left out only when the summary already shows a sha256, nothing was
  // deleted and the run was real. A dry run or a deletion therefore lists its changes even when
  // there is a hash.
  if (!(r.sha256 && r.deleted == 0 && !r.dry_run)) {
    for (const auto& line : r.changed) out += escape_controls(line) + '\n';
    if (r.changed_more != 0) out += fmt::format("... {} more\n", r.changed_more);
  }
  for (const auto& path : r.skipped_paths) out += fmt::format("[skipped] {}\n", escape_controls(path));
  for (const auto& warning : r.warnings) out += fmt::format("[warning] {}\n", escape_controls(warning));
  return out;
}

// The lookup passed here is a temporary; that is enough because cp_request uses it only while
// building and stores none of it in the request.
Result<int> run_cp_arm(Cp& cmd, CommandContext& ctx) { return run_copy_request(cp_request(cmd, store_lookup(ctx.dir)), ctx); }

Result<int> run_upload_arm(Upload& cmd, CommandContext& ctx) {
  return run_copy_request(upload_request(cmd, store_lookup(ctx.dir)), ctx);
}

Result<int> run_download_arm(Download& cmd, CommandContext& ctx) {
  return run_copy_request(download_request(cmd, store_lookup(ctx.dir)), ctx);
}

}  // namespace pelk::cli
