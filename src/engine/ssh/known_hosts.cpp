#include "engine/ssh/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/host_text.h"
#include "store/ssh_config_env.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// Pieces between '\n'; a final empty piece after the last line end is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs of characters between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool space = utf8::is_space(utf8::next(text, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// Standard Base64 with canonical padding, nothing else accepted.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // An empty vector has no buffer, and the decoder's output pointer must not be null.
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The key types of OpenSSH's known_hosts files (the plain names; certificates add their suffix).
constexpr std::array<std::string_view, 10> kKnownKeyTypes{
    "ssh-ed25519",        "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "ssh-rsa",            "rsa-sha2-256",
    "rsa-sha2-512",       "ssh-dss",
    "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com",
};

// What a key type name may be made of (RFC 4251 section 6: printable ASCII, here as OpenSSH's names
// use it); a word with any other byte is a damaged name, not a type of its own.
bool is_type_name(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '@';
  });
}

bool host_field_matches(std::string_view field, std::string_view name) {
  if (field.starts_with("|1|")) return hashed_host_matches(field, name);
  bool matched = false;
  for (auto pattern : split_commas(field)) {
    if (pattern.starts_with('!')) {
      // A negated pattern that matches rejects the whole line, wherever it stands.
      if (host_pattern_matches(pattern.substr(1), name)) return false;
    } else if (host_pattern_matches(pattern, name)) {
      matched = true;
    }
  }
  return matched;
}

// A file is read as bytes and judged line by line: one odd byte (a Latin-1 comment) must not hide
// the keys on every other line. A missing file holds nothing; one that exists but cannot be read
// is an error, never an empty file, or a changed key would be taken for a first sighting.
Result<std::optional<std::string>> read_for_lookup(const std::filesystem::path& path) {
  return read_file_if_exists(path, kKnownHostsBound);
}

template <class Visit>
void for_each_file(const KnownHostsFiles& files, Visit&& visit) {
  if (visit(files.own)) return;
  for (const auto& path : files.extra) {
    if (visit(path)) return;
  }
}

std::string display(const std::filesystem::path& path) { return path_utf8(path); }

// The text of `text` with the host's entries taken out, and how many lines that changed.
struct Removal {
  std::string text;
  std::uint64_t changed = 0;
};

Removal remove_entries(std::string_view text, std::string_view name) {
  Removal out;
  for (auto line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto words = split_words(line);
    std::string kept(line);
    if (!words.empty() && !words[0].starts_with('@') && !utf8::trim_start_space(line).starts_with('#')) {
      auto first = words[0];
      if (first.starts_with("|1|")) {
        if (hashed_host_matches(first, name)) {
          ++out.changed;
          continue;
        }
      } else {
        auto patterns = split_commas(first);
        std::string rest;
        std::size_t left = 0;
        for (auto pattern : patterns) {
          if (ascii_iequals(pattern, name)) continue;
          if (left++) rest += ',';
          rest += pattern;
        }
        if (left == 0) {
          ++out.changed;
          continue;
        }
        if (left != patterns.size()) {
          kept.replace(kept.find(first), first.size(), rest);
          ++out.changed;
        }
      }
    }
    out.text += kept;
    out.text += '\n';
  }
  return out;
}

Result<void> create_parent(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ErrorCode::Io, fmt::format("create {}: {}", display(parent), ec.message()));
  return {};
}

}  // namespace

KnownHostsFiles known_hosts_path(const std::filesystem::path& own, std::span<const std::string> host_files,
                                 bool use_system) {
  KnownHostsFiles files{own, {}};
  for (const auto& text : host_files) files.extra.emplace_back(expand_home_path(text));
  if (use_system) {
    if (auto home = user_home_dir()) {
      auto system = *home / ".ssh" / "known_hosts";
      if (std::find(files.extra.begin(), files.extra.end(), system) == files.extra.end()) {
        files.extra.push_back(std::move(system));
      }
    }
  }
  return files;
}

