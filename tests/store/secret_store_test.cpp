/*
 * Runs the secret store on its two back ends, an encrypted file in a temporary folder and a fake
 * credential store in place of the system keyring. A secret and its name in secrets.index.json are
 * stored separately, so a put or delete can succeed and still carry an index_error; the tests look
 * at the result, the secret and the index bytes. Further tests cover how the environment picks the
 * backend, what errors tell the user to do, and how lock files keep concurrent writers from losing
 * secrets.
 */
#include "store/secret_store.h"

#include "platform/path_text.h"
#include "support/child_processes.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using test::FakeCredentialStore;
using test::ScopedEnv;
using test::TempDir;

// Expected when a keyring refuses a write; a failed read or delete is expected without a hint.
const std::string kWriteHint = "set PELK_SECRET_BACKEND=file to use the encrypted file backend";

class SecretStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  DataDir dir{tmp.path()};
  // One credential store serves every store a test opens with it, so entries are kept apart only
  // by each folder's service name. Stores point to it, so it has to outlive them.
  FakeCredentialStore keyring;
  ScopedEnv no_pass{"PELK_MASTER_KEY", nullptr};
  ScopedEnv no_backend{"PELK_SECRET_BACKEND", nullptr};

  // Sets the backend after opening, so a test can choose one without touching the environment. The
  // returned copy keeps the service name and the pointer to the fixture's keyring.
  SecretStore open(SecretBackend backend) {
    auto store = open_secret_store(dir, keyring);
    EXPECT_TRUE(store);
    store->backend = backend;
    return *store;
  }
  // Reads from tmp, so it does not follow a test that points dir at another folder.
  std::string index_text() const { return tmp.read("secrets.index.json"); }
};

TEST_F(SecretStoreTest, BackendComesFromTheEnvironmentElseFromTheCredentialStore) {
  FakeCredentialStore broken("no credential store on this system");
  struct Case {
    const char* env;
    CredentialStore* credentials;
    std::optional<SecretBackend> backend;  // none: refused
  };
  // An explicit keyring is honoured even if the credential store is broken; only an unset choice
  // falls back to the file. An empty value counts as set and is refused, and the names are
  // case-sensitive.
  const Case cases[] = {
      {nullptr, &keyring, SecretBackend::Keyring},
      {nullptr, &broken, SecretBackend::File},
      {nullptr, &system_credential_store(), SecretBackend::File},
      {"file", &keyring, SecretBackend::File},
      {"keyring", &broken, SecretBackend::Keyring},
      {"", &keyring, std::nullopt},
      {"File", &keyring, std::nullopt},
      {"KEYRING", &keyring, std::nullopt},
      {"\xff", &broken, SecretBackend::File},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    ScopedEnv env("PELK_SECRET_BACKEND", c.env);
    auto store = open_secret_store(dir, *c.credentials);
    if (!c.backend) {
      // Every refused row has a text in env, so it can be printed here without the null check used
      // below.
      ASSERT_FALSE(store) << c.env;
      EXPECT_EQ(store.error().code, ErrorCode::Usage);
      EXPECT_EQ(store.error().message, fmt::format("unknown PELK_SECRET_BACKEND '{}' (use keyring|file)", c.env));
      continue;
    }
    ASSERT_TRUE(store) << (c.env ? c.env : "unset");
    EXPECT_EQ(store->backend, *c.backend) << (c.env ? c.env : "unset");
    // The instance id is kept in the folder, so loading it again gives the id the store was opened
    // with, whichever backend was picked.
    EXPECT_EQ(store->service, "pelk-" + *load_or_create_instance_id(dir));
  }
}

