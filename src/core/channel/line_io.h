// Reading and writing one line of the local channel on a connected stream socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/channel/line_reader.h"
#include "core/error.h"
#include "platform/local_stream.h"

namespace pelk {

// Writes the bytes and one line feed. Fails with IO and the system's text.
asio::awaitable<Result<void>> write_json_line(LocalStream& stream, std::string_view bytes);

// Reads one line in chunks of up to 8192 bytes (see JsonLineReader for the refusals); a read error
// is IO with the system's text, and its code goes to `read_error` when given. End of stream before
// any byte gives the empty text.
asio::awaitable<Result<std::string>> read_json_line(LocalStream& stream,
                                                    std::optional<std::string> expected_prefix = std::nullopt,
                                                    std::size_t max_bytes = kMaxLineBytes,
                                                    std::error_code* read_error = nullptr);

}  // namespace pelk
