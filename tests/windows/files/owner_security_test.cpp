/*
 * Checks the owner-only access lists as text, as Windows parses them, and as the basis for
 * decisions about who may write. The table tests pass in a fixed user SID, so their results do not
 * depend on the account that runs them. Built text goes through SecurityDescriptor::from_sddl and
 * access_list_of to become AccessEntry values, the same type that the write and replace decisions
 * take as input. The remaining tests cover malformed text, the SID of the account running the
 * tests, and applying the list to a real file and folder.
 */
#include "platform/windows/owner_security.h"

#include <windows.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pelk::win {
namespace {

// The expected texts below spell this SID out again, so a change here has to be made there too.
// The owner table also depends on its ending, 1001.
constexpr std::string_view kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST(OwnerOnlySddl, TextsForFilesFoldersAndThePipe) {
  struct Case {
    // Owned, so the built text is still alive when the loop compares it.
    std::string made;
    std::string_view expected;
  };
  const Case cases[] = {
      {owner_only_file_sddl_for(kUser, true),
       "D:P(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {owner_only_file_sddl_for(kUser, false),
       "D:P(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;FA;;;SY)(A;;FA;;;BA)"},
      {owner_only_pipe_sddl_for(kUser), "D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;GA;;;SY)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.made, c.expected);
}

// Parses the same three texts with Windows and compares the entries, which catches text that looks
// right but means something else. FA must come back as FILE_ALL_ACCESS, while GA stays the
// unmapped GENERIC_ALL.
TEST(OwnerOnlySddl, BuildsAProtectedListOfTheUserSystemAndAdministrators) {
  const std::string user(kUser);
  const std::string system(kLocalSystemSid);
  const std::string admins(kAdministratorsSid);
  // OICI in the text: 1 | 2 = 3 in the entry's flags.
  constexpr std::uint8_t kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  constexpr std::uint8_t kAllow = ACCESS_ALLOWED_ACE_TYPE;
  struct Case {
    std::string sddl;
    std::vector<AccessEntry> entries;
  };
  const Case cases[] = {
      {owner_only_file_sddl_for(kUser, true),
       {{kAllow, kInherit, FILE_ALL_ACCESS, user},
        {kAllow, kInherit, FILE_ALL_ACCESS, system},
        {kAllow, kInherit, FILE_ALL_ACCESS, admins}}},
      {owner_only_file_sddl_for(kUser, false),
       {{kAllow, 0, FILE_ALL_ACCESS, user}, {kAllow, 0, FILE_ALL_ACCESS, system}, {kAllow, 0, FILE_ALL_ACCESS, admins}}},
      // The pipe's list has no entry for the administrators.
      {owner_only_pipe_sddl_for(kUser), {{kAllow, 0, GENERIC_ALL, user}, {kAllow, 0, GENERIC_ALL, system}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto descriptor = SecurityDescriptor::from_sddl(c.sddl);
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    auto list = access_list_of(descriptor->get());
    ASSERT_TRUE(list) << list.error().message;
    // The P in "D:P" is what keeps entries of the parent folder from being inherited into the
    // list.
    EXPECT_TRUE(list->is_protected);
    // Vector equality also fixes the order of the entries: user, system, then administrators.
    EXPECT_EQ(list->entries, c.entries);
  }
}

TEST(OwnerOnlySddl, BadTextIsRefusedWithTheSystemsError) {
  // Only the SID field is malformed, so the failure comes from parsing the account and not from
  // the shape of the entry.
  auto descriptor = SecurityDescriptor::from_sddl("D:P(A;;FA;;;not-a-sid)");
  ASSERT_FALSE(descriptor);
  EXPECT_NE(descriptor.error().message.find("(os error "), std::string::npos) << descriptor.error().message;
}

// Owners are matched as whole SIDs. The row ending in -100 is a proper prefix of kUser, which ends
// in -1001, so a prefix comparison would wrongly accept it. An empty owner is not trusted either.
TEST(OwnerTrust, TheUserSystemAndAdministratorsAreTrustedOwners) {
  const struct {
    std::string_view owner;
    bool trusted;
  } cases[] = {
      {kUser, true},
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"S-1-5-21-1004336348-1177238915-682003330-1002", false},
      {"S-1-5-21-1004336348-1177238915-682003330-100", false},
      {"S-1-1-0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_sid_trusted(c.owner, kUser), c.trusted) << c.owner;
}

// Ties the variants that look up the account themselves to the ones that take a SID: with the
// current user's SID both must give identical text.
TEST(OwnerTrust, TheCurrentUserHasAnAccountSid) {
  auto me = current_user_sid();
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_TRUE(me->starts_with("S-1-5-")) << *me;
  auto file_text = owner_only_file_sddl(true);
  ASSERT_TRUE(file_text);
  EXPECT_EQ(*file_text, owner_only_file_sddl_for(*me, true));
  auto pipe_text = owner_only_sddl();
  ASSERT_TRUE(pipe_text);
  EXPECT_EQ(*pipe_text, owner_only_pipe_sddl_for(*me));
}

TEST(OthersMayWrite, OnlyWritingEntriesForOtherAccountsCount) {
  const std::string user(kUser);
  constexpr std::uint8_t kAllow = ACCESS_ALLOWED_ACE_TYPE;
  constexpr std::uint8_t kDeny = ACCESS_DENIED_ACE_TYPE;
  const struct {
    std::string_view what;
    std::vector<AccessEntry> entries;
    // Tells a missing list from an empty one, which have the same zero entries but opposite
    // meanings: without a list Windows grants everyone access, with an empty one it grants nobody
    // any.
    bool present;
    bool expected;
  } cases[] = {
      {"owner-only", {{kAllow, 3, FILE_ALL_ACCESS, user}, {kAllow, 3, FILE_ALL_ACCESS, "S-1-5-18"}}, true, false},
      {"everyone full", {{kAllow, 0, FILE_ALL_ACCESS, "S-1-1-0"}}, true, true},
      {"users may add files", {{kAllow, 0, FILE_ADD_FILE, "S-1-5-32-545"}}, true, true},
      {"everyone reads", {{kAllow, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, "S-1-1-0"}}, true, false},
      {"only for new children", {{kAllow, INHERIT_ONLY_ACE | 3, FILE_ALL_ACCESS, "S-1-1-0"}}, true, false},
      {"a denial", {{kDeny, 0, FILE_ALL_ACCESS, "S-1-1-0"}}, true, false},
      {"creator owner", {{kAllow, 0, GENERIC_ALL, "S-1-3-0"}}, true, false},
      {"another account generic write", {{kAllow, 0, GENERIC_WRITE, "S-1-5-21-1-2-3-1002"}}, true, true},
      {"no list at all", {}, false, true},
      {"an empty list", {}, true, false},
  };
  for (const auto& c : cases) {
    // Each row is marked protected, so this table shows nothing about how that flag affects the
    // answer.
    AccessList list{true, c.entries};
    EXPECT_EQ(others_may_write(list, c.present, kUser), c.expected) << c.what;
  }
}

// A folder made under C:\ inherits "Authenticated Users: Modify": the owner-only list ends that,
// while a list someone protected on purpose is left alone (and the folder refused).
TEST(OwnerOnlyListWouldHelp, OnlyAListThatIsNotProtectedIsReplaced) {
  const std::string user(kUser);
  constexpr std::uint8_t kInherited = INHERITED_ACE;
  // Contains write rights, so the Authenticated Users entry counts as writing by others.
  constexpr std::uint32_t kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  const AccessEntry mine{ACCESS_ALLOWED_ACE_TYPE, kInherited, FILE_ALL_ACCESS, user};
  const AccessEntry authenticated_users{ACCESS_ALLOWED_ACE_TYPE, kInherited, kModify, "S-1-5-11"};
  const struct {
    std::string_view what;
    AccessList list;
    bool present;
    bool expected;
  } cases[] = {
      {"inherited from C:\\", {false, {mine, authenticated_users}}, true, true},
      {"the same entries protected", {true, {mine, authenticated_users}}, true, false},
      {"owner-only already", {false, {mine}}, true, false},
      {"no list at all", {false, {}}, false, true},
  };
  // True needs both conditions: others may write, and the list is not protected. The third row
  // fails the first condition and the second row fails the other.
  for (const auto& c : cases) EXPECT_EQ(owner_only_list_would_help(c.list, c.present, kUser), c.expected) << c.what;
}

TEST(RestrictToOwner, FilesAndFoldersAcceptTheOwnerOnlyList) {
  // Wine accepts the list but reads back its default one, so only the calls' success shows here.
  test::TempDir tmp;
  auto file = tmp.write("secret.txt", "x");
  auto folder = tmp / "private";
  std::filesystem::create_directory(folder);
  for (const auto& path : {file, folder}) {
    auto first = pelk::restrict_to_owner(path);
    EXPECT_TRUE(first) << first.error().message;
    // The second call meets a list that is already owner-only, so applying it must be repeatable.
    auto again = pelk::restrict_to_owner(path);
    EXPECT_TRUE(again) << again.error().message;
  }
  EXPECT_FALSE(pelk::restrict_to_owner(tmp / "missing"));
}

}  // namespace
}  // namespace pelk::win