TEST_F(SecretStoreTest, BothBackEndsStoreReplaceListAndDelete) {
  for (auto backend : {SecretBackend::File, SecretBackend::Keyring}) {
    SCOPED_TRACE(secret_backend_name(backend));
    TempDir fresh;
    // open() works on the fixture's dir, so it is redirected here to give each backend an empty
    // folder.
    dir = DataDir{fresh.path()};
    auto store = open(backend);
    // The star unwraps the result, and the value inside is an empty optional: a missing secret is
    // an answer, not an error.
    EXPECT_EQ(*get_secret(store, "user/db"), std::nullopt);

    ASSERT_TRUE(put_secret(store, "user/db", "first"));
    ASSERT_TRUE(put_secret(store, "user/db", "second"));
    ASSERT_TRUE(put_secret(store, "host/web1/password", "pw"));
    EXPECT_EQ(*get_secret(store, "user/db"), "second");
    // Three puts leave two names, because replacing a value does not list its name again.
    EXPECT_EQ(*read_secret_index(store), (std::vector<std::string>{"host/web1/password", "user/db"}));
    EXPECT_TRUE(secret_index_contains(store, "user/db"));

    EXPECT_EQ(delete_secret(store, "user/db")->removed, true);
    // Deleting a name that is already gone succeeds and reports that nothing was removed.
    EXPECT_EQ(delete_secret(store, "user/db")->removed, false);
    EXPECT_EQ(*get_secret(store, "user/db"), std::nullopt);
    EXPECT_FALSE(secret_index_contains(store, "user/db"));
    EXPECT_EQ(*get_secret(store, "host/web1/password"), "pw");
  }
}

TEST_F(SecretStoreTest, KeyringCredentialsAreNamedAfterTheSecretAndTheFolder) {
  auto store = open(SecretBackend::Keyring);
  ASSERT_TRUE(put_secret(store, host_password_secret_name("web1"), "pw"));
  auto creds = keyring.credentials();
  ASSERT_EQ(creds.size(), 1u);
  // The credential name is the secret's name, a dot and the service, which ties the entry to this
  // folder.
  EXPECT_EQ(creds.begin()->first, "host/web1/password." + store.service);
  EXPECT_FALSE(std::filesystem::exists(tmp / "secrets.enc"));

  TempDir other;
  // Another folder has its own instance id and so another service name. The same secret name in
  // the same keyring therefore finds nothing.
  auto second = open_secret_store(DataDir{other.path()}, keyring);
  ASSERT_TRUE(second);
  EXPECT_NE(second->service, store.service);
  EXPECT_EQ(*get_secret(*second, host_password_secret_name("web1")), std::nullopt);
}

TEST_F(SecretStoreTest, IndexIsPrettyPrintedInByteOrderWithoutAFinalLineFeed) {
  auto store = open(SecretBackend::Keyring);
  // The second "a" replaces the first and must not appear twice in the index.
  for (const char* name : {"b", "a", "B", "a"}) ASSERT_TRUE(put_secret(store, name, "v"));
  EXPECT_EQ(index_text(), "[\n  \"B\",\n  \"a\",\n  \"b\"\n]");
  for (const char* name : {"a", "b", "B"}) ASSERT_TRUE(delete_secret(store, name));
  // Deleting the last name leaves a file holding an empty list; the file is not removed.
  EXPECT_EQ(index_text(), "[]");
}

// A damaged index is named, never read as an empty list: that would answer "no secrets" while the
// store holds them.
TEST_F(SecretStoreTest, AnIndexThatIsNotAnArrayOfStringsIsNamed) {
  auto store = open(SecretBackend::Keyring);
  const auto path = path_utf8(tmp / "secrets.index.json");
  const Error damaged = error_with_hint(error_new(ErrorCode::Io, path + " is not a list of secret names"),
                                        "fix or delete that file: it only lists the names of the stored secrets");
  // An empty or blank file is cut short too: what is written always holds a list, "[]" when empty.
  for (std::string text : {"{}", "[\"a\",", "[\"a\", 1]", "[\"a\"] x", "[\n  \"us", "", "\n", " \n"}) {
    tmp.write("secrets.index.json", text);
    auto names = read_secret_index(store);
    ASSERT_FALSE(names) << text;
    EXPECT_EQ(names.error(), damaged) << text;
    // An unreadable index also answers false, so false here does not prove that the secret is
    // absent. Callers that need to know must read the index and look at the error.
    EXPECT_FALSE(secret_index_contains(store, "a"));
  }
  // No index yet lists nothing and loses nothing when it is written.
  std::filesystem::remove(tmp / "secrets.index.json");
  EXPECT_EQ(*read_secret_index(store), std::vector<std::string>{});
  ASSERT_TRUE(put_secret(store, "new", "v"));
  EXPECT_EQ(index_text(), "[\n  \"new\"\n]");

  // A hand-edited index is read in any order and layout, and written back sorted.
  tmp.write("secrets.index.json", "[ \"z\" ,\"a\", \"z\" ]");
  // Reading returns the list as it stands, neither sorted nor rid of twins.
  EXPECT_EQ(*read_secret_index(store), (std::vector<std::string>{"z", "a", "z"}));
  ASSERT_TRUE(put_secret(store, "m", "v"));
  // A write sorts the names but keeps twins that were already there.
  EXPECT_EQ(*read_secret_index(store), (std::vector<std::string>{"a", "m", "z", "z"}));
  // Removes both entries for the name. It was never in the keyring, so deleting also clears a
  // listed name that has no secret behind it.
  ASSERT_TRUE(delete_secret(store, "z"));
  EXPECT_EQ(*read_secret_index(store), (std::vector<std::string>{"a", "m"}));

  tmp.write("secrets.index.json", "[\"\xff\"]");
  auto bad = read_secret_index(store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Io);
  EXPECT_FALSE(secret_index_contains(store, "a"));
}

