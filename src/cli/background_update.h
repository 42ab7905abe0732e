// The detached update run an ordinary command may start: at most one an hour per program folder,
// none while the last update run is less than a day old, none when automatic updates are off. It
// never delays or fails the command: it only starts `pelk update background` and goes on.
#pragma once

#include <filesystem>

#include "store/config.h"

namespace pelk::cli {

// `config` is none when config.toml did not load.
void spawn_background_update(const std::filesystem::path& data_dir, const pelk::Config* config);

}  // namespace pelk::cli
