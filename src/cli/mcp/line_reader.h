// The MCP server's input: one line at a time through an 8 KiB buffer. A line over the limit is
// read to its end and dropped, never held: the client is told and the next line is read as usual.
#pragma once

#include <cstddef>
#include <string>

namespace pelk::mcp {

class LineReader {
 public:
  enum class Status { Line, End, Unterminated, TooLong, Failed };
  struct Outcome {
    Status status = Status::End;
    std::string line;    // with its LF; for Unterminated the bytes the input ended after
    bool ended = false;  // TooLong: the input ended inside the dropped line
    int err = 0;
  };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line of at most `limit` bytes, its LF included.
  Outcome read_line(std::size_t limit);

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace pelk::mcp
