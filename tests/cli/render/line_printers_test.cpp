#include "cli/render/line_printers.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

template <class Print>
std::string printed(Print print) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

TEST(LinePrinters, TextAndJsonForms) {
  Host host;
  host.alias = "web1";
  host.host = "10.0.0.5";
  host.user = "root";
  const std::pair<std::string, std::string> cases[] = {
      {printed([&] { print_host_added(false, host); }), "added host web1\n"},
      {printed([&] { print_host_added(true, host); }),
       R"({"alias":"web1","host":"10.0.0.5","port":22,"user":"root"})" "\n"},
      {printed([] { print_key_removed(false, "k"); }), "key k removed\n"},
      {printed([] { print_key_removed(true, "k"); }), "{\"removed\":\"k\"}\n"},
      {printed([] { print_skill_installed(false, {"/a/SKILL.md", "/b/SKILL.md"}); }),
       "skill installed: /a/SKILL.md\nskill installed: /b/SKILL.md\n"},
      {printed([] { print_skill_installed(false, {}); }), ""},
      {printed([] { print_skill_installed(true, {}); }), "{\"installed\":[]}\n"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace pelk
