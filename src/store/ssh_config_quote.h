// Values in an OpenSSH client configuration we write (host export), so that each reads back as
// the one value it was, both in OpenSSH's client and in our own reader.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// The value as one word: between double quotes when it holds white space, '#', a quote character,
// or begins with '=' (OpenSSH would skip that as a separator); a double quote and a backslash that
// would start an escape (before '\', '"', '\'' or at the end) get a backslash before them. An
// empty value stays empty.
std::string quote_ssh_config_value(std::string_view value);

// Whether a value fits on one configuration line at all: no line break or other control
// character but the tab, which no quoting can carry.
bool fits_ssh_config_line(std::string_view value);

// Whether OpenSSH reads a command value (ProxyCommand, kept as written) without refusing the whole
// file: its quotes, by OpenSSH's rules, close on the line.
bool openssh_quotes_close(std::string_view command);

}  // namespace pelk
