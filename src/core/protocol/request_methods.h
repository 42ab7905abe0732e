// The method table of the local channel's request: names, variant names and parameter shapes, in the
// fixed index order the engine dispatches on and the unknown-method error lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/request.h"

namespace pelk {

enum class MethodParams : std::uint8_t {
  None,           // a unit method: params absent or null
  Record,         // one named record (ExecParams, OpenParams, JobStartParams), object or array form
  StructVariant,  // the variant's own fields, object form only ("struct variant Request::HostTest")
};

struct RequestMethod {
  std::string_view name;     // "host_test"
  std::string_view variant;  // "HostTest"
  MethodParams params;
};

const std::array<RequestMethod, kRequestMethodCount>& request_methods();
// The 45 names in index order.
std::span<const std::string_view> request_method_names();
// Exact, case-sensitive lookup.
std::optional<std::size_t> request_method_index(std::string_view name);
// "unknown variant `{}`, expected one of `ping`, ..., `forward_stop`".
std::string unknown_request_method(std::string_view name);

}  // namespace pelk
