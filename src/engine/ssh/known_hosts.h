// OpenSSH known_hosts files: which files a connection searches, how their lines match a host
// (plain and negated patterns, hashed names, [host]:port), how a presented key stands against
// them, and the only two writes: appending a first-seen key to our own file and replacing a
// host's entries there when the user confirmed a new key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/ssh/public_key_line.h"

namespace pelk {

struct KnownHostsFiles {
  std::filesystem::path own;  // ours, in the data folder: searched first, the only one written
  std::vector<std::filesystem::path> extra;  // the host's files, then ~/.ssh/known_hosts
};

// `host_files` are taken in order, duplicates kept; a leading "~/" means the home folder.
// ~/.ssh/known_hosts is added last when `use_system` is on, a home folder is known and the
// same path is not listed already.
KnownHostsFiles known_hosts_path(const std::filesystem::path& own, std::span<const std::string> host_files,
                                 bool use_system);

// The name a host has in known_hosts: "host" on port 22, else "[host]:port".
std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port);

struct KnownHostEntry {
  std::optional<std::string> marker;  // "@revoked", "@cert-authority", ... as written
  PublicKeyLine key;                  // the comment is not kept
  std::uint64_t line = 0;             // 1-based; blank and comment lines count
};

// A line whose host field matches but whose key cannot be read (bytes lost or changed in the key
// text, the key missing): it may have held the host's key, so a lookup it could decide refuses.
struct DamagedKnownHostLine {
  std::optional<std::string> marker;
  // The key type word when it names a type this program knows; none when it is missing or is not
  // a type name at all (then the line could have been of any type).
  std::optional<std::string> type;
  std::uint64_t line = 0;

  bool operator==(const DamagedKnownHostLine&) const = default;
};

struct KnownHostsScan {
  std::vector<KnownHostEntry> entries;
  std::vector<DamagedKnownHostLine> damaged;  // plain and "@revoked" lines only
};

// The lines of one file's text whose host field matches `name`: the readable entries, and the
// damaged lines a lookup must not pass over. A line of a key type this program does not know is
// neither (OpenSSH ignores such lines too); other markers than "@revoked" are never damaged.
KnownHostsScan scan_known_host_lines(std::string_view text, std::string_view name);

// The entries of one file's text whose host field matches `name`. Malformed lines are skipped.
std::vector<KnownHostEntry> matching_known_host_entries(std::string_view text, std::string_view name);

// Whether `type` names a key type this program knows (libssh's, and the names of the table above).
bool is_known_key_type(std::string_view type);

// OpenSSH host pattern: '*' any run, '?' one character, compared ignoring Unicode case.
bool host_pattern_matches(std::string_view pattern, std::string_view name);
// "|1|salt|hash": the hash is HMAC-SHA1 of the name's bytes (case kept) keyed with the salt.
bool hashed_host_matches(std::string_view field, std::string_view name);

// The name that decides whether two keys are of one kind: RSA keys count as "ssh-rsa" whatever
// signature hash the algorithm name carries.
std::string key_type_name(std::string_view algorithm);
bool same_public_key(const PublicKeyLine& a, const PublicKeyLine& b);

struct KnownHostStatus {
  enum class Kind { Known, Unknown, Changed, Revoked, Unreadable, Damaged };
  Kind kind = Kind::Unknown;
  // Changed, Revoked, Damaged: the file holding the deciding line; Unreadable: the unread file.
  std::string file;
  std::uint64_t line = 0;  // and that line's number
  std::string reason;      // Unreadable: why the file could not be read

  bool operator==(const KnownHostStatus&) const = default;
};

// An "@revoked" entry holding the key, in any file, comes first; then the first file with a
// plain entry of the key's type decides (Known when one of them is the key, else Changed at
// the first). Missing files count as empty; a line for another host that does not parse (whatever
// its bytes) is skipped. Checking fails closed rather than trusting a key it could not compare:
// unless a readable line revokes the key, a file that exists but cannot be read gives Unreadable,
// and so does a damaged "@revoked" line for the host that could hold the key (Damaged, first in
// file order); a damaged plain line that could be of the key's type gives Damaged for its file
// when that file neither holds the key nor another key of its type.
KnownHostStatus find_known_host_key(const KnownHostsFiles& files, std::string_view host, std::uint16_t port,
                                    const PublicKeyLine& key);

// "known", "unknown", "changed (recorded key differs: {file}:{line})", "revoked ({file}:{line})",
// "unreadable ({file}: {reason})", "damaged ({file}:{line}: the key cannot be read)".
std::string known_host_status_text(const KnownHostStatus& status);

// Refuses, before any handshake, a known_hosts file of `files` larger than a known_hosts file may
// be: a check could not read it whole. HOST_KEY_MISMATCH, like a file that cannot be read,
// naming the file and its size.
Result<void> check_known_hosts_sizes(const KnownHostsFiles& files);

// The distinct key types on record for the host (plain entries only), in order of first
// appearance; RSA counts once.
std::vector<std::string> known_host_key_types(const KnownHostsFiles& files, std::string_view host,
                                              std::uint16_t port);

// "{lookup name} {type} {base64}\n": what an append writes (the name in clear, no marker).
std::string known_host_line(std::string_view host, std::uint16_t port, const PublicKeyLine& key);

// Adds the key for the host at the end of `files.own` (folder created, file owner-only). A file
// whose last line lacks its line end gets one first. Fails with IO "create {folder}: {}" or
// "write {file}: {}"; the existing lines are never rewritten.
Result<void> append_known_host(const KnownHostsFiles& files, std::string_view host, std::uint16_t port,
                               const PublicKeyLine& key);

// Removes the host's entries from `file`: hashed names that match, and plain patterns equal to
// the lookup name ignoring ASCII case (other patterns on the line stay). Marker and comment
// lines stay. Returns the number of lines dropped or rewritten; a missing file gives 0 and is
// not created. The file is replaced whole (temporary sibling, rename), never truncated in place.
Result<std::uint64_t> remove_known_host_entries(const std::filesystem::path& file, std::string_view host,
                                                std::uint16_t port);

// Host trust's write: the removal above and the new key's line, as one replacement of the file,
// so a failure leaves the old entries in place. Creates the file (and its folder) when missing.
Result<std::uint64_t> replace_known_host_entries(const std::filesystem::path& file, std::string_view host,
                                                 std::uint16_t port, const PublicKeyLine& key);

}  // namespace pelk
