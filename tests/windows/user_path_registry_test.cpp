// The user PATH edit on the registry, for real, on a value name of the test's own under
// HKEY_CURRENT_USER\Environment (removed afterwards), so the account's own Path is never touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/path_text.h"
#include "platform/user_environment.h"
#include "platform/windows/wide_text.h"
#include "store/path_edit.h"
#include "store/path_entries.h"
#include "support/scoped_env.h"

namespace pelk {
namespace {

class UserPathRegistry : public ::testing::Test {
 protected:
  // The name ends in eight hex digits, zero-padded, so 0x1a2b gives PelkTestPath00001a2b. With
  // read_system off, the machine's own PATH cannot influence a result.
  void SetUp() override {
    std::random_device random;
    places.user_value = fmt::format("PelkTestPath{:08x}", random());
    places.read_system = false;
  }
  // The result is ignored because some tests never create the value, and then there is nothing to
  // delete.
  void TearDown() override {
    std::wstring name = win::wide(places.user_value);
    (void)::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", name.c_str());
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
  // whatever the value held before.
  void put(const std::string& text, DWORD type) {
    std::wstring name = win::wide(places.user_value);
    std::wstring data = win::wide(text);
    // The size is in bytes and includes the terminating zero: "C:\Tools" has 8 characters, so (8 +
    // 1) * 2 = 18.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), type, data.c_str(),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // Empty for a value that does not exist, which is a successful read. A failed read also returns
  // empty but marks the test as failed, so the two cannot be confused.
  std::optional<RegistryText> value() {
    auto read = read_registry_text(RegistryRoot::CurrentUser, "Environment", places.user_value);
    EXPECT_TRUE(read) << read.error().message;
    if (!read) return std::nullopt;
    return *read;
  }

  PathPlaces places;
  const std::filesystem::path folder = path_from_utf8("C:\\Program\\pelk");
};

// Remove runs first, while the value is still absent, to show that it does not create an empty
// one. Add then creates the value, as expandable text.
TEST_F(UserPathRegistry, WithoutAValueAddWritesTheFolderAloneAndRemoveWritesNothing) {
  ASSERT_TRUE(remove_from_user_path(folder, places));
  EXPECT_FALSE(value());
  ASSERT_TRUE(add_to_user_path(folder, places));
  auto v = value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "C:\\Program\\pelk");
  EXPECT_EQ(v->type, kRegistryExpandText);
}

TEST_F(UserPathRegistry, EditsKeepTheValueTypeAndItsReferencesUnexpanded) {
  for (DWORD type : {DWORD(REG_SZ), DWORD(REG_EXPAND_SZ)}) {
    // The second entry is the same folder in other case and with a trailing backslash. Adding
    // drops it along with the empty entry and puts the folder in front in its given spelling; the
    // %USERPROFILE% entry must come through as written.
    put("C:\\Tools;c:\\PROGRAM\\pelk\\;;%USERPROFILE%\\bin", type);
    ASSERT_TRUE(add_to_user_path(folder, places));
    auto added = value();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->text, "C:\\Program\\pelk;C:\\Tools;%USERPROFILE%\\bin");
    EXPECT_EQ(added->type, type);
    // Works on the value the add has just written, so the pair shows that removing undoes adding,
    // except for the entries already tidied away.
    ASSERT_TRUE(remove_from_user_path(folder, places));
    auto removed = value();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "C:\\Tools;%USERPROFILE%\\bin");
    EXPECT_EQ(removed->type, type);
  }
}

TEST_F(UserPathRegistry, RemovingAFolderNotThereStillDropsEmptyEntries) {
  put("C:\\x;;C:\\y", REG_EXPAND_SZ);
  ASSERT_TRUE(remove_from_user_path(folder, places));
  auto v = value();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "C:\\x;C:\\y");
}

// The semicolon separates PATH entries, so this folder would be read back as two, C:\Has and Semi.
// The refusal must come before anything is written.
TEST_F(UserPathRegistry, AFolderNamedWithASemicolonIsNotAdded) {
  put("C:\\Tools", REG_EXPAND_SZ);
  auto refused = add_to_user_path(path_from_utf8("C:\\Has;Semi"), places);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Io);
  EXPECT_EQ(refused.error().message, "cannot put C:\\Has;Semi on PATH: the folder name contains ';'");
  EXPECT_EQ(value()->text, "C:\\Tools");
}

TEST_F(UserPathRegistry, LocateExpandsReferencesOfTheUserValue) {
  test::ScopedEnv where("PELK_TEST_PROGRAM_DIR", "C:\\Program\\pelk");
  // Expands to C:\Program\pelk\, which matches the folder despite the trailing backslash.
  put("C:\\Tools;%PELK_TEST_PROGRAM_DIR%\\", REG_EXPAND_SZ);
  auto status = locate_program_on_new_terminal_path(folder, places);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->on_user_path);
  EXPECT_FALSE(status->on_system_path);
  EXPECT_FALSE(status->unclosed_quote);

  // As REG_SZ the reference stays text, and so names no folder.
  put("C:\\Tools;%PELK_TEST_PROGRAM_DIR%\\", REG_SZ);
  auto plain = locate_program_on_new_terminal_path(folder, places);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->on_user_path);
}

TEST_F(UserPathRegistry, LocateReportsAnUnclosedQuoteAndReadsTheMachineValue) {
  // The quote opens before C:\Odd and never closes. The report holds the text from the quote up to
  // the next semicolon, with the quote included.
  put("\"C:\\Odd;C:\\Tools", REG_EXPAND_SZ);
  // What the machine's PATH holds is unknown here, so on_system_path is not checked, only that the
  // lookup succeeds with it included.
  places.read_system = true;
  auto status = locate_program_on_new_terminal_path(folder, places);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->unclosed_quote, "\"C:\\Odd");
}

// Both the type and the text matter: plain text keeps its reference, and expandable text without
// one comes back unchanged.
TEST_F(UserPathRegistry, ExpansionOnlyForExpandableTextWithAReference) {
  test::ScopedEnv where("PELK_TEST_PROGRAM_DIR", "C:\\P");
  EXPECT_EQ(expand_registry_text({"%PELK_TEST_PROGRAM_DIR%\\bin", kRegistryExpandText}), "C:\\P\\bin");
  EXPECT_EQ(expand_registry_text({"%PELK_TEST_PROGRAM_DIR%\\bin", kRegistryText}), "%PELK_TEST_PROGRAM_DIR%\\bin");
  EXPECT_EQ(expand_registry_text({"C:\\plain", kRegistryExpandText}), "C:\\plain");
}

// A missing key is an error, unlike a missing value, which reads as empty. Error 2 is the Windows
// code for "file not found".
TEST_F(UserPathRegistry, AKeyThatCannotBeOpenedIsAnIoErrorNamingIt) {
  auto read = read_registry_text(RegistryRoot::CurrentUser, "Software\\PelkNoSuchKey", "Path");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ErrorCode::Io);
  EXPECT_EQ(read.error().message, "open registry key Software\\PelkNoSuchKey: error 2");
}

// What other windows do with the message cannot be observed here, so returning at all is the
// result.
TEST(UserPathRegistryBroadcast, TheSettingsChangeBroadcastReturns) {
  broadcast_environment_change();  // bounded by its own 3 s time-out per window
  SUCCEED();
}

}  // namespace
}  // namespace pelk
