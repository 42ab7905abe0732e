/*
 * Builds signed release manifests and serves them from a child Python process over a temporary
 * folder. A release passes through payload_text, which describes its files, then sign_payload,
 * which wraps that text in a signed envelope, and publish puts the result beside the copied files.
 * Parent and server share only that folder: the manifest, the .dat files and the rules go in, and
 * the request log comes back. File names and manifest digests come from one cached SHA-256, so
 * they agree as long as the source files stay unchanged.
 */
#include "support/update_channel.h"
#include "build_paths.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include <cstring>
#include <sodium.h>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace pelk::test {
namespace {

std::string encode_base64url(const std::string& bytes) {
  // The length counts the terminating NUL, which the resize below drops: a 32-byte key needs a
  // buffer of 44 and leaves 43 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : out) {
    // High half first, so the byte 0xa7 becomes "a7".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// A file's SHA-256, read once per version of the file: the released program is large, and tests
// publish it and look for its served copy more than once.
const std::string& file_sha256_hex(const std::filesystem::path& path) {
  struct Seen {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    std::string digest;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen> seen;
  std::lock_guard lock(mutex);
  const auto size = std::filesystem::file_size(path);
  const auto written = std::filesystem::last_write_time(path);
  // Keyed by absolute path, so a relative and an absolute spelling share one entry. A new entry
  // has an empty digest and so is always computed; later a changed size or write time triggers a
  // new read.
  Seen& entry = seen[std::filesystem::absolute(path).string()];
  if (entry.digest.empty() || entry.size != size || entry.written != written) {
    entry = Seen{size, written, sha256_hex(read_bytes(path))};
  }
  return entry.digest;
}

}  // namespace


std::string KeyPair::env_text() const { return kid + ":" + encode_base64url(public_key); }

KeyPair make_key_pair() {
  KeyPair k;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  k.public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
  k.secret_key.assign(reinterpret_cast<char*>(sk), sizeof sk);
  return k;
}

std::string read_bytes(const std::filesystem::path& path) {
  // Opened at the end so that tellg gives the size for the buffer.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Cuts the buffer to what was really read, in case the file shrank after its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Takes the first 32 of the 64 hex digits, the same cut that names the .dat files.
std::string md5_hex(const std::string& bytes) { return sha256_hex(bytes).substr(0, 32); }

std::string payload_text(const ReleaseSpec& spec) {
  JsonValue v = JsonValue::object();
  v["schema"] = 1;
  v["product"] = "pelk";
  v["channel"] = spec.channel;
  v["target"] = std::string(kUpdatePlatform);
  v["epoch"] = spec.epoch;
  v["version"] = spec.version;
  v["display"] = spec.display;
  v["issued"] = spec.issued;
  v["expires"] = spec.expires;
  v["rollout"] = spec.rollout;
  v["paused"] = spec.paused;
  JsonValue files = JsonValue::array();
  for (const auto& [name, path] : spec.files) {
    const std::string& digest = file_sha256_hex(path);
    JsonValue f = JsonValue::object();
    f["name"] = name;
    f["sha256"] = digest;
    f["md5"] = digest.substr(0, 32);  // as md5_hex
    f["size"] = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    files.push_back(std::move(f));
  }
  v["files"] = std::move(files);
  JsonValue notes = JsonValue::object();
  notes["en"] = JsonValue::array({"a test release"});
  v["notes"] = std::move(notes);
  return json_to_compact_text(v);
}

std::string sign_payload(const KeyPair& key, const std::string& payload) {
  unsigned char sig[crypto_sign_BYTES];
  // The signature covers the raw payload bytes, not their base64url form, so a verifier must
  // decode "signed" first and check those exact bytes without writing the JSON anew.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char*>(key.secret_key.data()));
  JsonValue env = JsonValue::object();
  env["signed"] = encode_base64url(payload);
  JsonValue s = JsonValue::object();
  s["kid"] = key.kid;
  s["sig"] = encode_base64url(std::string(reinterpret_cast<char*>(sig), sizeof sig));
  env["signatures"] = JsonValue::array({s});
  return json_to_compact_text(env);
}

// Returns only once the server has printed its port as the first line of its standard output, so
// endpoint() is usable straight after construction.
ChannelServer::ChannelServer() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string script = std::string(PELK_SOURCE_DIR) + "/tests/support/update_channel_server.py";
  std::string root = root_.path().string();
  // The system's python3 (scripts/setup installs it) starts at once; a version manager's shim on
  // PATH may take seconds to pick an interpreter.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp(python, "python3", script.c_str(), root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a child that exits before printing gives end of file here
  // instead of a hang; the empty line then becomes port 0 and the throw below.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) throw std::runtime_error("the test channel server did not start");
}

ChannelServer::~ChannelServer() {
  // Waiting here means the server is gone before the members are destroyed, and with them the
  // folder it serves from.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChannelServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path ChannelServer::channel_dir(const std::string& channel) const {
  return root_.path() / "updates" / channel / std::string(kUpdatePlatform);
}

std::filesystem::path ChannelServer::served_file(const std::filesystem::path& source) const {
  // The name comes from the source's present content, so the source must be unchanged since
  // publishing. It looks in the default channel only.
  return channel_dir() / (file_sha256_hex(source).substr(0, 32) + ".dat");
}

void ChannelServer::write_manifest(const std::string& body, const std::string& channel) {
  std::filesystem::create_directories(channel_dir(channel));
  std::ofstream(channel_dir(channel) / "manifest.json", std::ios::binary) << body;
}

void ChannelServer::publish(const KeyPair& key, const ReleaseSpec& spec) {
  // The files go in before the manifest, so a client that reads the new manifest finds each .dat
  // it names already there. Two files with equal content share one .dat, which overwrite_existing
  // allows.
  std::filesystem::create_directories(channel_dir(spec.channel));
  for (const auto& [name, path] : spec.files) {
    std::filesystem::copy_file(path, channel_dir(spec.channel) / (file_sha256_hex(path).substr(0, 32) + ".dat"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  write_manifest(sign_payload(key, payload_text(spec)), spec.channel);
}

// Replaces the whole rule set; nothing from an earlier call is merged in.
void ChannelServer::set_rules(const std::string& json) { std::ofstream(root_.path() / "rules.json") << json; }

// One string per log line, oldest first if the server appends; empty while there is no log.
std::vector<std::string> ChannelServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(root_.path() / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace pelk::test
