#include "cli/commands/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/render/file_text.h"
#include "cli/render/output.h"
#include "core/json/value.h"
#include "core/overloaded.h"
#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/text/messages.h"
#include "core/text/utf8.h"
#include "engine/files/file_ops.h"
#include "platform/path_text.h"

namespace pelk::cli {
namespace {

std::string base64(std::string bytes) { return *map_result_value(std::move(bytes)); }

Result<std::string> write_content(const FileCmd::Write& w, const FileSources& sources) {
  if (w.from_file) {
    auto bytes = sources.read_local_file(*w.from_file);
    if (!bytes) return fail(ErrorCode::NotFound, fmt::format("{}: {}", path_utf8(*w.from_file), bytes.error().message));
    return bytes;
  }
  if (w.from_stdin) {
    auto bytes = sources.read_stdin();
    if (!bytes) return fail(ErrorCode::Io, bytes.error().message);
    return bytes;
  }
  if (w.content) return *w.content;
  return fail(ErrorCode::Usage, "give the content with --from-file, --stdin or --content");
}

// One edit text: the option, else the file read as UTF-8, else the usage error.
Result<std::string> edit_text(const std::optional<std::string>& text, const std::optional<std::filesystem::path>& file,
                              const FileSources& sources, std::string_view missing) {
  if (text) return *text;
  if (!file) return fail(ErrorCode::Usage, std::string(missing));
  auto bytes = sources.read_local_file(*file);
  if (!bytes) return fail(ErrorCode::Io, bytes.error().message);
  if (!utf8::is_valid(*bytes)) return fail(ErrorCode::Io, "stream did not contain valid UTF-8");
  return bytes;
}

template <class R>
Result<int> print_record(bool json, JsonValue value, std::string (*text)(const R&)) {
  auto record = decode_result<R>(std::move(value));
  if (!record) return fail(record.error());
  if (json) print_json_line(result_json_text(*record));
  else print_text(text(*record));
  return 0;
}

Result<int> print_entries(bool json, std::vector<FileEntry> entries) {
  if (json) print_json_line(result_list_json_text(entries));
  else print_text(render_file_entries(entries));
  return 0;
}

}  // namespace

FileSources process_file_sources() {
  FileSources sources;
  sources.read_stdin = []() -> Result<std::string> {
    std::string out;
    char buffer[65536];
    for (;;) {
      std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
      out.append(buffer, n);
      if (n < sizeof buffer) {
        if (std::ferror(stdin)) return fail(ErrorCode::Io, std::strerror(errno));
        break;
      }
    }
    return out;
  };
  sources.read_local_file = [](const std::filesystem::path& path) -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorCode::Io, std::strerror(errno));
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(ErrorCode::Io, std::strerror(errno));
    return out;
  };
  return sources;
}

Result<Request> file_request(const FileCmd& cmd, const FileSources& sources) {
  using Cmd = FileCmd;
  return std::visit(
      Overloaded{
          [](const Cmd::Read& r) -> Result<Request> {
            return Request{req::FileRead{r.host, r.path, r.offset, r.limit, r.sudo, r.encoding}};
          },
          [&](const Cmd::Write& w) -> Result<Request> {
            auto content = write_content(w, sources);
            if (!content) return fail(content.error());
            // The daemon would refuse these too, but only after the whole payload reached it.
            const WriteScriptOptions checked_options{.mode = w.mode, .expect_sha256 = w.expect_sha256};
            if (auto ok = check_write_request(checked_options, content->size()); !ok) return fail(ok.error());
            return Request{req::FileWrite{w.host, w.path, base64(std::move(*content)), w.mode, !w.no_backup, w.mkdirs,
                                          w.sudo, w.expect_sha256, w.secrets}};
          },
          [&](const Cmd::Edit& e) -> Result<Request> {
            auto old_text = edit_text(e.old, e.old_file, sources, "--old or --old-file is required");
            if (!old_text) return fail(old_text.error());
            auto new_text = edit_text(e.new_, e.new_file, sources, "--new or --new-file is required");
            if (!new_text) return fail(new_text.error());
            return Request{req::FileEdit{e.host, e.path, std::move(*old_text), std::move(*new_text), e.replace_all,
                                         !e.no_backup, e.sudo, e.secrets}};
          },
          [](const Cmd::Ls& l) -> Result<Request> { return Request{req::FileLs{l.host, l.path}}; },
          [](const Cmd::Stat& s) -> Result<Request> { return Request{req::FileStat{s.host, s.path}}; },
      },
      cmd.value);
}

asio::awaitable<Result<int>> run_file(const FileCmd& cmd, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return fail(answer.error());
  JsonValue value = std::move(*answer);
  switch (cmd.value.index()) {
    case 0: co_return print_record<FileContent>(json, std::move(value), file_content_text);
    case 1: co_return print_record<WriteResult>(json, std::move(value), write_result_text);
    case 2: co_return print_record<EditResult>(json, std::move(value), edit_result_text);
    case 3: {
      auto entries = decode_result_list<FileEntry>(std::move(value));
      if (!entries) co_return fail(entries.error());
      co_return print_entries(json, std::move(*entries));
    }
    default: {
      auto entry = decode_result<FileEntry>(std::move(value));
      if (!entry) co_return fail(entry.error());
      if (json) {
        print_json_line(result_json_text(*entry));
        co_return 0;
      }
      co_return print_entries(false, {std::move(*entry)});
    }
  }
}

Result<int> run_file_arm(FileCmd& cmd, CommandContext& ctx) {
  auto request = file_request(cmd, process_file_sources());
  if (!request) return fail(request.error());
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(run_file(cmd, std::move(*request), client, ctx.json));
}

}  // namespace pelk::cli
