/*
 * Turns a request into its compact JSON object and back. Reading has two roads, from text and from
 * a value tree, and both go through one frame reader, which resolves the method name to an index
 * and passes the params to the reader that a compile-time table holds for that index. Params that
 * arrive before the method wait in a small holder, one kind for each road, and are read once the
 * index is known. The method list, the alternatives of RequestBody and the reader table share one
 * index order, so a method's position must be the same in the first two.
 */
#include "core/protocol/request_json.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/json/schema.h"
#include "core/protocol/request_methods.h"
#include "core/protocol/request_schemas.h"

namespace pelk {

namespace {

// Ends the frame's own type and length errors, so the object and array forms are refused in the
// same words.
constexpr std::string_view kRequestExpected = "adjacently tagged enum Request";

// The params of method I read from `source`, into the request's alternative I.
template <std::size_t I>
Decoded<Request> read_params_at(JsonSource& source) {
  using T = std::variant_alternative_t<I, RequestBody>;
  if constexpr (std::is_same_v<T, req::Shutdown>) {
    // A plain shutdown is the unit variant, as every build knows it; a forced one has an object of
    // params. Anything else is refused as the unit variant's reader refuses it.
    auto kind = source.peek();
    // A peek leaves the value unread, so a kind other than an object still stands whole for the
    // unit branch below.
    if (!kind) return decode_fail(kind.error());
    if (*kind == JsonKind::Object) {
      auto params = read_json_record<T>(source);
      if (!params) return decode_fail(params.error());
      return Request{RequestBody(std::in_place_index<I>, std::move(*params))};
    }
  }
  // A record without data members takes null and nothing else: {"method":"ping","params":null}
  // reads, while "params":{} is refused as not being the unit variant. Shutdown has a member, so
  // it must be named here to get the same treatment.
  if constexpr (std::is_empty_v<T> || std::is_same_v<T, req::Shutdown>) {
    auto is_null = take_json_null(source);
    if (!is_null) return decode_fail(is_null.error());
    if (!*is_null) {
      return decode_fail(
          json_invalid_type(source, fmt::format("unit variant Request::{}", request_methods()[I].variant)));
    }
    return Request{RequestBody(std::in_place_index<I>)};
  } else {
    auto params = read_json_record<T>(source);
    if (!params) return decode_fail(params.error());
    // Building by index rather than by type ties the alternative to the method, which
    // method_name() later reads back from body.index().
    return Request{RequestBody(std::in_place_index<I>, std::move(*params))};
  }
}

using ParamsReader = Decoded<Request> (*)(JsonSource&);

// Expands one reader per index: for three methods the result is {&read_params_at<0>,
// &read_params_at<1>, &read_params_at<2>}.
template <std::size_t... I>
constexpr std::array<ParamsReader, sizeof...(I)> params_readers(std::index_sequence<I...>) {
  return {&read_params_at<I>...};
}

constexpr auto kParamsReaders = params_readers(std::make_index_sequence<kRequestMethodCount>{});

// The table is indexed without a bounds check, so `method` must be below kRequestMethodCount; an
// index from the name lookup is.
Decoded<Request> read_params(std::size_t method, JsonSource& source) { return kParamsReaders[method](source); }

bool is_unit(std::size_t method) { return request_methods()[method].params == MethodParams::None; }

// Runs the method's ordinary reader over a null value, so leaving the params out and sending an
// explicit null end in the same request.
Decoded<Request> unit_request(std::size_t method) {
  JsonValue null;
  JsonValueSource source(null);
  return read_params(method, source);
}

// What the two roads do with params that come before the method: the text road keeps their text, the
// value road keeps the subtree; either is read once the method is known.
struct TextHold {
  // The same source the frame reader walks, so hold() moves the frame's own cursor past the
  // params.
  JsonTextSource& source;
  // A view, not a copy: the text it points at must stay in place until read_held() has parsed it.
  std::optional<std::string_view> held;

