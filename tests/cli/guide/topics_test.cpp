// Finding a topic of the manual by its exact heading line.
#include <gtest/gtest.h>

#include "cli/guide/manual.h"

namespace pelk::guide {
namespace {

// The blank lines after `body one`, the missing one before `## two` and the last newline each
// serve a case below, and a prefix match would wrongly answer `on`.
constexpr std::string_view kDoc = "# t\nintro\n\n## one\nbody one\n\n\n## one more\nlonger\n## two\nlast\n";

TEST(GuideTopics, FindsWholeHeadingLinesOnly) {
  struct Case {
    std::string_view name;
    // nullopt means no such topic; a body comes without its heading and without the newlines that
    // close it.
    std::optional<std::string_view> body;
  };
  const Case cases[] = {
      {"one", "body one"},
      {"one more", "longer"},
      {"two", "last"},
      {"on", std::nullopt},
      {"one ", std::nullopt},
      {"t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_guide_topic(kDoc, c.name), c.body) << c.name;
  // With CRLF line ends the names must come without the carriage return, and the `# t` title is
  // not among them.
  EXPECT_EQ(guide_topic_names("# t\r\n## a\r\n## b c\n"), (std::vector<std::string>{"a", "b c"}));
}

TEST(GuideTopics, ShippedTopicsAndTheUnknownTopicError) {
  EXPECT_EQ(guide_topic_names(kGuideTopicsText), (std::vector<std::string>{"ssh-config", "limits", "mcp", "update"}));
  auto limits = guide_topic_text(kGuideTopicsText, "pelk", "limits");
  ASSERT_TRUE(limits.has_value());
  EXPECT_TRUE(limits->starts_with("- exec output:")) << *limits;
  EXPECT_TRUE(limits->ends_with(".\n") && !limits->ends_with("\n\n")) << *limits;
  auto update = guide_topic_text(kGuideTopicsText, "pelk", "update");
  ASSERT_TRUE(update.has_value());
  // `update` is the last topic, so its text, final newline included, must be the tail of the whole
  // document.
  EXPECT_TRUE(std::string_view(kGuideTopicsText).ends_with(*update));

  // Case and a trailing space count, and `Rules` is a heading of the main manual, not of the
  // topics.
  for (std::string_view name : {"Limits", "limits ", "Rules"}) {
    auto missing = guide_topic_text(kGuideTopicsText, "pelk", name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error().code, ErrorCode::Usage);
    EXPECT_EQ(missing.error().message, "unknown guide topic '" + std::string(name) + "'");
    // The hint names the topics in document order, so a new topic changes this line and the list
    // above.
    EXPECT_EQ(missing.error().hint, "topics: ssh-config, limits, mcp, update; `pelk guide` prints the manual");
  }
}

TEST(GuideTopics, ManualHasItsSectionsInOrder) {
  EXPECT_TRUE(kGuideText.starts_with("# pelk: SSH for agents\n"));
  EXPECT_TRUE(kGuideText.ends_with("\n"));
  EXPECT_EQ(guide_topic_names(kGuideText),
            (std::vector<std::string>{"Rules", "Hosts", "exec", "Recoverable exec operations", "session",
                                      "Full-screen apps (vim, top, Claude Code, codex)",
                                      "job (survives disconnects and daemon restarts)", "Files", "cp (rsync-like)",
                                      "Health & logs", "Forwards & misc", "Exit codes"}));
  EXPECT_TRUE(kGuideTopicsText.starts_with(
      "# pelk guide topics\nDetails kept out of the main manual; print one with `pelk guide TOPIC`.\n\n## ssh-config\n"));
}

}  // namespace
}  // namespace pelk::guide
