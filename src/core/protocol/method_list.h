// What a row of the request's method list is made of, so that one row names a method's params record
// together with its wire facts, and the request's variant is made from the same rows
// (core/protocol/request.h holds the list).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace pelk {

// How a method's params travel.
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

// One row: the record the method's params are read into, and its wire facts.
template <class Params>
struct TypedMethod {
  RequestMethod method;
};

template <class Params>
constexpr TypedMethod<Params> method_of(std::string_view name, std::string_view variant, MethodParams params) {
  return {{name, variant, params}};
}

// The rows in method-index order: their wire facts, and the variant of their params records.
template <class... Params>
struct MethodList {
  using Body = std::variant<Params...>;
  std::array<RequestMethod, sizeof...(Params)> methods;

  // The index of the row whose record is P. Each record is one method's, so that the variant's
  // alternative alone says which method a request is.
  template <class P>
  static constexpr std::size_t index_of() {
    static_assert((0 + ... + int(std::is_same_v<P, Params>)) == 1, "a params record belongs to exactly one method");
    constexpr std::array<bool, sizeof...(Params)> same{std::is_same_v<P, Params>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }
};

template <class... Params>
constexpr MethodList<Params...> method_list(TypedMethod<Params>... rows) {
  return {{rows.method...}};
}

}  // namespace pelk
