// Reading a request's params on each road the daemon and the MCP server take.
#pragma once

#include <string>
#include <string_view>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/request_json.h"

namespace pelk::test {

enum class Road { TextMethodFirst, TextParamsFirst, TreeMethodFirst, TreeParamsFirst };
inline constexpr Road kAllRoads[] = {Road::TextMethodFirst, Road::TextParamsFirst, Road::TreeMethodFirst,
                                     Road::TreeParamsFirst};

inline const char* road_name(Road road) {
  switch (road) {
    case Road::TextMethodFirst: return "text, method first";
    case Road::TextParamsFirst: return "text, params first";
    case Road::TreeMethodFirst: return "tree, method first";
    case Road::TreeParamsFirst: return "tree, params first";
  }
  return "";
}

// The request line text with `params` (JSON text, or none when empty) on the chosen side of the method.
inline std::string request_text(std::string_view method, std::string_view params, bool params_first) {
  std::string m = "\"method\":\"" + std::string(method) + "\"";
  if (params.empty()) return "{" + m + "}";
  std::string p = "\"params\":" + std::string(params);
  return params_first ? "{" + p + "," + m + "}" : "{" + m + "," + p + "}";
}

inline Decoded<Request> decode_on(Road road, std::string_view method, std::string_view params) {
  bool params_first = road == Road::TextParamsFirst || road == Road::TreeParamsFirst;
  std::string text = request_text(method, params, params_first);
  if (road == Road::TextMethodFirst || road == Road::TextParamsFirst) return request_from_json_text(text);
  auto tree = parse_json_value(text);
  if (!tree) return decode_fail(tree.error());
  return deserialize_request_from_value(std::move(*tree));
}

// The encoded request on success, else the error message (without position).
inline std::string outcome_on(Road road, std::string_view method, std::string_view params) {
  auto r = decode_on(road, method, params);
  if (!r) return "error: " + r.error().message;
  return request_to_json_text(*r);
}

}  // namespace pelk::test
