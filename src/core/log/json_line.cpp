/*
 * Serializes the value first, then appends, keeping text already in `out`.
 */
#include "core/log/json_line.h"

#include "core/json/writer.h"

namespace pelk {

bool append_json_line(std::string& out, const JsonValue& value) {
  out += json_to_compact_text(value);
  out += '\n';
  return true;
}

}  // namespace pelk