// The names a damaged index still holds are the only record of what the keyring keeps: a change
// never rewrites it with its own name alone.
TEST_F(SecretStoreTest, ADamagedIndexIsNeverRewrittenWithOnlyTheChange) {
  const auto path = path_utf8(tmp / "secrets.index.json");
  const std::string hint = "fix or delete that file: it only lists the names of the stored secrets";
  for (SecretBackend backend : {SecretBackend::Keyring, SecretBackend::File}) {
    auto store = open(backend);
    // The previous round leaves a damaged index behind. Without this reset, user/old could not be
    // listed for the second backend.
    tmp.write("secrets.index.json", "[]");
    ASSERT_TRUE(put_secret(store, "user/old", "v0"));
    for (std::string text : {"{}", "[\"user/old\",", "[\"user/old\", 1]", "[\"user/old\"] x", "", "\n"}) {
      tmp.write("secrets.index.json", text);
      // The damaged text is written once for both passes, so the delete pass also relies on the
      // put before it having left the file alone.
      for (bool add : {true, false}) {
        std::optional<Error> failed;
        if (add) {
          // The secret is stored all the same: the put succeeds and says why its name is not listed.
          auto r = put_secret(store, "user/new", "v1");
          ASSERT_TRUE(r) << text;
          failed = r->index_error;
          EXPECT_EQ(*get_secret(store, "user/new"), "v1");
        } else {
          // So is the removal: the delete succeeds and says why the name is still listed.
          ASSERT_TRUE(put_secret(store, "user/gone", "v2"));
          // The put just before this met the same damaged index, so user/gone was stored without
          // being listed. The delete still has to find and remove it.
          auto r = delete_secret(store, "user/gone");
          ASSERT_TRUE(r) << text;
          EXPECT_TRUE(r->removed);
          failed = r->index_error;
          EXPECT_EQ(*get_secret(store, "user/gone"), std::nullopt);
        }
        ASSERT_TRUE(failed) << text << " add=" << add;
        // A change adds "it was not rewritten" to the message that a plain read gives.
        EXPECT_EQ(*failed, error_with_hint(error_new(ErrorCode::Io, path + " is not a list of secret names; "
                                                                                   "it was not rewritten"),
                                                   hint))
            << text;
        // The comparison is byte for byte, so even a harmless reformatting of the damaged text
        // would fail.
        EXPECT_EQ(index_text(), text);
      }
      // The change itself was made; only the list was left alone.
      EXPECT_EQ(*get_secret(store, "user/old"), "v0");
    }
  }
}

TEST_F(SecretStoreTest, AnIndexThatCannotBeReadNamesItsFileAndSaysWhatToDo) {
  auto store = open(SecretBackend::File);
  const auto path = path_utf8(tmp / "secrets.index.json");
  const std::string hint = "fix or delete that file: it only lists the names of the stored secrets";
  tmp.write("secrets.index.json", "[\"a\",\n \"\xff\"]");
  auto bad = read_secret_index(store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), error_with_hint(error_new(ErrorCode::Io, "read " + path +
                                                                      ": stream did not contain valid UTF-8 (line 2, column 3)"),
                                         hint));
  auto put = put_secret(store, "user/b", "v");
  ASSERT_TRUE(put);
  // When the bytes cannot be read as text, the put passes on the read error unchanged, unlike the
  // case of readable text that is no list.
  EXPECT_EQ(put->index_error, bad.error());
  EXPECT_EQ(*get_secret(store, "user/b"), "v");
}

