// The update manifest as the channel serves it. The envelope is read from the raw input; to reach
// the payload checks behind the signature, the target also signs the input's payload with a key
// of its own that the context trusts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

#include "core/time.h"
#include "fuzz_input.h"
#include "update/manifest.h"
#include "update/release_codec.h"

namespace {

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  Signer() {
    if (sodium_init() < 0) __builtin_trap();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::string sign(std::string_view payload) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  const std::string_view text = input.rest();
  const Signer& s = signer();
  pelk::update::ManifestContext ctx;
  ctx.keys.push_back({"k1", std::string(reinterpret_cast<const char*>(s.public_key.data()), s.public_key.size())});
  ctx.channel = "stable";
  ctx.platform = "linux-x86_64";
  ctx.base_url = "https://updates.example.com/pelk/stable/";
  ctx.now = *pelk::parse_rfc3339("2026-06-01T00:00:00Z");
  ctx.allow_loopback_http = road & 2;
  std::string body;
  if (road & 1) {
    body = fmt::format(R"({{"signed":"{}","signatures":[{{"kid":"k1","sig":"{}"}}]}})",
                       pelk::update::encode_base64url(text), pelk::update::encode_base64url(s.sign(text)));
  } else {
    body = std::string(text);
  }
  auto manifest = pelk::update::parse_manifest(body, ctx);
  if (!manifest) {
    (void)manifest.error().message();
    (void)manifest.error().code();
  }
  return 0;
}
