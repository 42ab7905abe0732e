// The JSON value type of the whole program, declared without pulling in the library.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pelk {

// Objects keep their insertion order, so a value prints its keys in the order they were added.
using JsonValue = nlohmann::ordered_json;

}  // namespace pelk