// A master.key or secrets.enc that cannot be read is named, with what to do about that file: a
// master.key that does not load fails every later read and write alike, so the hint never sends
// the user to secrets.enc alone. Nothing is replaced.
TEST_F(SecretStoreTest, AStoreFileThatCannotBeReadIsNamedWithWhatToDoWithIt) {
  const std::string root = path_utf8(tmp.path());
  const std::string key_hint = "restore " + path_utf8(tmp / "master.key") +
                               " from a backup: secrets.enc opens only with it; without a copy, move master.key and "
                               "secrets.enc aside and store the secrets again (`pelk secret set`, `pelk host "
                               "set-password`)";
  // Damage to secrets.enc alone leaves master.key usable, so this hint asks only for that one file
  // to be restored or moved aside.
  const std::string sealed_hint = "restore " + path_utf8(tmp / "secrets.enc") +
                                  " from a backup, or move it aside and store the secrets again (`pelk secret set`, "
                                  "`pelk host set-password`)";
  struct Case {
    const char* name;
    bool sealed_first;  // a secret was stored before the damage
    const char* damaged;
    const char* bytes;  // none: a folder in the file's place
    bool write;         // the failing call stores a secret; else it reads one
    std::string message;
    std::string hint;
  };
  // The folder stands for any file that exists but cannot be opened as one. The second row has no
  // secret yet, which shows that a first write does not mistake it for a missing key and create a
  // new one.
  const Case cases[] = {
      {"a folder for master.key, read", true, "master.key", nullptr, false,
       "cannot read the stored secrets in " + root + ": master.key: Is a directory", key_hint},
      {"a folder for master.key, first write", false, "master.key", nullptr, true,
       "cannot read the stored secrets in " + root + ": master.key: Is a directory", key_hint},
      {"master.key not UTF-8, write", true, "master.key", "\xff\xfe", true,
       "cannot read the stored secrets in " + root +
           ": master.key: stream did not contain valid UTF-8 (line 1, column 1)",
       key_hint},
      {"a folder for secrets.enc", true, "secrets.enc", nullptr, false,
       "cannot read the stored secrets in " + root + ": secrets.enc: Is a directory", sealed_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is needed because an earlier case may have left a folder under one of these
    // names, and a leftover master.key or index would change the next case.
    for (const char* name : {"master.key", "secrets.enc", "secrets.index.json"}) std::filesystem::remove_all(tmp / name);
    auto store = open(SecretBackend::File);
    if (c.sealed_first) {
      ASSERT_TRUE(put_secret(store, "user/old", "v0"));
    }
    // The valid file has to go first, since a folder cannot be created over it. In the row without
    // an earlier secret there is nothing to remove, which is no error.
    std::filesystem::remove(tmp / c.damaged);
    if (c.bytes) {
      tmp.write(c.damaged, c.bytes);
    } else {
      std::filesystem::create_directory(tmp / c.damaged);
    }
    Error error;
    if (c.write) {
      auto put = put_secret(store, "user/new", "v1");
      ASSERT_FALSE(put);
      error = put.error();
    } else {
      auto got = get_secret(store, "user/old");
      ASSERT_FALSE(got);
      error = got.error();
    }
    EXPECT_EQ(error.code, ErrorCode::Io);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.hint, c.hint);
    // The failed call must leave the damaged entry as it found it, since the user may still be
    // able to repair it.
    if (c.bytes) {
      EXPECT_EQ(tmp.read(c.damaged), c.bytes);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(tmp / c.damaged));
    }
  }
}

TEST_F(SecretStoreTest, DeletingAMissingNameFromTheFileStillSealsAnEmptyMap) {
  auto store = open(SecretBackend::File);
  // A delete goes through the whole read, change and write even when the name is missing, so in an
  // empty folder it creates the key, the sealed file and the index.
  EXPECT_EQ(delete_secret(store, "nothing")->removed, false);
  EXPECT_TRUE(std::filesystem::exists(tmp / "secrets.enc"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "master.key"));
  EXPECT_EQ(index_text(), "[]");
}

