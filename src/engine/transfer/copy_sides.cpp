#include "engine/transfer/copy_sides.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/async/fan_out.h"
#include "core/runtime.h"
#include "engine/credentials.h"
#include "engine/exec/host_error.h"
#include "engine/named_host.h"

namespace pelk::transfer {
namespace {

// Every host the request names, once each, in endpoint order: the sources', then the destination's.
std::vector<std::string> request_hosts(const req::Copy& request) {
  std::vector<std::string> aliases;
  const auto add = [&](const std::optional<std::string>& host) {
    if (host && std::find(aliases.begin(), aliases.end(), *host) == aliases.end()) aliases.push_back(*host);
  };
  for (const auto& src : request.srcs) add(src.host);
  add(request.dst.host);
  return aliases;
}

}  // namespace

asio::awaitable<Result<CopySides>> CopySides::open(std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<const SecretStore> secrets,
                                                   const req::Copy& request, std::shared_ptr<SecretMask> mask,
                                                   sftp::RequestWatch watch) {
  const std::vector<std::string> aliases = request_hosts(request);
  CopySides sides;
  // Connections one after another, in endpoint order; then SFTP on every host at once.
  std::vector<PooledConnectionPtr> connections;
  for (const auto& alias : aliases) {
    auto connecting = connect_named_host(engine, alias);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail(prefix_error_with_host(alias, connected.error()));
    // Hosts whose login user is not root work through sudo with the stored password.
    if (request.sudo && connected->first.user != "root") {
      auto lookup = run_blocking([secrets, host = connected->first] { return resolve_sudo_password(*secrets, host, true); });
      auto decided = co_await std::move(lookup);
      if (!decided) co_return fail(decided.error());
      if (decided->password) mask->add(*decided->password);
      sides.sudo_[alias] = std::move(*decided);
    }
    connections.push_back(connected->second);
  }
  using Opened = Result<std::unique_ptr<RemoteSide>>;
  auto opening = async::bounded_fan_out<Opened>(aliases.size(), aliases.size(), [&](std::size_t i) {
    return open_remote_side(aliases[i], connections[i], request.dst.host && *request.dst.host == aliases[i], watch);
  });
  std::vector<Opened> opened = co_await std::move(opening);
  std::optional<Error> failure;
  // SFTP's own failure says what it is; only a server gone silent is tagged with its host, as
  // every stall of a copy names where it stalled.
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (!opened[i]) {
      if (failure) continue;
      failure = std::move(opened[i].error());
      if (failure->code == ErrorCode::Timeout) failure = prefix_error_with_host(aliases[i], std::move(*failure));
      continue;
    }
    (*opened[i])->sudo = request.sudo;
    sides.sides_[aliases[i]] = std::move(*opened[i]);
  }
  // Root's steps on a sudo host take absolute paths below the login folder: known before the plan,
  // so a host that cannot say it fails the copy before anything is listed.
  for (const auto& [alias, sudo] : sides.sudo_) {
    if (failure) break;
    RemoteSide& side = *sides.sides_.at(alias);
    auto resolving = side.sftp->realpath(".");
    auto home = co_await std::move(resolving);
    if (!home) {
      failure = error_new(ErrorCode::Remote, fmt::format("resolve home dir on {}: {}", alias, home.error().message));
      break;
    }
    side.home = std::move(*home);
  }
  if (failure) {
    auto closing = sides.close();
    co_await std::move(closing);
    co_return fail(std::move(*failure));
  }
  co_return std::move(sides);
}

std::map<std::string, RemoteSide*> CopySides::by_alias() const {
  std::map<std::string, RemoteSide*> out;
  for (const auto& [alias, side] : sides_) out[alias] = side.get();
  return out;
}

std::vector<std::pair<RemoteSide*, SudoArg>> CopySides::with_sudo() const {
  std::vector<std::pair<RemoteSide*, SudoArg>> out;
  for (const auto& [alias, side] : sides_) {
    const auto sudo = sudo_.find(alias);
    out.emplace_back(side.get(), sudo == sudo_.end() ? SudoArg{} : sudo->second);
  }
  return out;
}

asio::awaitable<void> CopySides::close() {
  if (closed_) co_return;
  closed_ = true;
  for (auto& [alias, side] : sides_) {
    auto closing = side->sftp->close();
    co_await std::move(closing);
    if (side->rename_channel) {
      auto closing_renamer = side->rename_channel->close();
      co_await std::move(closing_renamer);
    }
  }
}

}  // namespace pelk::transfer
