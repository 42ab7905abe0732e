// What a hostile SFTP server sends. The first byte picks the road and how the stream is cut, the
// second the size of the reads asked for. One road is the stream as the client takes it: cut into
// pieces as they arrive, framed, the VERSION packet first, then replies split into type, id and body.
// The other hands the rest straight to the readers as one body. Either way every body goes to
// every reader of a reply (each under its own type, so none turns it away for its type alone).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/files/sftp_replies.h"
#include "fuzz_input.h"

namespace {

using namespace pelk::sftp;

// A view the reader handed back must lie within the bytes it was given.
void check_within(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) __builtin_trap();
}

void read_body(std::uint32_t id, std::string_view body, std::uint32_t asked) {
  if (auto status = read_status(body)) {
    if (status->message.empty()) __builtin_trap();
  }
  (void)status_error(body);
  if (status_outcome(body) && body.size() < 4) __builtin_trap();
  std::size_t pos = 0;
  if (auto attrs = parse_attrs(body, pos); attrs && pos > body.size()) __builtin_trap();
  (void)read_attrs(ReplyView{kAttrs, id, body});
  if (auto handle = read_handle(ReplyView{kHandle, id, body}); handle && handle->size() > body.size()) __builtin_trap();
  if (auto names = read_names(ReplyView{kName, id, body})) {
    // Each entry takes at least 12 bytes (two lengths and the flags): a count the body cannot
    // hold never gives entries.
    if (names->size() > body.size() / 12) __builtin_trap();
  }
  (void)read_first_name(ReplyView{kName, id, body});
  if (auto data = read_data(ReplyView{kData, id, body}, asked)) {
    if (data->size() > asked) __builtin_trap();
    check_within(*data, body);
  }
  (void)read_limits(ReplyView{kExtendedReply, id, body});
  if (auto space = read_fs_space(ReplyView{kExtendedReply, id, body}); space && body.size() < 88) __builtin_trap();
}

void read_packet(std::string_view packet, bool first, std::uint32_t asked) {
  if (first) {
    if (auto version = read_version(packet)) {
      std::size_t total = 0;
      for (const auto& [name, value] : version->extensions) total += 8 + name.size() + value.size();
      if (total > packet.size()) __builtin_trap();
    }
    return;
  }
  auto reply = split_reply(packet);
  if (!reply) return;
  check_within(reply->body, packet);
  read_body(reply->id, reply->body, asked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t road = input.byte();
  // Up to the 256 KiB reads OpenSSH's limits allow, in steps that make every small size reachable.
  const std::uint8_t ask = input.byte();
  const std::uint32_t asked = ask < 128 ? ask : static_cast<std::uint32_t>(ask - 127) << 11;
  const std::string_view rest = input.rest();
  if (road & 0x80) {
    read_body(1, rest, asked);
    (void)read_version(rest);
    (void)split_reply(rest);
    return 0;
  }
  // As the client buffers: pieces appended, packets taken from `head` on, the unfinished one kept.
  std::string buffer;
  std::size_t head = 0;
  bool first = true;
  for (std::string_view chunk : pelk::fuzz::split_chunks(rest, road, (road & 0x40) ? 64 : 1)) {
    buffer.erase(0, head);
    head = 0;
    buffer += chunk;
    for (;;) {
      const std::string_view buffered = std::string_view(buffer).substr(head);
      auto frame = next_frame(buffered);
      if (!frame) return 0;  // the client drops the stream here
      if (!*frame) break;
      const std::string_view packet = **frame;
      if (packet.empty() || packet.size() > kMaxPacket || packet.data() != buffered.data() + 4) __builtin_trap();
      check_within(packet, buffered);
      read_packet(packet, first, asked);
      first = false;
      head += 4 + packet.size();
    }
  }
  return 0;
}
