#include "engine/daemon/launch.h"

#include <fmt/format.h>

#include "platform/detached_process.h"
#include "platform/path_text.h"

namespace pelk {

void remove_staged_daemon_copies(const DataDir& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.run_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (path_utf8(it->path().filename()).starts_with("pelk-daemon-")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

Result<void> launch_daemon(const DataDir& dir, const std::filesystem::path& program) {
  remove_staged_daemon_copies(dir);
  DetachedCommand command;
  command.program = program;
  command.args = {"--home", path_utf8(dir.root), "daemon", "run"};
  if (program.has_parent_path()) command.env.emplace_back("PELK_INSTALL_DIR", path_utf8(program.parent_path()));
  if (auto started = spawn_detached(command); !started) {
    return fail(ErrorCode::Daemon, fmt::format("cannot start daemon: {}", started.error().message));
  }
  return {};
}

}  // namespace pelk
