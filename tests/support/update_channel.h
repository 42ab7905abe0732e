// A throwaway update channel for tests: an Ed25519 key pair made per test, manifests signed with it,
// and a local HTTP server (update_channel_server.py beside this file) on 127.0.0.1 at a random port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program_end_guard.h"
#include "support/temp_dir.h"

namespace pelk::test {
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
}

namespace pelk::test {

struct KeyPair {
  std::string kid = "t0001x";
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
  std::string env_text() const;  // "kid:base64url"
};
KeyPair make_key_pair();

struct ReleaseSpec {
  std::uint32_t epoch = 0;
  std::string version = "20990101.000000";
  std::string display = "9.9.9";
  std::string channel = "stable";
  std::string issued = "2026-01-01T00:00:00Z";
  std::string expires = "2099-01-01T00:00:00Z";
  unsigned rollout = 100;
  bool paused = false;
  // name, file served for it (copied into the channel folder as {md5}.dat)
  std::vector<std::pair<std::string, std::filesystem::path>> files;
};

// The payload's JSON text, with each file's digests and size.
std::string payload_text(const ReleaseSpec& spec);
std::string sign_payload(const KeyPair& key, const std::string& payload);
// Stands in for the MD5 a manifest names: only its shape is checked, and it names the served file.
std::string md5_hex(const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

class ChannelServer {
 public:
  ChannelServer();
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  std::filesystem::path channel_dir(const std::string& channel = "stable") const;
  // Publishes the release: copies each file as {md5}.dat and writes the signed manifest.
  void publish(const KeyPair& key, const ReleaseSpec& spec);
  void write_manifest(const std::string& body, const std::string& channel = "stable");
  // The file a release file is served from (to tamper with it after publishing).
  std::filesystem::path served_file(const std::filesystem::path& source) const;
  void set_rules(const std::string& json);
  std::vector<std::string> requests() const;

 private:
  pelk::test::TempDir root_{"pelk-channel"};
  // The server names its folder as an argument.
  pelk::test::ProgramEndGuard end_guard_{pelk::test::ProgramEndGuard::Mark::Argument, root_.path().string()};
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pelk::update::test
