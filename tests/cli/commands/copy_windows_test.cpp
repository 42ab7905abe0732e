// Copy operands as Windows spells local paths: drive letters, backslashes, network paths.
#include "cli/commands/copy.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/path_text.h"

namespace pelk::cli {
namespace {

#ifdef _WIN32

// 'g' is accepted on purpose: when 'g:/tmp/x' still comes out local below, the drive rule has won
// over a host that exists.
Result<void> only_web(const std::string& name) {
  if (name == "web" || name == "g") return {};
  return fail(ErrorCode::NotFound, "unknown host alias '" + name + "'");
}

TEST(CopyCommandWindows, DriveLettersAndNetworkPathsAreLocal) {
  const std::string cwd = path_utf8(std::filesystem::current_path());
  // The expected paths add their own backslash after cwd. In a drive root, where cwd already ends
  // with one, they would get two, so the test stops here.
  ASSERT_FALSE(cwd.ends_with("\\"));
  struct Case {
    std::string operand;
    std::optional<std::string> host;
    std::string path;
  };
  // Local paths get backslashes and have '..' folded: 'c:/data/../x.txt' becomes 'c:\x.txt', with
  // the case of the drive letter kept. A final separator or '.' stays. Text after a host is left
  // alone, so 'web:C:/x' keeps its forward slash. A backslash before the colon, as in 'dir\x:y',
  // makes the operand local just as a slash does.
  const Case cases[] = {
      {"C:\\data\\x.txt", std::nullopt, "C:\\data\\x.txt"},
      {"C:/data/x.txt", std::nullopt, "C:\\data\\x.txt"},
      {"c:/data/../x.txt", std::nullopt, "c:\\x.txt"},
      // A one-letter prefix is a drive here, even when a host has that name.
      {"g:/tmp/x", std::nullopt, "g:\\tmp\\x"},
      {"\\\\server\\share\\x", std::nullopt, "\\\\server\\share\\x"},
      {"//server/share/x", std::nullopt, "\\\\server\\share\\x"},
      {"C:\\", std::nullopt, "C:\\"},
      {"C:\\.", std::nullopt, "C:\\."},
      {"C:\\data\\", std::nullopt, "C:\\data\\"},
      {"web:/etc/hosts", "web", "/etc/hosts"},
      {"web:C:/x", "web", "C:/x"},
      {"./notes:plan.txt", std::nullopt, cwd + "\\notes:plan.txt"},
      {"dir\\x:y", std::nullopt, cwd + "\\dir\\x:y"},
      {":x", std::nullopt, cwd + "\\:x"},
      {".", std::nullopt, cwd + "\\."},
      {"out/.", std::nullopt, cwd + "\\out\\."},
      {"out\\.", std::nullopt, cwd + "\\out\\."},
      {"out/", std::nullopt, cwd + "\\out\\"},
      {"out\\", std::nullopt, cwd + "\\out\\"},
      {"out", std::nullopt, cwd + "\\out"},
      {"out/a/../b", std::nullopt, cwd + "\\out\\b"},
  };
  for (const auto& c : cases) {
    auto e = parse_copy_operand(c.operand, only_web);
    ASSERT_TRUE(e) << c.operand << ": " << e.error().message;
    EXPECT_EQ(e->host, c.host) << c.operand;
    EXPECT_EQ(e->path, c.path) << c.operand;
  }
  // A drive-relative path takes that drive's current folder.
  auto relative = parse_copy_operand("c:x.txt", only_web);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_FALSE(relative->host);
  // The current folder of drive C depends on the process, so only the end of the path can be
  // checked.
  EXPECT_TRUE(relative->path.ends_with("\\x.txt")) << relative->path;

  // A prefix longer than one letter is no drive, so it goes to the host lookup and fails there.
  auto bad = parse_copy_operand("notes:plan.txt", only_web);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(bad.error().hint->ends_with("./notes:plan.txt")) << *bad.error().hint;
}

TEST(CopyCommandWindows, UploadAndDownloadConvertOnlyTheLocalOperands) {
  const std::string cwd = path_utf8(std::filesystem::current_path());
  // The last word of an upload is the remote destination. It keeps '/srv/' as typed, while the two
  // sources before it become absolute Windows paths.
  auto up = upload_request(Upload{"web", {"a.txt", "C:/b.txt", "/srv/"}, {}}, only_web);
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_EQ(up->srcs.size(), 2u);
  EXPECT_EQ(up->srcs[0].path, cwd + "\\a.txt");
  EXPECT_EQ(up->srcs[1].path, "C:\\b.txt");
  EXPECT_EQ(up->dst.path, "/srv/");
  // A download turns the roles round: the source stays a remote path and the destination is
  // converted, with its final separator kept.
  auto down = download_request(Download{"web", {"/var/log/app.log", "C:/Users/me/"}, {}}, only_web);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(down->srcs.at(0).path, "/var/log/app.log");
  EXPECT_EQ(down->dst.path, "C:\\Users\\me\\");
  EXPECT_FALSE(down->dst.host);
}

#endif

}  // namespace
}  // namespace pelk::cli
