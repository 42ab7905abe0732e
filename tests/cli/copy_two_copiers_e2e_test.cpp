// Two copies of one fresh tree to one new name at once, from two processes that know nothing of
// each other (each without a daemon), up and down: a copy that says it succeeded left the whole
// tree there, never a mix of the two or a tree missing what the other removed; the other succeeds
// with the same tree or fails naming the destination. The host's tar holds both archives partway
// until both copies are under way, so they overlap on any machine.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/background_client.h"
#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "support/tar_gate.h"

namespace pelk::test {
namespace {

// The entries beside `target` whose names end as partial names do.
std::vector<std::string> partial_names_beside(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".pelk-part")) names.push_back(name);
  }
  return names;
}

TEST(TwoCopiers, OneFreshTreeToOneNameIsWholeOrTheCopyFails) {
  TempDir local("pelk-two-local");
  TempDir remote("pelk-two-remote");
  constexpr int kFiles = 300;
  const std::string block(4 << 10, 'y');
  // A third of each archive passes before the gate holds it.
  TarGate gate(kFiles / 3 * (512 + block.size()));
  if (!gate.available()) GTEST_SKIP() << "no tar or bash on this machine";
  RemotePelk p("", SshdOptions{.extra_config = {gate.path_line()}});
  const std::map<std::string, std::string> env{{"PELK_COPY_STALL_SECS", "3600"}};
  for (const fs::path& root : {local.path() / "src", remote.path() / "src"}) {
    for (int i = 0; i < kFiles; ++i) write_all(root / fmt::format("d{}/f{:04}.bin", i % 3, i), block + std::to_string(i));
  }
  struct Case {
    const char* name;
    bool up;
  };
  const Case cases[] = {{"up", true}, {"down", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = (c.up ? local.path() : remote.path()) / "src";
    const fs::path to = (c.up ? remote.path() : local.path()) / fmt::format("c{}", n++);
    // The source's own snapshot: the two sources were written at different times.
    const auto expected = snapshot(from);
    const std::vector<std::string> args = {"--no-daemon", "--json", c.up ? "upload" : "download", "web",
                                           from.string(), to.string()};
    gate.shut();
    ProcessResult first;
    ProcessResult second;
    {
      Background a(p, args, env);
      ASSERT_TRUE(wait_until([&] { return gate.held() >= 1 || a.finished; }));
      Background b(p, args, env);
      ASSERT_TRUE(wait_until([&] { return gate.held() >= 2 || b.finished || a.finished; }));
      gate.open();
      first = a.wait();
      second = b.wait();
    }
    int succeeded = 0;
    for (const ProcessResult* r : {&first, &second}) {
      if (r->exit_code == 0) {
        ++succeeded;
        EXPECT_EQ(Json::parse(r->out)["files"], kFiles) << r->out;
        continue;
      }
      // A copy that did not get the name says which name it could not take.
      const std::string said = r->out + r->err;
      EXPECT_NE(said.find(to.string()), std::string::npos) << r->exit_code << said;
    }
    // One of the two always gets the name, and what stands there is the source tree, whole.
    EXPECT_GE(succeeded, 1) << first.err << second.err;
    ASSERT_TRUE(fs::exists(to)) << first.err << second.err;
    const auto got = snapshot(to);
    EXPECT_EQ(got.size(), expected.size()) << first.out << second.out;
    for (const auto& [rel, what] : expected) {
      const auto it = got.find(rel);
      if (it == got.end() || it->second != what) {
        ADD_FAILURE() << rel << ": " << (it == got.end() ? "missing" : it->second) << " instead of " << what << "\n"
                      << first.exit_code << first.out << first.err << "\n"
                      << second.exit_code << second.out << second.err;
        break;
      }
    }
    // Neither copy left a staging folder or a partial file behind.
    EXPECT_TRUE(partial_names_beside(to).empty()) << fmt::format("{}", fmt::join(partial_names_beside(to), " "));
  }
}

}  // namespace
}  // namespace pelk::test
