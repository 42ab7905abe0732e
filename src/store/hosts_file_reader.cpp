// The reading half of hosts.toml and remotes.toml.
#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/path_text.h"
#include "store/hosts_file.h"
#include "store/record_toml.h"
#include "store/remotes_file.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// Parses the whole text first, then hands each element of the array named `array_key` to
// `read_one`, keeping their order. The first element that does not read ends the call with its
// error, so a caller never gets a partial list that a later rewrite could save as complete.
template <class R>
Result<std::vector<R>> read_records(std::string_view text, std::string_view origin, std::string_view array_key,
                                    TomlResult<R> (*read_one)(const toml::node&)) {
  auto refuse = [&](const TomlReadError& error) {
    return fail(ErrorCode::Io, fmt::format("{}: {}", origin, toml_format_error(error, text)));
  };
  auto doc = toml_parse_document(text);
  if (!doc) return refuse(doc.error());
  std::vector<R> records;
  for (const auto& [key, node] : toml_keys_in_file_order(*doc)) {
    // Other top-level keys are passed over without an error. Text without `array_key`, empty text
    // included, therefore gives an empty list.
    if (key != array_key) continue;
    const toml::array* array = node->as_array();
    if (!array) return refuse(toml_invalid_type(*node, "a sequence"));
    for (const auto& element : *array) {
      auto record = read_one(element);
      if (!record) return refuse(record.error());
      records.push_back(std::move(*record));
    }
  }
  return records;
}

template <class R>
Result<std::vector<R>> load_records(const std::filesystem::path& path, const FileBound& bound,
                                    std::string_view array_key, TomlResult<R> (*read_one)(const toml::node&)) {
  // Only a file that is certainly absent is an empty store: one that exists but cannot be
  // examined must fail, or the next rewrite would replace it with an empty list.
  auto read = read_text_file_if_exists(path, bound);
  // The error gets the path here because the parser, which puts `origin` into its own messages,
  // has not been reached yet.
  if (!read) return fail(naming_file(read.error(), path));
  // Two layers are tested: the outer one is a failed read, the inner one an absent file.
  if (!*read) return std::vector<R>{};
  return read_records<R>(**read, path_utf8(path), array_key, read_one);
}

}  // namespace

Result<std::vector<Host>> read_hosts_toml(std::string_view text, std::string_view origin) {
  return read_records<Host>(text, origin, "hosts", &read_host_table);
}

Result<std::vector<Remote>> read_remotes_toml(std::string_view text, std::string_view origin) {
  return read_records<Remote>(text, origin, "remotes", &read_remote_table);
}

Result<std::vector<Host>> load_hosts_file(const std::filesystem::path& path) {
  return load_records<Host>(path, kHostsFileBound, "hosts", &read_host_table);
}

Result<std::vector<Remote>> load_remotes_file(const std::filesystem::path& path) {
  return load_records<Remote>(path, kRemotesFileBound, "remotes", &read_remote_table);
}

}  // namespace pelk
