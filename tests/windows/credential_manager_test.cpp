// The Credential Manager behind the keyring back end, for real: each case works on credentials
// of a service name of its own and removes them again.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/credential_store.h"
#include "platform/windows/wide_text.h"
#include "store/secret_store.h"

namespace pelk {
namespace {

// Two random draws, each printed as eight hex digits, give a 16-digit suffix, so parallel runs and
// two calls within one test practically never meet on the same service name.
std::string test_service() {
  std::random_device random;
  return fmt::format("pelk-test{:08x}{:08x}", random(), random());
}

// Credentials outlive the process, so the fixture records every name passed to entry() and
// TearDown deletes them by rebuilding each entry from the service and name. Cleanup therefore also
// happens when a failed ASSERT ends the test early. A credential stored under another service is
// not covered.
class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.prepare()); }
  void TearDown() override {
    for (const auto& name : names) {
      auto entry = store.make_entry(service, name);
      // The test may already have deleted this credential, so the result is deliberately ignored.
      if (entry) (void)store.delete_credential(*entry);
    }
  }
  CredentialEntry entry(const std::string& name) {
    names.push_back(name);
    auto made = store.make_entry(service, name);
    EXPECT_TRUE(made);
    return *made;
  }

  CredentialStore& store = system_credential_store();
  const std::string service = test_service();
  std::vector<std::string> names;
};

TEST_F(CredentialManager, WriteReadReplaceAndDeleteOneCredential) {
  auto e = entry("host/web1/password");
  // The outer result tells whether the call worked, the inner optional whether a credential
  // exists; an absent credential is a success without a value.
  auto none = store.get_password(e);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.set_password(e, "first"));
  const std::string wide_value = "p\xC3\xA4ss \xF0\x9F\x94\x91 \xE5\xAF\x86\xE7\xA0\x81";  // ä, a key emoji, CJK
  ASSERT_TRUE(store.set_password(e, wide_value));
  auto got = store.get_password(e);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, wide_value);

  auto removed = store.delete_credential(e);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = store.delete_credential(e);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto gone = store.get_password(e);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(CredentialManager, TheCredentialIsAGenericOneNamedBySecretAndService) {
  auto e = entry("host/web1/password");
  EXPECT_EQ(e.target, "host/web1/password." + service);
  ASSERT_TRUE(store.set_password(e, "ab"));

  // Reading through the Win32 call instead of the store checks the stored form itself, which a
  // matching pair of encoding mistakes in the store would hide.
  std::wstring target = win::wide(e.target);
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(win::narrow(cred->UserName), "host/web1/password");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // UTF-16 little-endian code units, no terminator.
  ASSERT_EQ(cred->CredentialBlobSize, 4u);
  // "ab" is stored as the bytes 61 00 62 00. The length is passed explicitly because the literal
  // contains NUL bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), 4), std::string("a\0b\0", 4));
  ::CredFree(cred);
}

TEST_F(CredentialManager, ValuesUpTo1280CodeUnitsFitAndLongerOnesAreRefused) {
  auto e = entry("user/long");
  ASSERT_TRUE(store.set_password(e, std::string(1280, 'x')));
  auto got = store.get_password(e);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 1280u);
  // 640 characters beyond U+FFFF are 1280 units; one more unit is too many.
  std::string astral;
  // Each key emoji is a surrogate pair, so 640 × 2 = 1280 units, or 2560 bytes, which is the
  // system's limit for a credential blob.
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x94\x91";
  EXPECT_TRUE(store.set_password(e, astral));
  auto refused = store.set_password(e, std::string(1281, 'y'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Secret);
  // A refused write must leave the earlier value in place.
  auto kept = store.get_password(e);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, astral);
}

TEST_F(CredentialManager, TwoServicesNeverShareACredential) {
  const std::string other_service = test_service();
  auto mine = entry("user/token");
  // Made without entry() because nothing is ever written under this service, so there is nothing
  // to remove.
  auto theirs = store.make_entry(other_service, "user/token");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(store.set_password(mine, "mine"));
  auto other = store.get_password(*theirs);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// Through the secret store's own operations with the keyring back end: no file is needed to read.
TEST_F(CredentialManager, TheKeyringBackEndReadsWhatTheCredentialManagerHolds) {
  SecretStore secrets{.dir = DataDir{"C:\\pelk-test-unused"}, .service = service, .backend = SecretBackend::Keyring,
                      .credentials = &store};
  EXPECT_EQ(secrets.backend, SecretBackend::Keyring);
  auto absent = get_secret(secrets, "host/web2/sudo");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(*absent);
  // Writing through entry() registers the name for cleanup; get_secret finds the value only if it
  // derives the same target from service and name.
  ASSERT_TRUE(store.set_password(entry("host/web2/sudo"), "sudo-pw"));
  auto got = get_secret(secrets, "host/web2/sudo");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "sudo-pw");
}

}  // namespace
}  // namespace pelk
