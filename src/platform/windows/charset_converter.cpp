// The Windows tables (MultiByteToWideChar by code page) come with the Windows step; until then
// no table is there, and callers read such output as UTF-8, as for any table a system lacks.
#include "platform/charset_converter.h"

namespace pelk {

std::unique_ptr<CharsetConverter> CharsetConverter::open(const char*, const char*) { return nullptr; }

}  // namespace pelk
