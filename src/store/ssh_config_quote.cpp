#include "store/ssh_config_quote.h"

namespace pelk {

std::string quote_ssh_config_value(std::string_view value) {
  if (value.find_first_of("\t #") != std::string_view::npos) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

}  // namespace pelk
