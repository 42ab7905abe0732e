/*
 * Checks shell quoting twice over: first the exact quoted text, then what /bin/sh makes of it when
 * it runs printf on the word. The exact tables fix the style of the output, and the shell runs
 * prove that it means the same word. Random ids are covered at the end by length, alphabet and
 * spread, since their values cannot be predicted.
 */
#include "core/text/shell_quote.h"

#include <set>

#include "core/text/random_id.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

// A quote inside a word closes the quoted part, adds \' and reopens it. Bytes outside ASCII are
// enough to cause quoting, and the empty word needs '' or it would vanish from the command line.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "plain"},
      {"/usr/local/bin", "/usr/local/bin"},
      {"deploy@web-01:2222", "deploy@web-01:2222"},
      {"a=b,c+d%e", "a=b,c+d%e"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"héllo", "'héllo'"},
      {"$HOME", "'$HOME'"},
      {"-n", "-n"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

// $HOME stands in double quotes so that it expands without being split at spaces, and the rest of
// the path is quoted separately. "~bob/x" is quoted whole, so the shell leaves its tilde alone.
TEST(ShellQuote, PathsExpandOnlyTheOwnHome) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "\"$HOME\""},
      {"~/", "\"$HOME\"/''"},
      {"~/my file", "\"$HOME\"/'my file'"},
      {"~/notes.txt", "\"$HOME\"/notes.txt"},
      {"~bob/x", "'~bob/x'"},
      {"/tmp/a b", "'/tmp/a b'"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(shell_quote_path(path), quoted) << path;
}

// What a real shell makes of the quoted word is the word itself.
TEST(ShellQuote, RoundTripsThroughSh) {
  const std::string words[] = {
      "", "plain", "two  spaces", "it's", "''", "\"dq\"", "$HOME", "`id`", "$(id)", "a\nb", "tab\there",
      "back\\slash", "*", "?[a]", "héllo wörld", "; rm -rf /", "a'b'c", "!bang", "~", "%s\\n",
  };
  for (const auto& w : words) {
    // The word is an argument to the format '%s', so "%s\\n" is printed as it stands and no
    // newline is added to the output.
    auto r = test::run_process({"/bin/sh", "-c", "printf '%s' " + shell_quote(w)});
    EXPECT_EQ(r.exit_code, 0) << w << r.err;
    EXPECT_EQ(r.out, w);
  }
}

TEST(ShellQuote, PathRoundTripsThroughSh) {
  test::TempDir home;
  const std::string h = home.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"~", h},
      {"~/my file", h + "/my file"},
      {"~/it's", h + "/it's"},
      {"~bob/x", "~bob/x"},
      {"rel/a b", "rel/a b"},
  };
  for (const auto& [path, expanded] : cases) {
    test::ProcessOptions options;
    // HOME points at the temporary folder, so the expected expansion is known in advance.
    options.env["HOME"] = h;
    auto r = test::run_process({"/bin/sh", "-c", "printf '%s' " + shell_quote_path(path)}, options);
    EXPECT_EQ(r.out, expanded) << path;
  }
}

TEST(RandomId, LengthAndAlphabet) {
  EXPECT_EQ(random_id(0), "");
  const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  // Collects characters over all five lengths, as the short ids alone say little about spread.
  std::set<char> seen;
  for (std::size_t n : {1u, 4u, 8u, 32u, 200u}) {
    std::string id = random_id(n);
    ASSERT_EQ(id.size(), n);
    for (char c : id) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
  }
  // 245 draws from 32 characters: every character shows up unless the top bits are stuck.
  EXPECT_GT(seen.size(), 24u);
  // Two independent 16-character draws from 32 characters agree about once in 2^80 tries.
  EXPECT_NE(random_id(16), random_id(16));
}

}  // namespace
}  // namespace pelk
