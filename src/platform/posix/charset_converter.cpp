/*
 * Converts text between character sets through iconv, piece by piece. One descriptor carries the
 * shift state from one convert call to the next, so finish belongs after the last piece and reset
 * before unrelated text.
 */
#include "platform/charset_converter.h"

#include <iconv.h>

#include <cerrno>

namespace pelk {
namespace {

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

class IconvConverter final : public CharsetConverter {
 public:
  explicit IconvConverter(iconv_t cd) : cd_(cd) {}
  ~IconvConverter() override { iconv_close(cd_); }

  ConvertOutcome convert(std::string_view& in, std::string& out) override {
    while (!in.empty()) {
      std::size_t old = out.size();
      // A guess, not a limit: 10 input bytes get 46 bytes of room, and E2BIG brings the loop round
      // for more.
      out.resize(old + in.size() * 3 + 16);
      char* inp = const_cast<char*>(in.data());
      std::size_t inleft = in.size();
      char* outp = out.data() + old;
      std::size_t outleft = out.size() - old;
      std::size_t rc = iconv(cd_, &inp, &inleft, &outp, &outleft);
      // Saved before the resize below, which could change errno.
      int err = errno;
      out.resize(static_cast<std::size_t>(outp - out.data()));
      in = std::string_view(inp, inleft);
      if (rc != static_cast<std::size_t>(-1)) return ConvertOutcome::Done;
      if (err == E2BIG) continue;
      // EINVAL means the input ends inside a character. Its bytes stay in `in`, for the caller to
      // put before the next piece.
      return err == EINVAL ? ConvertOutcome::Incomplete : ConvertOutcome::Malformed;
    }
    return ConvertOutcome::Done;
  }

  void reset() override { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Stateful encodings such as ISO-2022-JP may need a closing sequence to return to their initial
  // state; for others nothing is appended.
  void finish(std::string& out) override {
    char buf[16];
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    iconv(cd_, nullptr, nullptr, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::unique_ptr<CharsetConverter> CharsetConverter::open(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == kNoIconv) return nullptr;
  return std::make_unique<IconvConverter>(cd);
}

}  // namespace pelk
