#include "core/log/json_line.h"

#include "core/json/value.h"

namespace pelk {

bool append_json_line(std::string& out, const JsonValue& value) {
  try {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return false;
  }
  out += '\n';
  return true;
}

}  // namespace pelk