TEST_F(SecretStoreTest, HostSecretsGoTogetherAndOthersStay) {
  for (auto backend : {SecretBackend::File, SecretBackend::Keyring}) {
    // Both rounds share one folder and one index, which works because the last line of the loop
    // removes the remaining host.
    auto store = open(backend);
    delete_host_secrets(store, "web1");  // nothing stored: no error, nothing listed
    for (const auto& name : {host_password_secret_name("web1"), host_sudo_secret_name("web1"),
                             host_passphrase_secret_name("web1"), host_password_secret_name("web2")}) {
      ASSERT_TRUE(put_secret(store, name, "v"));
    }
    delete_host_secrets(store, "web1");
    // The three web1 names go from the index in one call, and the web2 name shows that only the
    // given host is matched.
    EXPECT_EQ(*read_secret_index(store), std::vector<std::string>{"host/web2/password"});
    EXPECT_EQ(*get_secret(store, "host/web1/sudo"), std::nullopt);
    EXPECT_EQ(*get_secret(store, "host/web2/password"), "v");
    delete_host_secrets(store, "web2");
  }
}

TEST_F(SecretStoreTest, KeyringFaultsNameTheStepThatFailed) {
  auto store = open(SecretBackend::Keyring);
  ASSERT_TRUE(put_secret(store, "kept", "v"));
  struct Case {
    // The calls are wrapped in functions so that they run after the fault is armed; plain errors
    // in the table would be computed while it is being built.
    std::function<Error()> run;
    std::string message;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {[&] { return get_secret(store, "kept").error(); }, "keyring read failed: boom", std::nullopt},
      {[&] { return put_secret(store, "new", "v").error(); }, "keyring write failed: boom", kWriteHint},
      {[&] { return delete_secret(store, "kept").error(); }, "keyring delete failed: boom", std::nullopt},
  };
  for (const auto& c : cases) {
    // Armed anew for each case, right before the one call that should meet it.
    keyring.fail_next("boom");
    auto e = c.run();
    EXPECT_EQ(e.code, ErrorCode::Secret);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.hint, c.hint);
  }
  // The failed put has not listed "new" and the failed delete has not dropped "kept", so the index
  // still matches the keyring.
  EXPECT_EQ(*read_secret_index(store), std::vector<std::string>{"kept"});

  FakeCredentialStore none("no credential store on this system");
  // The store keeps a plain pointer, so it can be switched to a credential store that refuses
  // everything. Its errors name no step, and not even the write carries a hint.
  store.credentials = &none;
  for (auto e : {get_secret(store, "kept").error(), put_secret(store, "kept", "v").error(),
                 delete_secret(store, "kept").error()}) {
    EXPECT_EQ(e.message, "keyring: no credential store on this system");
    EXPECT_EQ(e.hint, std::nullopt);
  }
}

TEST_F(SecretStoreTest, KeyringValuesAreLimitedTo1280Utf16Units) {
  auto store = open(SecretBackend::Keyring);
  const std::string emoji = "\xF0\x9F\x94\x91";  // one character, two UTF-16 units
  struct Case {
    std::string value;
    bool fits;
  };
  // The limit counts UTF-16 units, not bytes or characters. 640 emoji are 2560 bytes but 640 x 2 =
  // 1280 units and fit; one x more makes 1281 and is refused.
  const Case cases[] = {
      {std::string(1280, 'x'), true},
      {std::string(1281, 'x'), false},
      {[&] { std::string s; for (int i = 0; i < 640; ++i) s += emoji; return s; }(), true},
      {[&] { std::string s = "x"; for (int i = 0; i < 640; ++i) s += emoji; return s; }(), false},
  };
  for (const auto& c : cases) {
    auto r = put_secret(store, "big", c.value);
    EXPECT_EQ(r.has_value(), c.fits) << c.value.size();
    if (!c.fits) {
      EXPECT_TRUE(r.error().message.starts_with("keyring write failed: ")) << r.error().message;
      EXPECT_EQ(r.error().hint, kWriteHint);
    }
  }
  // The third row stored a value that the refused fourth left in place. It has to go, or the name
  // would still be listed at the end.
  ASSERT_TRUE(delete_secret(store, "big"));
  ASSERT_FALSE(put_secret(store, "big", std::string(2000, 'x')));
  EXPECT_FALSE(secret_index_contains(store, "big"));  // the index only lists what was stored
}

TEST_F(SecretStoreTest, AnIndexFailureIsReportedButTheSecretStaysStored) {
  auto store = open(SecretBackend::File);
  // A folder in the index's place makes the index step fail while the secret itself can still be
  // sealed.
  std::filesystem::create_directory(tmp / "secrets.index.json");
  auto r = put_secret(store, "user/a", "v");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->index_error);
  EXPECT_EQ(r->index_error->code, ErrorCode::Io);
  EXPECT_EQ(*get_secret(store, "user/a"), "v");
}

