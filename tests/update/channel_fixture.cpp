/*
 * Creates an updater bound to the given test server and key, then overrides its running release,
 * post-install flag and tuning.
 */
#include "update/channel_fixture.h"

namespace pelk::update::test {

std::shared_ptr<Updater> test_updater(const ChannelServer& server, const KeyPair& key, const std::filesystem::path& install_dir) {
  ChannelSettings settings{.endpoint = server.endpoint(), .keys = {trusted(key)}, .allow_loopback_http = true};
  auto [u, error] = create_updater(install_dir, "stable", "cli", settings);
  if (!u) throw std::runtime_error(error);
  // Older than ReleaseSpec's default version 20990101.000000 at the same epoch 0.
  u->running = RunningRelease{"0.4.6", "20260101.000000", 0};
  u->post_install = false;
  u->tuning.block_size = 1024 * 1024;
  u->tuning.parallel_min_size = 512 * 1024;
  u->tuning.download_workers = 3;
  u->tuning.block_max_failures = 2;
  u->tuning.checkpoint_interval = std::chrono::milliseconds(50);
  return u;
}

}  // namespace pelk::update::test
