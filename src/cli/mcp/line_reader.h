// The MCP server's input: one line at a time through an 8 KiB buffer, never more than the limit
// of one line held. A line that reaches the limit without its LF ends the input's framing.
#pragma once

#include <cstddef>
#include <string>

namespace pelk::mcp {

class LineReader {
 public:
  enum class Status { Line, End, Unterminated, Failed };
  struct Outcome {
    Status status = Status::End;
    std::string line;  // with its LF; for Unterminated the bytes read before the limit or the end
    int err = 0;
  };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line of at most `limit` bytes, its LF included; Unterminated when the input ends
  // inside a line or `limit` bytes hold no LF.
  Outcome read_line(std::size_t limit);

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace pelk::mcp
