#include "platform/rename_no_replace.h"

#include <windows.h>

namespace pelk {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name exists; written through,
  // so the new name is on the disk when it returns.
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace pelk
