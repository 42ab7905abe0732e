/*
 * Checks by exact text how an uptime is shortened and how the daemon's status is printed from JSON
 * that may lack members or hold the wrong types. The status shows its times in the same short
 * form, so 61 seconds reads 1m1s in both.
 */
#include "cli/render/value_printers.h"

#include <gtest/gtest.h>

#include "core/json/value.h"

namespace pelk {
namespace {

TEST(FormatUptime, TheTwoLargestUnits) {
  // 3599 and 3600 sit on either side of a change of unit: from 1h0m on the seconds are gone.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0s"}, {59, "59s"}, {61, "1m1s"}, {3599, "59m59s"}, {3600, "1h0m"}, {86399, "23h59m"}, {90061, "1d1h"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_uptime(secs), text);
}

TEST(DaemonStatusText, ReadsWhatIsThereAndDefaultsTheRest) {
  // A negative uptime prints as 0s, a `pid` of the wrong type as its JSON text, and an escape byte
  // in a path as \e. One connection shows the bare alias, several add a count.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pid":42,"uptime_secs":61,"version":"0.4.6+1/2","secret_backend":"file",)"
       R"("connections":[{"alias":"web","conns":3},{"alias":"db","conns":1},{"conns":2}],)"
       R"("sessions":[{},{"persistent":true}],"forwards":[{}],"other":1,)"
       R"("copies":[{"copy":"web:/srv/a /b -> /tmp/x","secs":75},{"copy":"/up -> db:/\u001b[2Jz","secs":0}]})",
       "daemon pid 42 up 1m1s (0.4.6+1/2), secret backend file\nconnections: web(x3), db, (x2)\nsessions: 2\n"
       "forwards: 1\ncopies:\n  web:/srv/a /b -> /tmp/x (1m15s)\n  /up -> db:/\\e[2Jz (0s)\n"},
      {R"({"pid":7,"uptime_secs":-5,"connections":[],"copies":[]})",
       "daemon pid 7 up 0s (), secret backend \nconnections: none\nsessions: 0\nforwards: 0\ncopies: none\n"},
      {R"({"pid":"x","connections":[{"alias":""}],"copies":[{"secs":"3"},7]})",
       "daemon pid \"x\" up 0s (), secret backend \nconnections: none\nsessions: 0\nforwards: 0\ncopies:\n   (0s)\n"
       "   (0s)\n"},
      {R"([1,2])",
       "daemon pid null up 0s (), secret backend \nconnections: none\nsessions: 0\nforwards: 0\ncopies: none\n"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(daemon_status_text(JsonValue::parse(json)), text);
  }
}

}  // namespace
}  // namespace pelk
