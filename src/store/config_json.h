// The configuration as a JSON object (the `config` command's JSON output, the daemon's start-up): all 35
// settings in file order, nothing left out. Write it with result_codec.h: result_to_value(config).
#pragma once

#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/result_codec.h"
#include "store/config.h"

namespace pelk {

const JsonRecordSchema<Config>& json_schema_of(std::type_identity<Config>);

}  // namespace pelk
