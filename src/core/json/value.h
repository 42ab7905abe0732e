// The JSON value type with its full definition, for files that build or walk values.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json/value_fwd.h"
