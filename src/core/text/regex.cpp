// Wraps PCRE2: a pattern is compiled once, then matched through find or is_match, which both write
// into a match block owned by the calling thread. find copies the offsets out of that block before
// it returns, so the next match may overwrite it. find_all repeats find, and replace_all builds on
// find_all. An engine error or an exceeded limit looks to callers like no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/thread_owned.h"

namespace pelk {
namespace {

// Bounds on backtracking; a pattern that needs more simply does not match.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 10'000;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

struct MatchBlock {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  uint32_t pairs = 0;
};

// One match block per thread, grown to the largest pattern seen, so a match allocates nothing.
pcre2_match_data* thread_match_data(const pcre2_code* code) {
  static ThreadOwned<MatchBlock> blocks;
  MatchBlock& block = blocks.get();
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // Pair 0 is the whole match, hence one pair more than there are groups. The floor of 16 spares
  // regrowth among small patterns; 20 groups need 21 pairs and a new block, which frees the old
  // one.
  if (!block.data || block.pairs < captures + 1) {
    block.pairs = std::max<uint32_t>(captures + 1, 16);
    block.data.reset(pcre2_match_data_create(block.pairs, nullptr));
  }
  return block.data.get();
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

// `subject` must be the text that was matched: the offsets mean nothing in another one, and substr
// throws when the start lies past its end.
std::optional<std::string_view> RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of failing the
  // match; the pattern itself must still be valid.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    // The engine's description: callers put it after their own "invalid regex: ".
    return fail(ErrorCode::Usage,
                fmt::format("{} at offset {} of '{}'", reinterpret_cast<char*>(buf), offset, pattern));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort: the interpreter serves when JIT is unavailable
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->code = code;
  impl->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl->context, kMatchLimit);
  // Bounds the interpreter only: JIT code ignores the depth limit but obeys the match limit.
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = thread_match_data(impl_->code);
  // Passes the whole subject with an offset, not a substring, so that `^`, `\b` and lookbehind see
  // the text before `start`.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md,
                       impl_->context);
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  uint32_t count = captures + 1;
  RegexMatch m;
  m.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // `rc` is one more than the highest group that took part. For `(a)|(b)`, matching `a` gives 2
    // and leaves group 2 none; matching `b` gives 3 with group 1 unset.
    if (ov[2 * i] == PCRE2_UNSET || i >= static_cast<uint32_t>(rc)) continue;
    m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
  }
  return m;
}

bool Regex::is_match(std::string_view subject) const {
  return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                     thread_match_data(impl_->code), impl_->context) > 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    std::size_t next = m->end();
    if (m->end() == m->start()) {
      // An empty match: step over one whole character so we never split a UTF-8 sequence.
      next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    // After an empty match at the end, `pos` becomes the size plus one, which ends the loop.
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<std::string(std::string_view, const RegexMatch&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  // All matches are collected before the first callback runs, so a callback may use other patterns
  // on this thread.
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    out += replacement(subject, m);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  // The PCRE2 call needs a terminated string, which a view does not promise.
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

}  // namespace pelk
