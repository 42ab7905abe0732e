/*
 * Answers lookups by name and by index from the compile-time method list, out of one array of
 * names in the same order.
 */
#include "core/protocol/request_methods.h"

#include "core/json/read.h"

namespace pelk {

namespace {

constexpr const auto& kMethods = kRequestMethodList.methods;

// Names are copied out so that lookup and the unknown-name message can take them as one span.
constexpr auto kNames = [] {
  std::array<std::string_view, kRequestMethodCount> names{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

}  // namespace

const std::array<RequestMethod, kRequestMethodCount>& request_methods() { return kMethods; }

std::span<const std::string_view> request_method_names() { return kNames; }

std::optional<std::size_t> request_method_index(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string unknown_request_method(std::string_view name) { return json_unknown_variant(name, kNames); }

// Relies on the variant's alternatives standing in method order.
std::string_view Request::method_name() const { return kNames[body.index()]; }

}  // namespace pelk
