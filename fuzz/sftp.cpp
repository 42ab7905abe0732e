// What a hostile SFTP server sends: the byte stream cut into packets as it arrives, the VERSION
// packet, then replies read by every reader the client has for them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/sftp_wire.h"
#include "fuzz_input.h"

namespace {

void read_reply(const pelk::sftp::Reply& reply, std::uint64_t asked) {
  using namespace pelk::sftp;
  switch (reply.type) {
    case kStatus: {
      (void)status_code(reply.body);
      (void)status_error(reply.body);
      break;
    }
    case kAttrs: {
      std::size_t pos = 0;
      auto attrs = parse_attrs(reply.body, pos);
      if (attrs && pos > reply.body.size()) __builtin_trap();
      break;
    }
    case kHandle: (void)parse_handle_reply(reply); break;
    case kName: {
      std::vector<NameEntry> entries;
      (void)parse_name_batch(reply, entries);
      (void)parse_single_name(reply);
      break;
    }
    case kData: {
      auto data = parse_data_reply(reply, asked);
      if (data && data->size() > asked) __builtin_trap();
      break;
    }
    default: (void)parse_limits_reply(reply); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelk::fuzz::FuzzInput input(data, size);
  const std::uint8_t seed = input.byte();
  const std::uint64_t asked = static_cast<std::uint64_t>(input.byte()) * 257;
  std::string buffer;
  bool first = true;
  for (std::string_view chunk : pelk::fuzz::split_chunks(input.rest(), seed)) {
    buffer += chunk;
    for (;;) {
      auto packet = pelk::sftp::take_packet(buffer);
      if (!packet) break;
      if (!*packet) return 0;  // the client drops the stream here
      if (first) {
        first = false;
        if (!pelk::sftp::parse_version_reply(**packet)) return 0;
        continue;
      }
      if (auto reply = pelk::sftp::parse_reply(**packet)) read_reply(*reply, asked);
    }
  }
  return 0;
}
