// An updater for tests on the throwaway channel of support/update_channel.h, trusting only the test's
// key, with small blocks so that a download of a few megabytes runs as many ranged blocks.
#pragma once

#include <filesystem>
#include <memory>

#include "support/update_channel.h"
#include "update/updater.h"

namespace pelk::update::test {

using pelk::test::ChannelServer;
using pelk::test::KeyPair;
using pelk::test::make_key_pair;
using pelk::test::read_bytes;
using pelk::test::ReleaseSpec;
using pelk::test::sign_payload;

inline TrustedKey trusted(const KeyPair& key) { return TrustedKey{key.kid, key.public_key}; }

std::shared_ptr<Updater> test_updater(const ChannelServer& server, const KeyPair& key,
                                      const std::filesystem::path& install_dir);

}  // namespace pelk::update::test
