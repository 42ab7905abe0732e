// Managed keys end to end in a scratch data folder, with the secrets store on an in-memory
// credential store; OpenSSH's ssh-keygen and libssh read what we write.
#include "engine/ssh/managed_keys.h"

#include <libssh/libssh.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "engine/ssh/ssh_wire.h"
#include "support/fake_credential_store.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

class ManagedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prepared = prepare_data_dir((tmp_ / "data").string());
    ASSERT_TRUE(prepared) << prepared.error().message;
    dir_ = *prepared;
    auto store = open_secret_store(dir_, keyring_);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_EQ(store->backend, SecretBackend::Keyring);
    store_ = *store;
  }

  // Every stored secret by name.
  std::map<std::string, std::string> secrets() const {
    std::map<std::string, std::string> values;
    auto names = read_secret_index(store_);
    EXPECT_TRUE(names);
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      values[name] = get_secret(store_, name)->value_or("");
    }
    return values;
  }

  std::string passphrase(const std::string& name) const {
    return get_secret(store_, "key/" + name + "/passphrase")->value_or("");
  }

  fs::path keys() const { return dir_.keys_dir(); }

  Result<KeyInfo> generate(std::string_view name, std::string_view type = "ed25519") {
    return generate_key(dir_, store_, name, type);
  }

  // Every file in the keys folder with its content, to show that a refused call changed nothing.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(keys()))
      files[entry.path().filename().string()] = test::read_file(entry.path());
    return files;
  }

  test::ScopedEnv backend_{"PELK_SECRET_BACKEND", nullptr};
  test::TempDir tmp_;
  DataDir dir_;
  test::FakeCredentialStore keyring_;
  SecretStore store_;
};

