#include "engine/transfer/remote_hashes.h"

#include <optional>

#include <fmt/format.h>

#include "engine/files/file_helpers.h"

namespace pelk::transfer {

std::string hash_files_script() {
  // One process per file (a subshell, the tool, cut) takes minutes for a tree of tens of
  // thousands of files; batches through xargs take seconds. A sha256sum that is not GNU's may
  // not escape line breaks in the names it prints, so there names with one are left out; asking
  // its version reads nothing, since a tool that hashed standard input would eat the path list.
  // Without sha256sum each file is hashed on its own, by whichever tool the prelude found; that loop reads
  // lines, so a name with a line break cannot reach it whole.
  return fmt::format(
      "{}if command -v sha256sum >/dev/null 2>&1; then "
      "case \"$(sha256sum --version </dev/null 2>/dev/null)\" in *GNU*) PELK_NL= ;; "
      "*) PELK_NL=$(printf '\\nx'); PELK_NL=${{PELK_NL%x}} ;; esac; export PELK_NL; "
      "echo '{}'; "
      "xargs -0 sh -c 'for f do if [ -n \"$PELK_NL\" ]; then case $f in *\"$PELK_NL\"*) continue ;; esac; fi; "
      "[ -f \"$f\" ] && printf \"%s\\0\" \"$f\"; done' sh | xargs -0 sha256sum --; "
      "else tr '\\0' '\\n' | while IFS= read -r f; do [ -f \"$f\" ] && printf '%s %s\\n' \"$(h \"$f\")\" \"$f\"; "
      "done; fi",
      kHashPrelude, kBatchedMarker);
}

HashInput hash_files_input(const std::vector<std::string>& paths) {
  HashInput input;
  for (const auto& path : paths) {
    if (path.find('\0') != std::string::npos) continue;
    std::string name = path == "-" ? std::string("./-") : path;
    input.stdin_bytes += name;
    input.stdin_bytes += '\0';
    input.by_name[std::move(name)].push_back(path);
  }
  return input;
}

namespace {

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// sha256sum's escaped name: "\\" for a backslash, "\n" for a line feed, "\r" for a carriage return.
std::optional<std::string> unescape_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

void record(std::string_view name, std::string_view digest, const HashInput& input,
            std::map<std::string, std::string>& out) {
  auto found = input.by_name.find(std::string(name));
  // A host that ends its lines with CR LF: the name without the CR, unless the name really ends so.
  if (found == input.by_name.end() && name.ends_with('\r')) {
    name.remove_suffix(1);
    found = input.by_name.find(std::string(name));
  }
  if (found == input.by_name.end()) return;
  for (const auto& path : found->second) out[path] = std::string(digest);
}

}  // namespace

std::map<std::string, std::string> parse_hash_output(std::string_view output, const HashInput& input) {
  std::map<std::string, std::string> out;
  const auto lines = split_at_lf(output);
  const bool batched = !lines.empty() && lines.front() == kBatchedMarker;
  for (std::size_t i = batched ? 1 : 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!batched) {
      if (line.find(' ') != 64) continue;
      record(line.substr(65), line.substr(0, 64), input, out);
      continue;
    }
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // "{digest}  {name}", or "{digest} *{name}" where the tool reads in binary mode.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
    const std::string_view digest = line.substr(0, 64);
    if (!is_digest(digest)) continue;
    if (!escaped) {
      record(line.substr(66), digest, input, out);
    } else if (auto name = unescape_name(line.substr(66))) {
      record(*name, digest, input, out);
    }
  }
  return out;
}

}  // namespace pelk::transfer
