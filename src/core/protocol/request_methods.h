// Lookups in the local channel's method list (core/protocol/request.h): names, variant names and
// parameter shapes, in the fixed index order the engine dispatches on and the unknown-method error lists.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/request.h"

namespace pelk {

const std::array<RequestMethod, kRequestMethodCount>& request_methods();
// The names in index order.
std::span<const std::string_view> request_method_names();
// Exact, case-sensitive lookup.
std::optional<std::size_t> request_method_index(std::string_view name);
// "unknown variant `{}`, expected one of `ping`, ..., `forward_stop`".
std::string unknown_request_method(std::string_view name);

}  // namespace pelk
