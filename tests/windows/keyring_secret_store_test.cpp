// The keyring back end end to end: secrets in the Credential Manager, their names in
// secrets.index.json of a temporary data folder (whose fresh instance id gives the credentials a
// service name no other test uses).
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "store/secret_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

// The credentials live outside the temporary folder and would outlast it, so each test has to
// remove them itself.
class KeyringSecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_secret_store(DataDir{home.path()});
    ASSERT_TRUE(opened) << opened.error().message;
    store = *opened;
  }
  // Names the secrets to remove one by one; a test that stores under another name must add it
  // here. Results are dropped because deleting a name that was not stored is a normal outcome.
  void TearDown() override {
    for (const char* name : {"user/api", "host/web1/password", "host/web1/sudo", "host/web1/passphrase"}) {
      (void)delete_secret(store, name);
    }
  }

  // Keeps a choice made in the surrounding environment from deciding the back end when SetUp opens
  // the store.
  test::ScopedEnv no_choice{"PELK_SECRET_BACKEND", nullptr};
  test::TempDir home;
  SecretStore store;
};

TEST_F(KeyringSecretStore, IsTheDefaultAndKeepsSecretsWithTheirNamesListed) {
  EXPECT_EQ(store.backend, SecretBackend::Keyring);
  EXPECT_TRUE(store.service.starts_with("pelk-"));
  ASSERT_TRUE(put_secret(store, "user/api", "one"));
  ASSERT_TRUE(put_secret(store, "user/api", "two"));
  ASSERT_TRUE(put_secret(store, "host/web1/password", "pw"));
  auto got = get_secret(store, "user/api");
  // Two layers: the result says whether the lookup worked, the optional inside it whether the
  // secret exists.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "two");
  // Two writes to user/api leave one name, and the names are sorted rather than kept in the order
  // of writing.
  EXPECT_EQ(home.read("secrets.index.json"), "[\n  \"host/web1/password\",\n  \"user/api\"\n]");

  auto removed = delete_secret(store, "user/api");
  ASSERT_TRUE(removed && removed->removed);
  auto missing = delete_secret(store, "user/api");
  // Deleting an absent secret succeeds and reports removed as false.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->removed);
  EXPECT_EQ(home.read("secrets.index.json"), "[\n  \"host/web1/password\"\n]");
  auto gone = get_secret(store, "user/api");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(KeyringSecretStore, ATooLongValueIsRefusedWithTheFileBackEndHintAndLeavesTheIndex) {
  auto refused = put_secret(store, "user/api", std::string(1281, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Secret);
  EXPECT_TRUE(refused.error().message.starts_with("keyring write failed: ")) << refused.error().message;
  EXPECT_EQ(refused.error().hint, "set PELK_SECRET_BACKEND=file to use the encrypted file backend");
  // No index file may appear, or it would list a name that has no secret behind it.
  EXPECT_FALSE(std::filesystem::exists(home / "secrets.index.json"));
}

TEST_F(KeyringSecretStore, HostSecretsGoTogether) {
  ASSERT_TRUE(put_secret(store, "host/web1/password", "a"));
  ASSERT_TRUE(put_secret(store, "host/web1/sudo", "b"));
  // Takes the bare host name and finds the secrets stored under host/web1/ by itself.
  delete_host_secrets(store, "web1");
  for (const char* name : {"host/web1/password", "host/web1/sudo"}) {
    auto got = get_secret(store, name);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << name;
  }
  // Removing the last name leaves an empty array, not a missing file.
  EXPECT_EQ(home.read("secrets.index.json"), "[]");
}

}  // namespace
}  // namespace pelk
