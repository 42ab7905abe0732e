#include "cli/background_update.h"

#include "platform/detached_process.h"
#include "platform/path_text.h"
#include "update/manifest.h"
#include "update/update_folder.h"

namespace pelk::cli {

void spawn_background_update(const std::filesystem::path& data_dir, const pelk::Config* config) {
  if (!config || !config->auto_update) return;
  auto install_dir = update::locate_install_dir();
  if (!install_dir) return;
  if (!update::claim_background_update_slot(*install_dir)) return;
  DetachedCommand command;
  command.program = *install_dir / std::string(update::kMainProgram);
  command.args = {"--home", path_utf8(data_dir), "update", "background"};
  // A run that cannot start is tried again after the next claim; the command goes on either way.
  (void)spawn_detached(command);
}

}  // namespace pelk::cli
