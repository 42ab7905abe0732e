#include "core/text/messages.h"

#include "core/json/value.h"

namespace pelk {
namespace {

TEST(Messages, ErrorsFromAbsentValues) {
  auto t = no_transcript_error(std::nullopt, "build");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (Error{ErrorCode::NotFound, "no transcript for session 'build'",
                              std::string("`pelk session list` shows open sessions")}));
  EXPECT_EQ(no_transcript_error(std::filesystem::path("/s/x.log"), "x").value(), "/s/x.log");
  EXPECT_EQ(error_display(no_home_dir_error(std::nullopt).error()), "Io: no home dir");
  EXPECT_EQ(error_display(t.error()), "NotFound: no transcript for session 'build' (hint: `pelk session list` shows open sessions)");
  EXPECT_EQ(no_ssh_config_path_error(std::nullopt).error().message, "no SSH config path");
  EXPECT_EQ(unknown_config_host_error<int>(std::nullopt, "web").error().message, "unknown config host 'web'");
  EXPECT_EQ(unknown_config_host_error<int>(7, "web").value(), 7);

  auto read = ssh_config_read_error<std::string>(std::unexpected(std::make_error_code(std::errc::permission_denied)),
                                                 "/home/u/.ssh/config");
  EXPECT_EQ(read.error().code, ErrorCode::NotFound);
  EXPECT_EQ(read.error().message, "/home/u/.ssh/config: Permission denied");
  EXPECT_EQ(cannot_listen_error<int>(std::unexpected(std::make_error_code(std::errc::address_in_use))).error(),
            (Error{ErrorCode::Daemon, "cannot listen: Address already in use", std::nullopt}));
  EXPECT_EQ(pipe_security_error<int>(std::unexpected(std::make_error_code(std::errc::permission_denied)))
                .error()
                .message,
            "pipe security: Permission denied");
  EXPECT_EQ(bad_base64_error(std::unexpected(std::string("invalid length"))).error().message,
            "bad base64 content: invalid length");
  EXPECT_EQ(secrets_utf8_error("ok").value(), "ok");
  EXPECT_EQ(secrets_utf8_error("\xFF").error(), (Error{ErrorCode::Usage, "--secrets needs UTF-8 content", std::nullopt}));
}

TEST(Messages, DurationToMillis) {
  EXPECT_EQ(duration_to_millis(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(duration_to_millis("1.5").value(), 1500u);
  EXPECT_EQ(duration_to_millis("2m").value(), 120000u);
  EXPECT_EQ(duration_to_millis("1500us").value(), 1u);
  auto bad = duration_to_millis("5x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Usage);
  EXPECT_TRUE(bad.error().message.starts_with("invalid duration '5x': unknown time unit \"x\"")) << bad.error().message;
  EXPECT_EQ(bad.error().hint, std::nullopt);
}

TEST(Messages, MaskSecretsInFailedEdits) {
  Result<int> failed = fail(ErrorCode::Remote, "old text hunter2 not found", "file holds hunter2 and tok, ok");
  auto masked = mask_secrets_in_text(failed, {"", "hunter2", "tok", "ok"});
  EXPECT_EQ(masked.error().message, "old text *** not found");
  EXPECT_EQ(masked.error().hint, "file holds *** and ***, ***");
  // The other known values keep their own mask; the longer of two overlapping values goes first,
  // whichever list holds it.
  Result<int> both = fail(ErrorCode::Remote, "ab abcdef logpass", "abcdef-x");
  auto shown = mask_secrets_in_text(both, {"ab"}, {"abcdef-x", "logpass", "ab"});
  EXPECT_EQ(shown.error().message, "*** ***cdef ******");
  EXPECT_EQ(shown.error().hint, "******");
  EXPECT_EQ(mask_secrets_in_text(Result<int>(5), {"5"}).value(), 5);
}

TEST(Messages, LogNotes) {
  const std::optional<std::string> since = "1h", none;
  EXPECT_EQ(log_filter_unsupported_error(true, since, none, "freebsd", std::nullopt),
            "--since/--priority are not supported on freebsd (/var/log/messages is read as is)");
  EXPECT_EQ(log_filter_unsupported_error(true, none, none, "freebsd", "earlier"), std::nullopt);
  EXPECT_EQ(log_filter_unsupported_error(false, since, none, "linux", "earlier"), "earlier");
  EXPECT_EQ(log_window_notice(std::string("24h"), 12),
            "12 lines from the last 24h (default window with --grep; widen with --since 7d)");
  EXPECT_EQ(log_window_notice(std::nullopt, 12), std::nullopt);
  EXPECT_EQ(log_window_suffix(std::string("24h")), " in the last 24h");
}

TEST(Messages, ValueHelpers) {
  EXPECT_EQ(default_label(std::nullopt), "default");
  EXPECT_EQ(default_label(std::string()), "");
  EXPECT_EQ(none_label(std::nullopt), "none");
  EXPECT_EQ(copy_string_result(JsonValue("s")), "s");
  EXPECT_EQ(copy_string_result(JsonValue(5)), std::nullopt);
  EXPECT_EQ(copy_string_result(std::nullopt), std::nullopt);
  EXPECT_EQ(map_result_value(std::string("abc")), "YWJj");
  EXPECT_EQ(map_result_value(std::string("abcd")), "YWJjZA==");
  EXPECT_EQ(map_result_value(std::string("alpha\nbeta\n")), "YWxwaGEKYmV0YQo=");
  EXPECT_EQ(map_result_value(std::string(3000, '\0')), std::string(4000, 'A'));
  EXPECT_EQ(map_result_value(std::string()), "");
  EXPECT_EQ(map_result_value(std::nullopt), std::nullopt);
  EXPECT_EQ(path_or_value_to_string(std::filesystem::path("/a/b")), "/a/b");
  EXPECT_EQ(path_or_value_to_string(std::filesystem::path("")), "");
  EXPECT_EQ(path_or_value_to_string(std::filesystem::path("rel")), (std::filesystem::current_path() / "rel").string());
  EXPECT_EQ(user_from_values("alice", "bob"), "alice");
  EXPECT_EQ(user_from_values(nullptr, "bob"), "bob");
  EXPECT_EQ(user_from_values(nullptr, "\xFF"), std::nullopt);
  EXPECT_EQ(default_root_user(std::nullopt), "root");
  EXPECT_EQ(error_to_string(std::make_error_code(std::errc::timed_out)), "Connection timed out");
  EXPECT_EQ(display_to_string(false, "/d"), std::nullopt);
  EXPECT_EQ(display_to_string(true, "/d"), "/d/logs/events.jsonl");
}

}  // namespace
}  // namespace pelk