TEST_F(ManagedKeys, GeneratesEd25519WithItsFilesSecretAndInfo) {
  auto info = generate("work");
  ASSERT_TRUE(info) << info.error().message;

  struct stat st {};
  ASSERT_EQ(::stat((keys() / "work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string line = test::read_file(keys() / "work.pub");
  EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAA")) << line;
  EXPECT_TRUE(line.ends_with(" pelk-work\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2);

  const std::string stored = passphrase("work");
  EXPECT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"), std::string::npos);

  EXPECT_EQ(info->name, "work");
  EXPECT_EQ(info->algorithm, "ssh-ed25519");
  EXPECT_EQ(info->public_key, line.substr(0, line.size() - 1));
  EXPECT_EQ(info->path, (keys() / "work").string());
  auto listed = test::run_process({"ssh-keygen", "-l", "-f", (keys() / "work.pub").string()});
  EXPECT_NE(listed.out.find(" " + info->fingerprint + " "), std::string::npos) << listed.out;
}

// OpenSSH's own tool opens each kind with the stored passphrase and derives the same public key;
// libssh, which pelk logs in with, loads it too, and refuses a wrong passphrase.
TEST_F(ManagedKeys, EveryTypeIsReadByOpenSshAndLibssh) {
  struct Case {
    std::string type, algorithm, bits;
  };
  const Case cases[] = {
      {"ed25519", "ssh-ed25519", "256"},
      {"ecdsa", "ecdsa-sha2-nistp256", "256"},
      {"rsa", "ssh-rsa", "4096"},
  };
  for (const auto& c : cases) {
    const std::string name = "k-" + c.type;
    auto info = generate(name, c.type);
    ASSERT_TRUE(info) << c.type << ": " << info.error().message;
    EXPECT_EQ(info->algorithm, c.algorithm);
    const std::string path = (keys() / name).string();
    const std::string passphrase = this->passphrase(name);

    auto derived = test::run_process({"ssh-keygen", "-y", "-f", path, "-P", passphrase});
    ASSERT_EQ(derived.exit_code, 0) << c.type << ": " << derived.err;
    // ssh-keygen prints "algorithm blob comment"; the key part must be ours.
    const std::string key_part = info->public_key.substr(0, info->public_key.rfind(' '));
    EXPECT_TRUE(derived.out.starts_with(key_part)) << c.type << "\n" << derived.out << "\n" << key_part;
    auto wrong = test::run_process({"ssh-keygen", "-y", "-f", path, "-P", passphrase + "x"});
    EXPECT_NE(wrong.exit_code, 0) << c.type;

    auto listed = test::run_process({"ssh-keygen", "-l", "-f", path + ".pub"});
    EXPECT_EQ(listed.out, fmt::format("{} {} pelk-{} ({})\n", c.bits, info->fingerprint, name,
                                      c.type == "rsa"     ? "RSA"
                                      : c.type == "ecdsa" ? "ECDSA"
                                                          : "ED25519"));

    ssh_key loaded = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(path.c_str(), passphrase.c_str(), nullptr, nullptr, &loaded), SSH_OK)
        << c.type;
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(loaded, &b64), SSH_OK);
    EXPECT_EQ(key_part, fmt::format("{} {}", c.algorithm, b64));
    ssh_string_free_char(b64);
    ssh_key_free(loaded);
    loaded = nullptr;
    EXPECT_NE(ssh_pki_import_privkey_file(path.c_str(), "wrong", nullptr, nullptr, &loaded), SSH_OK) << c.type;
    ssh_key_free(loaded);
  }
  // The RSA public exponent is 65537.
  auto info = read_key_info(dir_, "k-rsa");
  ASSERT_TRUE(info);
  std::string b64 = info->public_key.substr(8, info->public_key.rfind(' ') - 8);
  std::vector<std::uint8_t> blob(b64.size());
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  blob.resize(length);
  SshReader reader(blob);
  reader.string();
  auto exponent = reader.string();
  ASSERT_TRUE(exponent);
  EXPECT_EQ(std::vector<std::uint8_t>(exponent->begin(), exponent->end()), (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST_F(ManagedKeys, EachKeyGetsItsOwnPassphrase) {
  ASSERT_TRUE(generate("one"));
  ASSERT_TRUE(generate("two"));
  EXPECT_NE(passphrase("one"), passphrase("two"));
}

TEST_F(ManagedKeys, GenerateRefusesAnExistingNameBeforeTheType) {
  ASSERT_TRUE(generate("work"));
  fs::create_directory(keys() / "folder");
  const auto before = snapshot();
  const auto secrets_before = secrets();
  for (std::string name : {"work", "folder"}) {
    for (std::string type : {"ed25519", "dsa"}) {
      auto again = generate(name, type);
      ASSERT_FALSE(again) << name << " " << type;
      EXPECT_EQ(again.error().code, ErrorCode::AlreadyExists);
      EXPECT_EQ(again.error().message, fmt::format("key '{}' already exists", name));
      EXPECT_FALSE(again.error().hint);
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(secrets(), secrets_before);
}

// Key x keeps its public line in x.pub, the private-key file of a key named x.pub: neither may
// be made over the other.
TEST_F(ManagedKeys, KeysNamedXAndXPubCannotOverwriteEachOther) {
  ASSERT_TRUE(generate("x"));
  auto clash = generate("x.pub");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, ErrorCode::AlreadyExists);

  ASSERT_TRUE(generate("y.pub"));
  const auto before = snapshot();
  auto other = generate("y");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ManagedKeys, GenerateRefusesUnknownTypes) {
  for (std::string type : {"RSA", "Ed25519", "dsa", ""}) {
    auto made = generate("work", type);
    ASSERT_FALSE(made) << type;
    EXPECT_EQ(made.error().code, ErrorCode::Usage);
    EXPECT_EQ(made.error().message, fmt::format("unsupported key type '{}' (ed25519|rsa|ecdsa)", type));
  }
  EXPECT_TRUE(snapshot().empty());
  EXPECT_TRUE(secrets().empty());
}

// Names reach paths: every operation refuses one that could leave the keys folder, and touches nothing.
TEST_F(ManagedKeys, EveryOperationRefusesBadNames) {
  std::ofstream(dir_.master_key_path()) << "do not touch";
  ASSERT_TRUE(generate("kept"));
  const auto before = snapshot();
  const auto secrets_before = secrets();
  for (const std::string& name :
       std::vector<std::string>{"../master.key", "..", ".", "-x", "a b", "a/b", std::string(65, 'n'), ""}) {
    std::vector<Error> errors;
    if (auto r = generate(name); !r) errors.push_back(r.error());
    if (auto r = read_key_info(dir_, name); !r) errors.push_back(r.error());
    if (auto r = remove_key(dir_, store_, name); !r) errors.push_back(r.error());
    if (auto r = key_file_path(dir_, name); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u) << name;
    for (const auto& error : errors) {
      EXPECT_EQ(error.code, ErrorCode::Usage) << name;
      EXPECT_TRUE(error.message.starts_with("invalid ")) << error.message;
    }
  }
  EXPECT_EQ(test::read_file(dir_.master_key_path()), "do not touch");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(secrets(), secrets_before);
}

TEST_F(ManagedKeys, SecretStoreFailureStopsBeforeAnyFile) {
  keyring_.fail_next("denied");
  auto made = generate("work");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ErrorCode::Secret);
  EXPECT_EQ(made.error().message, "keyring write failed: denied");
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(ManagedKeys, DottedNamesKeepTheirOwnPublicKeyFiles) {
  ASSERT_TRUE(generate("a.b"));
  ASSERT_TRUE(generate("a.c"));
  EXPECT_TRUE(fs::exists(keys() / "a.b.pub"));
  EXPECT_TRUE(fs::exists(keys() / "a.c.pub"));
  auto listed = list_keys(dir_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a.b");
  EXPECT_EQ((*listed)[0].path, (keys() / "a.b").string());
  EXPECT_TRUE((*listed)[0].public_key.ends_with(" pelk-a.b"));
  EXPECT_EQ((*listed)[1].name, "a.c");
}

TEST_F(ManagedKeys, ListingSortsByteOrderAndSkipsWhatIsNotAKey) {
  ASSERT_TRUE(generate("b"));
  ASSERT_TRUE(generate("a"));
  ASSERT_TRUE(generate("B"));
  const std::string line = test::read_file(keys() / "a.pub");
  std::ofstream(keys() / "orphan") << "private key without a public one";
  std::ofstream(keys() / "junk.pub") << "not a key line\n";
  std::ofstream(keys() / "x.PUB") << line;
  std::ofstream(keys() / "x.pub.bak") << line;
  std::ofstream(keys() / ".pub") << line;
  std::ofstream(keys() / "lonely.pub") << line;  // public half of a key whose private file is gone

  auto listed = list_keys(dir_);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& info : *listed) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "lonely"}));
  EXPECT_EQ(listed->back().path, (keys() / "lonely").string());

  auto orphan = read_key_info(dir_, "orphan");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), (Error{ErrorCode::NotFound, "key 'orphan' not found", "run `pelk key list`"}));
  auto junk = read_key_info(dir_, "junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().code, ErrorCode::Io);
  EXPECT_TRUE(junk.error().message.starts_with((keys() / "junk.pub").string() + ": ")) << junk.error().message;
}

TEST_F(ManagedKeys, ListingAnEmptyOrMissingFolder) {
  auto empty = list_keys(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  fs::remove(keys());
  auto missing = list_keys(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Io);
  EXPECT_FALSE(missing.error().message.empty());
}

TEST_F(ManagedKeys, ReadKeyInfoTreatsNonUtf8AsMissing) {
  std::ofstream(keys() / "odd.pub") << "ssh-ed25519 AAAA \xff\xfe\n";
  auto info = read_key_info(dir_, "odd");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, ErrorCode::NotFound);
}

TEST_F(ManagedKeys, RemoveDeletesFilesAndPassphrase) {
  ASSERT_TRUE(generate("work"));
  ASSERT_TRUE(generate("other"));
  ASSERT_TRUE(remove_key(dir_, store_, "work"));
  EXPECT_FALSE(fs::exists(keys() / "work"));
  EXPECT_FALSE(fs::exists(keys() / "work.pub"));
  EXPECT_EQ(secrets(), (std::map<std::string, std::string>{{"key/other/passphrase", passphrase("other")}}));
  EXPECT_TRUE(fs::exists(keys() / "other"));

  // Without its public-key file, removal still succeeds.
  fs::remove(keys() / "other.pub");
  EXPECT_TRUE(remove_key(dir_, store_, "other"));
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(ManagedKeys, RemoveOfAMissingKeyChangesNothing) {
  ASSERT_TRUE(generate("work"));
  std::ofstream(keys() / "ghost.pub") << test::read_file(keys() / "work.pub");
  ASSERT_TRUE(put_secret(store_, "key/ghost/passphrase", "kept"));
  const auto before = snapshot();
  auto removed = remove_key(dir_, store_, "ghost");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), (Error{ErrorCode::NotFound, "key 'ghost' not found", std::nullopt}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(passphrase("ghost"), "kept");
}

TEST_F(ManagedKeys, RemoveRefusesAFolderAndKeepsTheSecret) {
  fs::create_directory(keys() / "dir");
  ASSERT_TRUE(put_secret(store_, "key/dir/passphrase", "kept"));
  auto removed = remove_key(dir_, store_, "dir");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ErrorCode::Io);
  EXPECT_TRUE(fs::is_directory(keys() / "dir"));
  EXPECT_EQ(passphrase("dir"), "kept");
}

TEST_F(ManagedKeys, RemovePassesOnASecretStoreFailureAfterTheFiles) {
  ASSERT_TRUE(generate("work"));
  keyring_.fail_next("denied");
  auto removed = remove_key(dir_, store_, "work");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ErrorCode::Secret);
  EXPECT_EQ(removed.error().message, "keyring delete failed: denied");
  EXPECT_TRUE(snapshot().empty());
}

}  // namespace
}  // namespace pelk
