/*
 * Checks the one-line summary of a port forward and the list built from such lines. The info
 * helper fixes id, description and connection count, so the cases differ just in the health
 * fields.
 */
#include "cli/render/forward_text.h"

#include <gtest/gtest.h>

namespace pelk::cli {
namespace {

ForwardInfo info(std::uint64_t failures, std::uint64_t reconnects, bool alive, std::optional<std::string> last_error) {
  ForwardInfo f;
  f.id = "fab2c";
  f.description = "local 127.0.0.1:8080 -> (web) db:5432";
  f.connections = 7;
  f.failures = failures;
  f.reconnects = reconnects;
  f.alive = alive;
  f.last_error = std::move(last_error);
  return f;
}

// Zero failures or reconnects are left out, while the connection count stays. "[down]" appears
// when alive is false, and a last error is shown even for a live forward, as the final case has
// it.
TEST(ForwardText, OneLinePerForwardWithOnlyTheUnusualPartsShown) {
  struct Case {
    ForwardInfo info;
    const char* line;
  } cases[] = {
      {info(0, 0, true, std::nullopt), "fab2c  local 127.0.0.1:8080 -> (web) db:5432  connections=7\n"},
      {info(0, 3, true, std::nullopt), "fab2c  local 127.0.0.1:8080 -> (web) db:5432  connections=7 reconnects=3\n"},
      {info(2, 1, false, "connect db:5432: refused"),
       "fab2c  local 127.0.0.1:8080 -> (web) db:5432  connections=7 failures=2 reconnects=1  [down]  last_error: "
       "connect db:5432: refused\n"},
      {info(1, 0, true, "x"), "fab2c  local 127.0.0.1:8080 -> (web) db:5432  connections=7 failures=1  last_error: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_forward_line(c.info), c.line);
}

// The list adds no separator, because each formatted line brings its own line end. An empty list
// gives a sentence instead of blank output.
TEST(ForwardText, ListJoinsLinesAndNamesAnEmptyTable) {
  EXPECT_EQ(forward_list_text({}), "no active forwards\n");
  auto a = info(0, 0, true, std::nullopt);
  auto b = a;
  b.id = "fzzzz";
  EXPECT_EQ(forward_list_text({a, b}), format_forward_line(a) + format_forward_line(b));
}

}  // namespace
}  // namespace pelk::cli
