// The hosts of one copy request, each connected and with its side open (copy_side.h): opened
// together, connections one after another in the request's endpoint order and then SFTP on all of
// them at once, and closed together.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/request.h"
#include "core/text/secret_mask.h"
#include "engine/files/file_op.h"
#include "engine/transfer/copy_side.h"

namespace pelk {
struct Engine;
}

namespace pelk::transfer {

class CopySides {
 public:
  // Connects every host the request names and opens its side (the destination's with its rename
  // channel), each held to `watch`. With --sudo a host whose login user is not root works through
  // sudo with its stored password, which joins `mask`, and has its home folder resolved. A failure
  // to connect, or an SFTP server that never answers, is tagged "[alias] " (unless it names the
  // host); SFTP's other failures and the sudo password's pass unchanged. The sides opened by then
  // are closed first.
  static asio::awaitable<Result<CopySides>> open(std::shared_ptr<Engine> engine,
                                                 std::shared_ptr<const SecretStore> secrets,
                                                 const req::Copy& request, std::shared_ptr<SecretMask> mask,
                                                 sftp::RequestWatch watch);

  CopySides(CopySides&&) noexcept = default;
  CopySides& operator=(CopySides&&) noexcept = default;
  CopySides(const CopySides&) = delete;
  CopySides& operator=(const CopySides&) = delete;
  ~CopySides() = default;

  // Every host's side by alias, as CopyJob::sides takes them.
  std::map<std::string, RemoteSide*> by_alias() const;
  // The hosts that work through sudo, by alias (a root login is not among them).
  const std::map<std::string, SudoArg>& sudo_hosts() const { return sudo_; }
  // Every side with how root's steps reach it: its sudo, or none for the login user.
  std::vector<std::pair<RemoteSide*, SudoArg>> with_sudo() const;

  // Closes every side's SFTP sessions. The request awaits it on every way out once the sides are
  // open; sides dropped without it (a request torn down in a wait) only lose their channels at once.
  asio::awaitable<void> close();

 private:
  CopySides() = default;

  std::map<std::string, std::unique_ptr<RemoteSide>> sides_;
  std::map<std::string, SudoArg> sudo_;
  bool closed_ = false;
};

}  // namespace pelk::transfer
