// Quoting of one value in an OpenSSH client configuration line we write (host export), so a
// value with blanks or a comment sign reads back as one value.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// The value between double quotes when it holds a tab, a space or '#'; else unchanged.
// Nothing inside is escaped.
std::string quote_ssh_config_value(std::string_view value);

}  // namespace pelk