std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool host_pattern_matches(std::string_view pattern_text, std::string_view name_text) {
  auto pattern = utf8_to_code_points(unicode_lower(pattern_text));
  auto name = utf8_to_code_points(unicode_lower(name_text));
  std::size_t p = 0, n = 0;
  std::size_t star = std::u32string::npos, star_n = 0;
  while (n < name.size()) {
    // The characters are compared first, so a '*' in the name is taken by a '*' of the
    // pattern as an ordinary character.
    if (p < pattern.size() && (pattern[p] == name[n] || pattern[p] == U'?')) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = ++p;
      star_n = n;
    } else if (star != std::u32string::npos) {
      p = star;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool hashed_host_matches(std::string_view field, std::string_view name) {
  if (!field.starts_with("|1|")) return false;
  field.remove_prefix(3);
  auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_base64(field.substr(0, bar));
  auto hash = decode_base64(field.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length) ||
      length != 20) {
    return false;
  }
  return CRYPTO_memcmp(digest, hash->data(), 20) == 0;
}

KnownHostsScan scan_known_host_lines(std::string_view text, std::string_view name) {
  KnownHostsScan scan;
  std::uint64_t number = 0;
  for (auto raw : split_lines(text)) {
    ++number;
    auto line = utf8::trim_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto words = split_words(line);
    std::size_t at = 0;
    std::optional<std::string> marker;
    if (words[0].starts_with('@')) marker = std::string(words[at++]);
    if (at >= words.size() || !host_field_matches(words[at], name)) continue;
    // Only plain and revocation lines take part in a lookup; the others may be as they like.
    const bool counts = !marker || *marker == "@revoked";
    const auto damaged = [&](std::optional<std::string> type) {
      if (counts) scan.damaged.push_back(DamagedKnownHostLine{marker, std::move(type), number});
    };
    if (at + 1 >= words.size()) {
      damaged(std::nullopt);
      continue;
    }
    const std::string_view type = words[at + 1];
    const bool known = is_known_key_type(type);
    Result<PublicKeyLine> key = fail(ErrorCode::Io, "no key data");
    if (at + 2 < words.size()) key = parse_public_key_line(fmt::format("{} {}", type, words[at + 2]));
    if (key) {
      key->comment.clear();
      scan.entries.push_back(KnownHostEntry{std::move(marker), std::move(*key), number});
    } else if (known) {
      damaged(std::string(type));
    } else if (!is_type_name(type)) {
      // Not a type name at all: the type word itself was damaged, and it may have been any type.
      damaged(std::nullopt);
    }
    // A well-formed name of a type we do not know: OpenSSH passes such lines over, and no key we
    // are shown can be of that type.
  }
  return scan;
}

std::vector<KnownHostEntry> matching_known_host_entries(std::string_view text, std::string_view name) {
  return scan_known_host_lines(text, name).entries;
}

bool is_known_key_type(std::string_view type) {
  constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
  if (type.ends_with(kCertSuffix)) type.remove_suffix(kCertSuffix.size());
  return std::find(kKnownKeyTypes.begin(), kKnownKeyTypes.end(), type) != kKnownKeyTypes.end();
}

std::string key_type_name(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return std::string(algorithm);
}

bool same_public_key(const PublicKeyLine& a, const PublicKeyLine& b) {
  return key_type_name(a.algorithm) == key_type_name(b.algorithm) && a.blob == b.blob;
}

KnownHostStatus find_known_host_key(const KnownHostsFiles& files, std::string_view host, std::uint16_t port,
                                    const PublicKeyLine& key) {
  const auto name = known_hosts_lookup_name(host, port);
  const auto type = key_type_name(key.algorithm);
  // A damaged line could have held a key of the presented type unless its type word says otherwise.
  const auto could_be_ours = [&](const DamagedKnownHostLine& line) {
    return !line.type || key_type_name(*line.type) == type;
  };
  KnownHostStatus status;
  // The first file, in search order, that leaves the revocation open: it cannot be read, or a
  // damaged "@revoked" line in it could revoke this key.
  std::optional<KnownHostStatus> undecided;
  for_each_file(files, [&](const std::filesystem::path& path) {
    auto text = read_for_lookup(path);
    if (!text) {
      if (!undecided) undecided = {KnownHostStatus::Kind::Unreadable, display(path), 0, text.error().message};
      return false;
    }
    if (!*text) return false;
    auto scan = scan_known_host_lines(**text, name);
    for (const auto& entry : scan.entries) {
      if (entry.marker == "@revoked" && same_public_key(entry.key, key)) {
        status = {KnownHostStatus::Kind::Revoked, display(path), entry.line};
        return true;
      }
    }
    for (const auto& line : scan.damaged) {
      if (!undecided && line.marker && could_be_ours(line)) {
        undecided = {KnownHostStatus::Kind::Damaged, display(path), line.line};
      }
    }
    return false;
  });
  if (status.kind == KnownHostStatus::Kind::Revoked) return status;
  // What could not be read may revoke the key or record another: nothing can be decided.
  if (undecided) return *undecided;

  for_each_file(files, [&](const std::filesystem::path& path) {
    auto text = read_for_lookup(path);
    if (!text || !*text) return false;
    auto scan = scan_known_host_lines(**text, name);
    std::optional<std::uint64_t> first_same_type;
    for (const auto& entry : scan.entries) {
      if (entry.marker) continue;
      if (same_public_key(entry.key, key)) {
        status = {KnownHostStatus::Kind::Known, {}, 0};
        return true;
      }
      if (!first_same_type && key_type_name(entry.key.algorithm) == type) first_same_type = entry.line;
    }
    if (first_same_type) {
      status = {KnownHostStatus::Kind::Changed, display(path), *first_same_type};
      return true;
    }
    // The file does not hold the key, and a line it cannot read might have held another key of its
    // type (which would make it Changed): never take that for a first sighting.
    for (const auto& line : scan.damaged) {
      if (!line.marker && could_be_ours(line)) {
        status = {KnownHostStatus::Kind::Damaged, display(path), line.line};
        return true;
      }
    }
    return false;
  });
  return status;
}

std::string known_host_status_text(const KnownHostStatus& status) {
  switch (status.kind) {
    case KnownHostStatus::Kind::Known: return "known";
    case KnownHostStatus::Kind::Unknown: return "unknown";
    case KnownHostStatus::Kind::Changed:
      return fmt::format("changed (recorded key differs: {}:{})", status.file, status.line);
    case KnownHostStatus::Kind::Revoked: return fmt::format("revoked ({}:{})", status.file, status.line);
    case KnownHostStatus::Kind::Unreadable: return fmt::format("unreadable ({}: {})", status.file, status.reason);
    case KnownHostStatus::Kind::Damaged:
      return fmt::format("damaged ({}:{}: the key cannot be read)", status.file, status.line);
  }
  return "unknown";
}

Result<void> check_known_hosts_sizes(const KnownHostsFiles& files) {
  std::optional<Error> refused;
  for_each_file(files, [&](const std::filesystem::path& path) {
    auto st = file_status(path);
    if (!st || st->kind != FileKind::Regular || st->size <= kKnownHostsBound.max_bytes) return false;
    refused = oversized_file_error(path, st->size, kKnownHostsBound);
    refused->code = ErrorCode::HostKeyMismatch;
    refused->hint = fmt::format(
        "pelk refuses a host key it cannot compare with the records: move {} away (or trim it), then connect "
        "again",
        display(path));
    return true;
  });
  if (refused) return fail(std::move(*refused));
  return {};
}

std::vector<std::string> known_host_key_types(const KnownHostsFiles& files, std::string_view host,
                                              std::uint16_t port) {
  const auto name = known_hosts_lookup_name(host, port);
  std::vector<std::string> types;
  for_each_file(files, [&](const std::filesystem::path& path) {
    auto text = read_for_lookup(path);
    if (!text || !*text) return false;
    for (const auto& entry : matching_known_host_entries(**text, name)) {
      if (entry.marker) continue;
      auto type = key_type_name(entry.key.algorithm);
      bool seen = std::any_of(types.begin(), types.end(), [&](const auto& t) { return key_type_name(t) == type; });
      if (!seen) types.push_back(entry.key.algorithm);
    }
    return false;
  });
  return types;
}

std::string known_host_line(std::string_view host, std::uint16_t port, const PublicKeyLine& key) {
  return fmt::format("{} {}\n", known_hosts_lookup_name(host, port),
                     format_public_key_line(key.algorithm, key.blob, key.comment));
}

Result<void> append_known_host(const KnownHostsFiles& files, std::string_view host, std::uint16_t port,
                               const PublicKeyLine& key) {
  const auto& path = files.own;
  if (auto made = create_parent(path); !made) return made;
  const auto line = known_host_line(host, port, key);

  auto current = read_bounded_file(path, kKnownHostsBound);
  bool separate = current && !current->empty() && current->back() != '\n';

  // Appending never rewrites what is there, so the recorded keys survive any failure here.
  if (auto appended = append_to_file(path, separate ? "\n" + line : line); !appended) return appended;
  (void)restrict_to_owner(path);
  return {};
}

Result<std::uint64_t> remove_known_host_entries(const std::filesystem::path& file, std::string_view host,
                                                std::uint16_t port) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(file, ec)) || ec) return 0;
  auto text = read_file_if_exists(file, kKnownHostsBound);
  if (!text) return fail(naming_file(text.error(), file));
  if (!*text) return 0;
  auto removal = remove_entries(**text, known_hosts_lookup_name(host, port));
  if (auto written = write_file_atomically(file, removal.text); !written) return fail(written.error());
  return removal.changed;
}

Result<std::uint64_t> replace_known_host_entries(const std::filesystem::path& file, std::string_view host,
                                                 std::uint16_t port, const PublicKeyLine& key) {
  if (auto made = create_parent(file); !made) return fail(made.error());
  auto text = read_file_if_exists(file, kKnownHostsBound);
  if (!text) return fail(naming_file(text.error(), file));
  auto removal = remove_entries(text->value_or(""), known_hosts_lookup_name(host, port));
  removal.text += known_host_line(host, port, key);
  if (auto written = write_file_atomically(file, removal.text); !written) return fail(written.error());
  return removal.changed;
}

}  // namespace pelk
