// The portable file status from a stat record, shared by the calls that examine a name and an
// open file.
#pragma once

#include <sys/stat.h>

#include "platform/file_status.h"

namespace pelk {

FileStatus status_from_stat(const struct stat& st);

}  // namespace pelk