TEST_F(SecretStoreTest, AHeldLockAnswersBusyAndChangesNothing) {
  auto store = open(SecretBackend::File);
  // The wait ends long before a lock counts as stale, 100 ms against 10 s, so the held lock is
  // reported as busy and not taken over.
  store.lock_timing = {.wait_limit = 100ms, .stale_after = 10s, .poll = 5ms};
  ASSERT_TRUE(put_secret(store, "a", "1"));
  // Taken by the test's own process: a lock also holds against the process that owns it.
  auto held = acquire_file_lock(tmp / "secrets.lock");
  ASSERT_TRUE(held);
  auto r = put_secret(store, "a", "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Busy);
  EXPECT_EQ(r.error().message, "lock busy: " + (tmp / "secrets.lock").string());
  // The read answers while the lock is still held, so reading does not wait for writers.
  EXPECT_EQ(*get_secret(store, "a"), "1");
}

TEST_F(SecretStoreTest, TwoProcessesWritingAtOnceLoseNoSecret) {
  auto store = open(SecretBackend::File);
  ASSERT_TRUE(put_secret(store, "seed", "0"));  // master.key exists before the race
  constexpr int kEach = 12;
  // Separate processes share no memory, so only the lock files can keep one writer from
  // overwriting the other's read-change-write.
  ASSERT_TRUE(test::run_in_child_processes(2, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      // The process number keeps the names distinct, so any missing name is a lost write and not a
      // replaced one.
      auto stored = put_secret(store, fmt::format("p{}/{:02}", p, i), std::to_string(i));
      // An index error counts as a failure, since a put with an unlisted name still reports
      // success.
      if (!stored || stored->index_error) return false;
    }
    return true;
  }));
  // 2 x 12 names and the seed make 25. This checks the index; the loop below checks the sealed
  // values.
  EXPECT_EQ(read_secret_index(store)->size(), 2u * kEach + 1);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(*get_secret(store, fmt::format("p{}/{:02}", p, i)), std::to_string(i));
  }
  // Sealed file and index have a lock each, and neither lock file may remain after the last
  // writer.
  EXPECT_FALSE(std::filesystem::exists(tmp / "secrets.lock"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "secrets.index.lock"));
}

TEST_F(SecretStoreTest, AnotherFoldersStoreFollowsItsSealedFile) {
  TempDir other;
  DataDir old{other.path()};
  // Without a secrets.enc in the folder the keyring is chosen, and opening the store also creates
  // the folder's instance id.
  auto keyring_store = secret_store_for_data_dir(old, keyring);
  ASSERT_TRUE(keyring_store);
  EXPECT_EQ(keyring_store->backend, SecretBackend::Keyring);
  EXPECT_TRUE(std::filesystem::exists(other / "instance.id"));

  // The content is no valid sealed file: the file's presence alone decides the backend, and
  // nothing is decrypted to find out.
  other.write("secrets.enc", "sealed");
  auto file_store = secret_store_for_data_dir(old, keyring);
  ASSERT_TRUE(file_store);
  EXPECT_EQ(file_store->backend, SecretBackend::File);
  // The second call finds the stored instance id, so keyring entries made under the first service
  // name can still be found.
  EXPECT_EQ(file_store->service, keyring_store->service);
}

TEST(SecretBackendNames, PrintedAndLabelled) {
  EXPECT_EQ(secret_backend_name(SecretBackend::Keyring), "Keyring");
  EXPECT_EQ(secret_backend_name(SecretBackend::File), "File");
  EXPECT_EQ(secret_backend_label(SecretBackend::Keyring), "keyring");
  EXPECT_EQ(secret_backend_label(SecretBackend::File), "file");
  // A default-constructed store is enough, because the printed text depends only on the backend.
  SecretStore store;
  store.backend = SecretBackend::Keyring;
  EXPECT_EQ(*format_display_result(store), "keyring");
  // A failed result passes through with its error unchanged, so callers can format without
  // checking first.
  Result<SecretStore> failed = fail(error_usage("bad"));
  EXPECT_EQ(format_display_result(failed).error(), error_usage("bad"));
}

}  // namespace
}  // namespace pelk