  DecodeStatus hold() {
    auto captured = source.capture();
    if (!captured) return decode_fail(captured.error());
    held = *captured;
    return {};
  }
  // Needs a successful hold() first, since `held` is dereferenced unchecked. The position is taken
  // now, after the method was read, and not when the params were captured.
  Decoded<Request> read_held(std::size_t method) {
    return deserialize_request_params_content(method, *held, source.position());
  }
};

struct ValueHold {
  JsonValueSource& source;
  JsonValue* held = nullptr;

  // The pointer must be taken before skip(), which moves the source on to what follows the params.
  // It points into the caller's tree, which therefore has to outlive read_held().
  DecodeStatus hold() {
    held = source.current();
    return source.skip();
  }
  Decoded<Request> read_held(std::size_t method) {
    JsonValueSource buffered(*held, true);
    return read_params(method, buffered);
  }
};

// The request frame, the same on both roads: an object with "method" and "params" in either order among
// other keys, or the array [method, params].
template <class Hold>
Decoded<Request> read_request(JsonSource& source, Hold hold) {
  auto kind = source.peek();
  if (!kind) return decode_fail(kind.error());
  if (*kind == JsonKind::Object) {
    if (auto ok = source.enter_object(); !ok) return decode_fail(ok.error());
    std::optional<std::size_t> method;
    bool have_params = false;
    std::optional<Request> request;
    // Whichever of the two keys comes second triggers the reading. With the method first, the
    // params are read straight from the source; with the params first, they are held and read as
    // soon as the name is resolved.
    for (;;) {
      auto key = source.next_key();
      if (!key) return decode_fail(key.error());
      if (!*key) break;
      if (**key == "method") {
        // A repeated key is refused rather than letting the last one win, for "params" as well.
        if (method) return decode_fail(source.error("duplicate field `method`"));
        auto index = read_json_enum_index(source, request_method_names());
        if (!index) return decode_fail(index.error());
        method = *index;
        if (have_params) {
          auto r = hold.read_held(*method);
          if (!r) return r;
          request = std::move(*r);
        }
      } else if (**key == "params") {
        if (have_params) return decode_fail(source.error("duplicate field `params`"));
        have_params = true;
        if (method) {
          auto r = read_params(*method, source);
          if (!r) return r;
          request = std::move(*r);
        } else if (auto ok = hold.hold(); !ok) {
          return decode_fail(ok.error());
        }
      } else if (auto ok = source.skip(); !ok) {
        return decode_fail(ok.error());
      }
    }
    if (!method) return decode_fail(source.error("missing field `method`"));
    // Only a method without params may leave the key out; {"method":"host_test"} is refused here.
    if (!have_params) {
      if (!is_unit(*method)) return decode_fail(source.error("missing field `params`"));
      return unit_request(*method);
    }
    // Both keys were seen, and the later one filled `request` or returned an error, so the
    // optional has a value at this point.
    return std::move(*request);
  }
  if (*kind == JsonKind::Array) {
    if (auto ok = source.enter_array(); !ok) return decode_fail(ok.error());
    auto more = source.next_element();
    if (!more) return decode_fail(more.error());
    if (!*more) return decode_fail(source.error(fmt::format("invalid length 0, expected {}", kRequestExpected)));
    auto name_kind = source.peek();
    if (!name_kind) return decode_fail(name_kind.error());
    if (*name_kind != JsonKind::String) return decode_fail(json_invalid_type(source, "variant identifier"));
    auto name = source.take_string();
    if (!name) return decode_fail(name.error());
    auto method = request_method_index(*name);
    if (!method) return decode_fail(source.error(unknown_request_method(*name)));
    more = source.next_element();
    if (!more) return decode_fail(more.error());
    // The array form needs its second element even for a method without params: ["ping"] is
    // refused with length 1, ["ping", null] goes on.
    if (!*more) return decode_fail(source.error(fmt::format("invalid length 1, expected {}", kRequestExpected)));
    auto request = read_params(*method, source);
    if (!request) return request;
    if (auto ok = source.end_array(2); !ok) return decode_fail(ok.error());
    return request;
  }
  return decode_fail(json_invalid_type(source, kRequestExpected));
}

}  // namespace

// Writes the method before the params, which lets the reader take the params directly instead of
// holding them. Both writers append to the same string, so the order of the calls is the order of
// the text. The envelope is left open for its owner to go on with.
void serialize_request_json(const Request& request, JsonObjectWriter& envelope) {
  envelope.key("request");
  std::string& out = envelope.out();
  JsonObjectWriter w(out);
  w.write_text("method", request.method_name());
  std::visit(
      [&](const auto& params) {
        using T = std::decay_t<decltype(params)>;
        if constexpr (std::is_same_v<T, req::Shutdown>) {
          if (params.force) {
            w.key("params");
            write_json_record(out, params);
          }
        } else if constexpr (!std::is_empty_v<T>) {
          w.key("params");
          write_json_record(out, params);
        }
      },
      request.body);
  w.close();
}

// An estimate, not a bound: escaping and the other fields are not counted. An exec with a 100-byte
// command and 4000 bytes of input gives 512 + 100 + 4000 = 4612.
std::size_t request_text_size_hint(const Request& request) {
  constexpr std::size_t kSmall = 512;
  auto exec_size = [](const ExecParams& p) { return p.command.size() + (p.stdin_b64 ? p.stdin_b64->size() : 0); };
  if (const auto* exec = std::get_if<ExecParams>(&request.body)) return kSmall + exec_size(*exec);
  if (const auto* start = std::get_if<req::ExecStart>(&request.body)) return kSmall + exec_size(start->params);
  if (const auto* write = std::get_if<req::FileWrite>(&request.body)) return kSmall + write->content_b64.size();
  return kSmall;
}

std::string request_to_json_text(const Request& request) {
  std::string out;
  {
    // Write through a throwaway envelope, then keep only the request object.
    JsonObjectWriter envelope(out);
    serialize_request_json(request, envelope);
  }
  // The envelope was not closed, so the text is {"request":{"method":"ping"} and dropping the
  // first 11 characters leaves exactly the request object.
  return out.substr(std::string_view("{\"request\":").size());
}

std::string exec_params_json_text(const ExecParams& params) { return to_json_text(params); }

Decoded<Request> deserialize_request_json(JsonTextSource& source) { return read_request(source, TextHold{source, {}}); }

Decoded<Request> request_from_json_text(std::string_view text, int enclosing_depth) {
  JsonTextSource source(text, JsonTextReader::kDefaultMaxDepth, enclosing_depth);
  auto request = deserialize_request_json(source);
  if (!request) return request;
  // Without this check, text after the request would go unnoticed.
  if (auto ok = source.finish(); !ok) return decode_fail(ok.error());
  return request;
}

Decoded<Request> deserialize_request_params_content(std::size_t method, std::string_view captured,
                                                    std::optional<JsonPosition> at) {
  auto source = JsonTextSource::buffered(captured, at);
  return read_params(method, source);
}

Decoded<Request> deserialize_request_params_value(std::size_t method, JsonValue params) {
  JsonValueSource source(params);
  return read_params(method, source);
}

Decoded<Request> deserialize_request_from_value(JsonValue request) {
  JsonValueSource source(request);
  return read_request(source, ValueHold{source});
}

Decoded<ExecParams> deserialize_exec_params_from_value(JsonValue params) {
  return from_json_value<ExecParams>(std::move(params));
}

Decoded<std::size_t> request_method_visitor(std::string_view name) {
  auto index = request_method_index(name);
  if (!index) return decode_fail(DecodeError{unknown_request_method(name), std::nullopt});
  return *index;
}

Error bad_request_error(const DecodeError& error) { return error_usage(fmt::format("bad request: {}", error.text())); }

Error invalid_tool_arguments_error(std::string_view tool, const DecodeError& error) {
  return error_usage(fmt::format("invalid {} arguments: {}", tool, error.text()));
}

}  // namespace pelk
