// Store files past their size bound are refused at once, naming the file and its size.
#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "platform/path_text.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/hosts_file.h"
#include "store/remotes_file.h"
#include "store/sealed_secrets.h"
#include "store/ssh_config_file.h"
#include "store/secret_store.h"
#include "support/fake_credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

using test::FakeCredentialStore;
using test::ScopedEnv;
using test::TempDir;

constexpr std::uint64_t kSixteenMiB = 16ull * 1024 * 1024;

// A sparse file of `size` bytes: no disk or time spent on its zeros.
void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
  // The secrets index and the other store files may sit in folders that do not exist yet in the
  // fresh temporary directory.
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary); }
  // resize_file needs an existing file, which the scoped ofstream has just created and closed;
  // growing it fills the new range with zeros.
  std::filesystem::resize_file(path, size);
}

TEST(OversizedStoreFiles, AreRefusedNamingFileAndSize) {
  TempDir tmp;
  DataDir dir{tmp.path()};
  FakeCredentialStore keyring;
  ScopedEnv no_pass{"PELK_MASTER_KEY", nullptr};
  ScopedEnv no_backend{"PELK_SECRET_BACKEND", nullptr};
  // The store is opened before the loop makes its first oversized file, so opening it cannot fail
  // on one.
  auto store = open_secret_store(dir, keyring);
  ASSERT_TRUE(store);

  // The readers return results with different value types; this reduces each to its error, or
  // nullopt on success, so one table can hold them all.
  auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::filesystem::path file;
    std::string kind;
    ErrorCode code;
    // The read is deferred, because the file it should refuse is only made inside the loop.
    std::function<std::optional<Error>()> read;
  };
  const Case cases[] = {
      {dir.hosts_file_path(), "a hosts", ErrorCode::Io, [&] { return error_of(load_hosts_file(dir.hosts_file_path())); }},
      {dir.remotes_file_path(), "a remotes", ErrorCode::Io,
       [&] { return error_of(load_remotes_file(dir.remotes_file_path())); }},
      {dir.config_file_path(), "a config", ErrorCode::Io, [&] { return error_of(load_validated_config(dir)); }},
      {dir.secret_index_path(), "a secrets index", ErrorCode::Io, [&] { return error_of(read_secret_index(*store)); }},
      {dir.secrets_file_path(), "a secrets", ErrorCode::Secret, [&] { return error_of(read_sealed_secrets(dir)); }},
      {dir.instance_id_path(), "an instance id", ErrorCode::Io, [&] { return error_of(load_instance_id(dir)); }},
      {tmp / "ssh_config", "an OpenSSH config", ErrorCode::Io,
       [&] { return error_of(read_ssh_config_file(tmp / "ssh_config")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // One byte past the bound: 16 * 1024 * 1024 + 1 = 16777217, the size the message must show.
    make_sparse(c.file, kSixteenMiB + 1);
    auto error = c.read();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, fmt::format("{} is {} bytes, more than the 16 MiB {} file may have",
                                          path_utf8(c.file), kSixteenMiB + 1, c.kind));
    // Each reader runs with only its own file oversized, so an error cannot come from a file left
    // by the case before.
    std::filesystem::remove(c.file);
  }
}

}  // namespace
}  // namespace pelk
