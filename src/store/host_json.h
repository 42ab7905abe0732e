// A saved host as JSON (the host commands' --json output, the MCP host listing): 25 keys in file order,
// unset options and empty lists left out. Write it with result_codec.h: result_json_text(host),
// result_to_value(host), result_list_to_value(hosts).
#pragma once

#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/result_codec.h"
#include "store/host.h"

namespace pelk {

const JsonRecordSchema<Host>& json_schema_of(std::type_identity<Host>);

}  // namespace pelk
