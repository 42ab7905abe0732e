/*
 * Checks the short confirmations printed after keys, secrets and skill files change, as plain
 * lines and as JSON.
 */
#include "cli/render/line_printers.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

// The printers return no text, so their output is taken from stdout while the callable runs.
template <class Print>
std::string printed(Print print) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

TEST(LinePrinters, TextAndJsonForms) {
  // The list is built in order, so each capture ends before the next begins. An empty install
  // prints nothing as text but still gives a JSON object.
  const std::pair<std::string, std::string> cases[] = {
      {printed([] { print_key_removed(false, "k"); }), "key k removed\n"},
      {printed([] { print_key_removed(true, "k"); }), "{\"removed\":\"k\"}\n"},
      {printed([] { print_secret_stored(false, "DB"); }), "secret DB stored\n"},
      {printed([] { print_secret_stored(true, "DB"); }), "{\"stored\":\"DB\"}\n"},
      {printed([] { print_skill_installed(false, {"/a/SKILL.md", "/b/SKILL.md"}); }),
       "skill installed: /a/SKILL.md\nskill installed: /b/SKILL.md\n"},
      {printed([] { print_skill_installed(false, {}); }), ""},
      {printed([] { print_skill_installed(true, {}); }), "{\"installed\":[]}\n"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace pelk
