// The status view of `pelk update`: the running build, the channel, the program folder, whether
// automatic updates are on and why not, the release last installed and the last recorded progress.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/state.h"
#include "update/status_file.h"

namespace pelk::cli {

struct UpdateStatusView {
  std::string display;
  std::optional<std::string> stamp;
  std::string channel;
  std::string install_dir;
  std::optional<std::string> off_code;
  std::optional<std::string> off;
  std::optional<std::string> off_hint;
  std::optional<update::UpdateStatus> status;
  std::optional<update::Installed> installed;
  bool restart_needed = false;
};

UpdateStatusView build_update_status_view(const std::filesystem::path& install_dir, const std::string& channel,
                                          bool auto_update);
std::string update_status_view_json(const UpdateStatusView& view);
std::string update_status_view_text(const UpdateStatusView& view);

// A newer release the channel offers and how it will get here, without a line end.
std::string release_available_text(const std::string& display, const std::string& version, bool auto_update);

}  // namespace pelk::cli
