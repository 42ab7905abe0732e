/*
 * Pins the table of error codes, each with its name, display name and exit code, and the text made
 * from an error with or without a hint. The rows follow the order of the codes' indexes, so a new
 * code needs its row at the matching place.
 */
#include "core/error.h"

namespace pelk {
namespace {

TEST(ErrorCode, NamesDisplayNamesAndExitCodesFollowTheKindOrder) {
  struct Row {
    ErrorCode code;
    std::string_view name, display;
    int exit;
  };
  const Row rows[] = {
      {ErrorCode::Usage, "USAGE", "Usage", 64},
      {ErrorCode::NotFound, "NOT_FOUND", "NotFound", 66},
      {ErrorCode::AlreadyExists, "ALREADY_EXISTS", "AlreadyExists", 64},
      {ErrorCode::Connect, "CONNECT", "Connect", 69},
      {ErrorCode::Auth, "AUTH", "Auth", 77},
      {ErrorCode::HostKeyMismatch, "HOST_KEY_MISMATCH", "HostKeyMismatch", 78},
      {ErrorCode::Timeout, "TIMEOUT", "Timeout", 124},
      {ErrorCode::Secret, "SECRET", "Secret", 77},
      {ErrorCode::Remote, "REMOTE", "Remote", 125},
      {ErrorCode::SessionClosed, "SESSION_CLOSED", "SessionClosed", 125},
      {ErrorCode::Busy, "BUSY", "Busy", 75},
      {ErrorCode::Daemon, "DAEMON", "Daemon", 125},
      {ErrorCode::Io, "IO", "Io", 125},
      {ErrorCode::Internal, "INTERNAL", "Internal", 125},
  };
  // Counts along with the rows: Usage must be index 0 and Internal 13. Exit codes repeat, as 64
  // does for Usage and AlreadyExists, so only the name and the index lead back to a code.
  std::size_t index = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(error_code_name(r.code), r.name);
    EXPECT_EQ(error_code_display_name(r.code), r.display);
    EXPECT_EQ(error_exit_code(r.code), r.exit) << r.name;
    EXPECT_EQ(error_code_from_name(r.name), r.code);
    EXPECT_EQ(error_code_from_index(index++), r.code);
  }
  // Fourteen codes take the indexes 0 to 13, which makes 14 the first one out of range. The lookup
  // by name is case-sensitive.
  EXPECT_EQ(error_code_from_index(14), std::nullopt);
  EXPECT_EQ(error_code_from_name("usage"), std::nullopt);
  EXPECT_EQ(error_code_expected_list(),
            "one of `USAGE`, `NOT_FOUND`, `ALREADY_EXISTS`, `CONNECT`, `AUTH`, `HOST_KEY_MISMATCH`, `TIMEOUT`, "
            "`SECRET`, `REMOTE`, `SESSION_CLOSED`, `BUSY`, `DAEMON`, `IO`, `INTERNAL`");
}

TEST(Error, HintReplacesAnEarlierHintAndShowsInTheDisplayText) {
  Error e = error_new(ErrorCode::Io, "write x: disk full");
  EXPECT_EQ(error_display(e), "Io: write x: disk full");
  e = error_with_hint(error_with_hint(e, "first"), "second");
  EXPECT_EQ(e.hint, "second");
  EXPECT_EQ(error_display(e), "Io: write x: disk full (hint: second)");
  // An empty hint still counts as a hint and is shown, unlike no hint at all.
  EXPECT_EQ(error_display(error_with_hint(error_usage("bad"), "")), "Usage: bad (hint: )");
  EXPECT_EQ(error_exec_refused(), error_new(ErrorCode::Remote, "server refused to execute the command"));
}

}  // namespace
}  // namespace pelk
