// The Windows data folder and home folder, from the environment as the wide (UTF-16) variables
// hold it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment_text.h"
#include "platform/path_text.h"
#include "platform/windows/wide_text.h"
#include "store/data_dir.h"
#include "store/data_dir_resolution.h"

namespace pelk {
namespace {

// Sets or unsets a variable through the wide environment (so non-ASCII text survives), restoring
// it at the end.
class WideEnv {
 public:
  // The old value is copied into a string before set() runs, because the pointer from _wgetenv may
  // not stay valid once the environment changes.
  WideEnv(const char* name, std::optional<std::string> value) : name_(win::wide(name)) {
    if (const wchar_t* old = ::_wgetenv(name_.c_str())) old_ = old;
    set(value ? std::optional<std::wstring>(win::wide(*value)) : std::nullopt);
  }
  // Restores the old value, or removes the variable again if it did not exist before.
  ~WideEnv() { set(old_); }
  // A copy would restore the variable a second time, possibly after a later guard had changed it.
  WideEnv(const WideEnv&) = delete;
  WideEnv& operator=(const WideEnv&) = delete;

 private:
  void set(const std::optional<std::wstring>& value) { ::_wputenv_s(name_.c_str(), value ? value->c_str() : L""); }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsDataFolder, LocalAppDataFirstThenTheProfileFolder) {
  // An input without a value unsets that variable; a missing folder means that default_data_dir
  // must fail.
  struct Case {
    std::optional<std::string> local_app_data;
    std::optional<std::string> user_profile;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\AppData\\Local", "C:\\Users\\me", "C:\\Users\\me\\AppData\\Local\\pelk"},
      {std::nullopt, "C:\\Users\\J\xC3\xBCrgen", "C:\\Users\\J\xC3\xBCrgen\\AppData\\Local\\pelk"},
      {"relative\\folder", "D:\\home", "D:\\home\\AppData\\Local\\pelk"},  // only absolute folders count
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both guards live for one pass of the loop, so the real values are back before the next case,
    // also after continue or a failed ASSERT.
    WideEnv local("LOCALAPPDATA", c.local_app_data);
    WideEnv profile("USERPROFILE", c.user_profile);
    auto dir = default_data_dir();
    if (!c.folder) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().code, ErrorCode::Io);
      EXPECT_EQ(dir.error().message, "cannot determine the user's data folder");
      EXPECT_EQ(dir.error().hint, "choose the data directory with --home / PELK_HOME");
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(path_utf8(*dir), *c.folder);
  }
}

TEST(WindowsDataFolder, AnExplicitFolderWithForwardSlashesIsTheBackslashedOne) {
  EXPECT_EQ(path_utf8(data_root_from_text("C:/Users/me/agent-home")), "C:\\Users\\me\\agent-home");
  // A trailing slash is dropped, so both spellings name one folder.
  EXPECT_EQ(path_utf8(data_root_from_text("C:/Users/me/agent-home/")), "C:\\Users\\me\\agent-home");
  EXPECT_EQ(data_root_from_text("C:/a/b"), data_root_from_text("C:\\a\\b"));
}

TEST(WindowsDataFolder, HomeIsUserProfileElseTheAccountsProfileFolder) {
  {
    // The inner block ends this guard before the next one is made, so the second guard saves the
    // real value and not this test folder.
    WideEnv profile("USERPROFILE", "C:\\Users\\J\xC3\xBCrgen");
    auto home = home_dir_or_error();
    ASSERT_TRUE(home);
    EXPECT_EQ(path_utf8(*home), "C:\\Users\\J\xC3\xBCrgen");
  }
  WideEnv profile("USERPROFILE", std::nullopt);
  auto home = home_dir_or_error();
  ASSERT_TRUE(home) << home.error().message;  // the process token's profile folder
  // The account's folder differs between machines, so only its being absolute can be checked.
  EXPECT_TRUE(home->is_absolute()) << path_utf8(*home);
}

TEST(WindowsDataFolder, EnvironmentTextIsReadAsUtf8) {
  // The text is set as UTF-16 and must come back as the same UTF-8 bytes, whatever the active code
  // page.
  WideEnv v("PELK_TEST_TEXT", "\xE5\xAF\x86 \xC3\xA9");
  EXPECT_EQ(environment_text("PELK_TEST_TEXT"), "\xE5\xAF\x86 \xC3\xA9");
  WideEnv unset("PELK_TEST_TEXT_UNSET", std::nullopt);
  EXPECT_FALSE(environment_text("PELK_TEST_TEXT_UNSET"));
}

TEST(WideText, RoundTripsAndReplacesWhatIsNotText) {
  const std::string text = "a\xC3\xA9\xE5\xAF\x86\xF0\x9F\x94\x91";
  EXPECT_EQ(win::narrow(win::wide(text)), text);
  // One character beyond U+FFFF takes two UTF-16 units, a surrogate pair.
  EXPECT_EQ(win::wide("\xF0\x9F\x94\x91").size(), 2u);
  // A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8; its neighbours
  // survive.
  EXPECT_EQ(win::narrow(std::wstring{L'x', wchar_t(0xD800), L'y'}), "x\xEF\xBF\xBDy");
  EXPECT_EQ(win::narrow(std::wstring{wchar_t(0xDC00)}), "\xEF\xBF\xBD");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(win::narrow(win::wide("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // Each of the two invalid bytes gets its own replacement character.
  EXPECT_EQ(win::narrow(win::wide("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  EXPECT_TRUE(win::error_text(2).ends_with("(os error 2)")) << win::error_text(2);
}

}  // namespace
}  // namespace pelk
