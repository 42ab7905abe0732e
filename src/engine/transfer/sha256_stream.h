// SHA-256 over bytes that arrive in pieces, through OpenSSL (which uses the CPU's SHA
// instructions where there are any): the digests of copied files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelk::transfer {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The lower-case hex digest of everything given so far; the stream starts over after it.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelk::transfer
