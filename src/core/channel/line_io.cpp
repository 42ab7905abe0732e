/*
 * Sends and receives single lines over a local stream, returning stream failures as Io errors
 * instead of throwing. Reading passes each chunk to a JsonLineReader, which decides when the line
 * is complete or has failed.
 */
#include "core/channel/line_io.h"

#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace pelk {

asio::awaitable<Result<void>> write_json_line(LocalStream& stream, std::string_view bytes) {
  // Written in two pieces: a large request (megabytes of input) is not copied once more only to
  // add its line feed.
  static constexpr char kFeed = '\n';
  // The buffers only point at the bytes, so the caller's text must stay alive until the write
  // completes.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes.data(), bytes.size()), asio::buffer(&kFeed, 1)};
  std::error_code ec;
  co_await asio::async_write(stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorCode::Io, ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> read_json_line(LocalStream& stream, std::optional<std::string> expected_prefix,
                                                    std::size_t max_bytes, std::error_code* read_error) {
  JsonLineReader reader(std::move(expected_prefix), max_bytes);
  std::array<char, kLineReadChunk> buffer;
  for (;;) {
    std::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // End of stream arrives as an error code too, so it is tested first; the reader then decides
    // what the bytes so far amount to.
    if (is_end_of_stream(ec)) co_return reader.finish();
    if (ec) {
      // Gives the caller the raw code, since the returned error carries only its message.
      if (read_error) *read_error = ec;
      co_return fail(ErrorCode::Io, ec.message());
    }
    if (auto done = reader.feed(std::string_view(buffer.data(), n))) co_return std::move(*done);
  }
}

}  // namespace pelk
