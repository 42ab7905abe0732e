/*
 * Cuts a file descriptor's bytes into lines, refilling the buffer only once it is used up. Bytes
 * after an LF stay in the buffer for the next read_line, so one reader has to serve the descriptor
 * for its whole life.
 */
#include "cli/mcp/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <unistd.h>

namespace pelk::mcp {

LineReader::Outcome LineReader::read_line(std::size_t limit) {
  Outcome out;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {Status::Failed, {}, errno};
      if (n == 0) {
        out.status = out.line.empty() ? Status::End : Status::Unterminated;
        return out;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::string_view rest(buf_ + pos_, len_ - pos_);
    const std::size_t lf = rest.find('\n');
    const std::size_t want = lf == std::string_view::npos ? rest.size() : lf + 1;
    // With limit 10, 8 bytes held and the LF 5 bytes on, only 2 are taken and the line ends
    // Unterminated.
    const std::size_t take = std::min(want, limit - out.line.size());
    out.line.append(rest.substr(0, take));
    pos_ += take;
    // Tested before the limit, so a line whose LF is exactly its last allowed byte still counts.
    if (!out.line.empty() && out.line.back() == '\n') {
      out.status = Status::Line;
      return out;
    }
    if (out.line.size() == limit) {
      out.status = Status::Unterminated;
      return out;
    }
  }
}

}  // namespace pelk::mcp
