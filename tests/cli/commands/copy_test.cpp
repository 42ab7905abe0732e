// The client side of the copy commands: operands to endpoints, and the text report.
#include "cli/commands/copy.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json/parse.h"

namespace pelk::cli {
namespace {

// Stands in for the real alias lookup. It knows two names and answers NotFound for every other
// one, so a NotFound in these tests means that the prefix of an operand was taken as a host and
// looked up.
Result<void> only_web(const std::string& name) {
  if (name == "web" || name == "g") return {};
  return fail(ErrorCode::NotFound, "unknown host alias '" + name + "'");
}

TEST(CopyCommand, OperandsBecomeEndpoints) {
  // Local operands come back absolute, so the expected paths are built from the folder the test
  // happens to run in.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string operand;
    std::optional<std::string> host;
    std::string path;
  };
  // The first colon splits host from path, so 'web:a:b' gives host 'web' and path 'a:b'. A slash
  // before the colon ('./x:y') or nothing before it (':x') makes the operand local. A final '/' or
  // '/.' must survive joining with the current folder: 'out/' and 'out' stay different paths.
  const Case cases[] = {
      {"web:/etc/hosts", "web", "/etc/hosts"}, {"web:", "web", ""},         {"web:a:b", "web", "a:b"},
      {"./x:y", std::nullopt, cwd + "/x:y"},   {"g:/tmp/x", "g", "/tmp/x"},
      {":x", std::nullopt, cwd + "/:x"},
      {".", std::nullopt, cwd + "/."},         {"out/.", std::nullopt, cwd + "/out/."},
      {"out/", std::nullopt, cwd + "/out/"},   {"out", std::nullopt, cwd + "/out"},
  };
  for (const auto& c : cases) {
    auto e = parse_copy_operand(c.operand, only_web);
    ASSERT_TRUE(e) << c.operand << ": " << e.error().message;
    EXPECT_EQ(e->host, c.host) << c.operand;
    EXPECT_EQ(e->path, c.path) << c.operand;
  }
  // A one-letter prefix is a host like any other here: drive letters are a Windows rule.
  for (std::string operand : {"notes:plan.txt", "c:x.txt"}) {
    auto bad = parse_copy_operand(operand, only_web);
    ASSERT_FALSE(bad) << operand;
    EXPECT_EQ(bad.error().code, ErrorCode::NotFound);
    // The hint offers the same operand with './' in front, the spelling that the table above shows
    // to be read as a local path.
    EXPECT_TRUE(bad.error().hint->ends_with("./" + operand)) << *bad.error().hint;
  }
  EXPECT_EQ(local_copy_endpoint("").error().message, "empty path");
}

TEST(CopyCommand, FirstBadSourceIsReportedAndNothingIsBuilt) {
  // The last operand, 'web:/z', is the destination and would resolve. Both sources have unknown
  // hosts, so the hint shows which one was looked at first.
  Cp cmd{{"ab:/x", "bc:/y", "web:/z"}, {}};
  auto request = cp_request(cmd, only_web);
  ASSERT_FALSE(request);
  EXPECT_NE(request.error().hint->find("'ab' in 'ab:/x'"), std::string::npos);
}

// Each copy option reaches the request field of its meaning (`--force` is the request's `all`).
TEST(CopyCommand, EachOptionLandsInItsOwnRequestField) {
  struct Case {
    const char* option;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(CopyOpts&);
    CopyOptions expected;
  };
  const Case cases[] = {
      {"--checksum", [](CopyOpts& o) { o.checksum = true; }, CopyOptions{.checksum = true}},
      {"--exclude", [](CopyOpts& o) { o.exclude = {"*.o"}; }, CopyOptions{.exclude = {"*.o"}}},
      {"--delete", [](CopyOpts& o) { o.delete_ = true; }, CopyOptions{.delete_ = true}},
      {"--dry-run", [](CopyOpts& o) { o.dry_run = true; }, CopyOptions{.dry_run = true}},
      {"--links", [](CopyOpts& o) { o.links = true; }, CopyOptions{.links = true}},
      {"--verify", [](CopyOpts& o) { o.verify = true; }, CopyOptions{.verify = true}},
      {"--force", [](CopyOpts& o) { o.force = true; }, CopyOptions{.all = true}},
  };
  for (const auto& c : cases) {
    Cp cmd{{"web:/a", "out"}, {}};
    c.set(cmd.opts);
    auto request = cp_request(cmd, only_web);
    ASSERT_TRUE(request) << c.option << ": " << request.error().message;
    // Comparing the whole struct also catches an option that sets a second field by mistake.
    EXPECT_EQ(request->opts, c.expected) << c.option;
  }
}

TEST(CopyCommand, SizeAndReportText) {
  EXPECT_EQ(copy_size_text(1023), "1023 B");
  EXPECT_EQ(copy_size_text(1024), "1.0 KB");
  // 1048575 / 1024 is 1023.999, which rounds to 1024.0: the unit follows the exact byte count, not
  // the rounded text.
  EXPECT_EQ(copy_size_text(1048575), "1024.0 KB");
  EXPECT_EQ(copy_size_text(1073741824), "1.00 GB");
  CopyResult r;
  r.files = 3;
  r.bytes = 1536;
  r.dirs = 1;
  r.unchanged = 2;
  r.duration_ms = 400;
  r.targets = {"web:/srv/app"};
  r.changed = {"+ web:/srv/app/a"};
  r.skipped_paths = {"x (special file)"};
  r.skipped = 1;
  EXPECT_EQ(copy_result_text(r),
            "copied 3 file(s), 1.5 KB, 1 new dir(s), 2 unchanged, 0.4s, skipped 1\n-> web:/srv/app\n+ web:/srv/app/a\n"
            "[skipped] x (special file)\n");
  // Once a digest is set, the report drops the lines for changed paths, although r.changed is
  // still filled.
  r.sha256 = std::string(64, 'a');
  EXPECT_EQ(copy_result_text(r).find("+ web"), std::string::npos);
}

// An answer that does not read as a copy result says so once, with the reader's words.
TEST(CopyCommand, AnAnswerThatDoesNotReadIsInternal) {
  // Every field up to 'changed' is present, so the missing 'duration_ms' is what the reader names.
  auto value = parse_json_value(R"({"files":1,"bytes":2,"dirs":0,"unchanged":0,"targets":[],"changed":[]})");
  ASSERT_TRUE(value);
  auto bad = report_copy_result(std::move(*value), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), error_new(ErrorCode::Internal, "unexpected response: missing field `duration_ms`"));
}

}  // namespace
}  // namespace pelk::cli
