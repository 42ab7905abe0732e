// The manual compiled into the program: the main text `pelk guide` prints (also the body of the
// agent skill file) and the topics text whose "## " sections `pelk guide TOPIC` prints one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk::guide {

extern const std::string_view kGuideText;
extern const std::string_view kGuideTopicsText;

// The body under the heading line "## NAME" (exact bytes), up to the next "\n## " or the end,
// without its trailing line feeds; none when no heading line is exactly that.
std::optional<std::string_view> find_guide_topic(std::string_view text, std::string_view name);

// The names of the text's "## " sections, in order.
std::vector<std::string> guide_topic_names(std::string_view text);

// The topic's body and one line feed, or USAGE "unknown guide topic '{}'" with a hint listing the
// topics and `{program} guide`.
Result<std::string> guide_topic_text(std::string_view text, std::string_view program, std::string_view topic);

}  // namespace pelk::guide
