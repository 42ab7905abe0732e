// The file rows of the dispatch through the engine's door against a real sshd whose sessions get a
// throwaway $HOME: read, write, edit, ls and stat of real files, with the records they answer and
// the errors they refuse with.
#include "engine/files/file_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "core/protocol/file_records.h"
#include "core/protocol/result_codec.h"
#include "core/text/messages.h"
#include "engine/exec/admitted_exec.h"
#include "engine/files/file_helpers.h"
#include "engine/files/file_list.h"
#include "engine/files/file_ops.h"
#include "engine/files/sftp_client.h"
#include "engine/server_engine.h"
#include "store/secret_store.h"
#include "support/fifo.h"
#include "support/openssh_word.h"
#include "support/test_user.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// Encodes through the result codec's own mapping for a byte string, which gives the base64 form
// that content_b64 takes. The input may be arbitrary bytes, such as the lone \xff in the write
// test.
std::string b64(const std::string& bytes) { return *map_result_value(bytes); }
// Binary mode keeps CRLF pairs and raw bytes as given. The stream is a temporary, so the file is
// flushed and closed when the statement ends and the next request sees it whole.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The suite's server gives every session a throwaway $HOME.
class FileRequests : public test::ServerEngineTest {
 protected:
  // The order matters: the server is started with the path of a key file that does not exist yet,
  // the copy is put there, and then the host is saved for the engine. sshd looks the key file up
  // at login, so the copy has to be in place only before the first request.
  void SetUp() override {
    // sshd reads the keys as the logging-in user: a copy any account may read serves the test
    // account too.
    const fs::path keys = open_keys_.path() / "authorized_keys";
    // Both values go through openssh_word because they are paths written into sshd_config, where
    // an unquoted space would split the word. The HOME set here is what ~ and the backup folder
    // resolve to in the tests below.
    sshd_ = test::Sshd::start({.extra_config = {"SetEnv " + test::openssh_word("HOME=" + remote_home_.path().string()) + " SHLVL=1",
                                                "AuthorizedKeysFile " + test::openssh_word(keys.string())}});
    // The source is the key file that the started server owns, so this cannot come before the
    // start. The modes that follow let another account enter the folder and read the file, while
    // leaving neither writable by others, which sshd's StrictModes would reject.
    fs::copy_file(sshd_->authorized_keys(), keys);
    ::chmod(open_keys_.path().c_str(), 0755);
    ::chmod(keys.c_str(), 0644);
    // Requests name the host "web"; saving it in home_ is what lets the engine resolve that name
    // to this server.
    auto saved = test::save_server_hosts(home_.dir, *sshd_, {"web"});
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // The server runs on this machine, so one path serves both as the remote path in a request and
  // as the local path the test writes and checks directly.
  fs::path file(const std::string& name) const { return files_.path() / name; }

  // Kept apart from home_, which is the engine's own folder, so that what a session writes under ~
  // can be told from the engine's files.
  test::TempDir remote_home_{"pelk-rhome"};
  test::TempDir files_{"pelk-files"};
  test::TempDir open_keys_{"pelk-keys"};
};

// Decoding into R is itself part of the check: an answer of another shape fails here. EXPECT is
// used because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns R.
template <class R>
R record(const Result<JsonValue>& answer) {
  EXPECT_TRUE(answer) << answer.error().message;
  auto r = decode_result<R>(*answer);
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

TEST_F(FileRequests, ReadSlicesAndFacts) {
  // 5000 lines is well over the 2000 that a read returns when no limit is given, so the first
  // request has to be cut and the offset requests have something to skip.
  std::string five;
  for (int i = 1; i <= 5000; ++i) five += "line " + std::to_string(i) + "\n";
  write_all(file("big"), five);
  write_all(file("crlf"), "a\r\nb\r\n");
  write_all(file("nofinal"), "a\nb");
  write_all(file("empty"), "");
  // The explicit length of 5 is needed because the literal holds a NUL; without it the string
  // would end after "ab" and the file would be plain text.
  write_all(file("bin"), std::string("ab\0cd", 5));
  // The GBK bytes of 你好, which are not valid UTF-8, so the reader has to fall back to another
  // encoding.
  write_all(file("gbk"), "\xc4\xe3\xba\xc3\n");
  write_all(file("long"), std::string(20000, 'x') + "\n");
  // Nothing ever writes to this pipe, so opening it for reading in the ordinary way would block
  // and the request would hang.
  ASSERT_TRUE(test::make_fifo(file("pipe")));
  // The answers come back in request order, so a[i] below belongs to the i-th request. In the
  // positional form the two numbers after the path are the first line and the line limit.
  auto a = handle_all({
      req::FileRead{"web", file("big").string()},
      req::FileRead{"web", file("big").string(), 4999, 0},
      req::FileRead{"web", file("crlf").string()},
      req::FileRead{"web", file("nofinal").string()},
      req::FileRead{"web", file("empty").string()},
      req::FileRead{"web", file("empty").string(), 1},
      req::FileRead{"web", file("big").string(), 5001},
      req::FileRead{"web", file("bin").string()},
      req::FileRead{"web", file("gbk").string()},
      req::FileRead{"web", file("gbk").string(), std::nullopt, std::nullopt, false, "gbk"},
      req::FileRead{"web", file("long").string()},
      req::FileRead{"web", file("missing").string()},
      req::FileRead{"web", files_.path().string()},
      req::FileRead{"web", file("pipe").string()},
      req::FileEdit{.host = "web", .path = file("pipe").string(), .old = "a", .new_ = "b"},
  });

  auto big = record<FileContent>(a[0]);
  EXPECT_EQ(big.total_lines, 5000u);
  // With no limit the window is 2000 lines: 1 to 2000 here, and the hint names 2001, the first
  // line not shown, as the place to go on.
  EXPECT_EQ(big.end_line, 2000u);
  EXPECT_EQ(big.hint, "showing lines 1-2000 of 5000; continue with --offset 2001");
  // The digest covers the whole file and not just the slice shown, so it can serve as
  // expect_sha256 for a later write even after a partial read.
  EXPECT_EQ(big.sha256, sha256_hex(five));
  EXPECT_TRUE(big.content.starts_with("     1\tline 1\n     2\tline 2\n"));
  // A limit of 0 still yields one line: offset 4999 shows 4999-4999 and the hint goes on at 5000.
  // The number column is six wide, so four digits get two leading spaces.
  auto one = record<FileContent>(a[1]);
  EXPECT_EQ(one.content, "  4999\tline 4999\n");
  EXPECT_EQ(one.hint, "showing lines 4999-4999 of 5000; continue with --offset 5000");
  auto crlf = record<FileContent>(a[2]);
  // The carriage returns are left out of the content and reported in eol instead, so text copied
  // from a read holds bare LF. The edit test covers how such text is matched again.
  EXPECT_EQ(crlf.content, "     1\ta\n     2\tb\n");
  EXPECT_EQ(crlf.eol, "crlf");
  auto nofinal = record<FileContent>(a[3]);
  // The unterminated "b" counts as a line of its own, and the separate flag tells that the newline
  // is absent.
  EXPECT_EQ(nofinal.total_lines, 2u);
  EXPECT_TRUE(nofinal.no_final_newline);
  auto empty = record<FileContent>(a[4]);
  EXPECT_EQ(empty.total_lines, 0u);
  // An empty file is the empty range 1 to 0, with the end one below the start, and needs no hint.
  EXPECT_EQ(empty.start_line, 1u);
  EXPECT_EQ(empty.end_line, 0u);
  EXPECT_EQ(empty.content, "");
  EXPECT_FALSE(empty.hint);
  // Offset 1 is where a read starts anyway, so on an empty file it is not reported as past the
  // end.
  EXPECT_FALSE(record<FileContent>(a[5]).hint);
  auto past = record<FileContent>(a[6]);
  EXPECT_EQ(past.content, "");
  EXPECT_EQ(past.hint, "--offset 5001 is past the end: the file has 5000 lines");
  ASSERT_FALSE(a[7]);
  EXPECT_EQ(a[7].error().code, ErrorCode::Usage);
  // The size counts the NUL and what follows it: 2 + 1 + 2 = 5 bytes.
  EXPECT_EQ(a[7].error().message, file("bin").string() + " looks like a binary file (5 bytes)");
  auto gbk = record<FileContent>(a[8]);
  EXPECT_EQ(gbk.content, "     1\t你好\n");
  EXPECT_EQ(gbk.encoding, "gbk");
  // The encoding was detected here, so the hint says so. The next request names gbk itself, gets
  // the same decoding and therefore no hint.
  EXPECT_TRUE(gbk.hint && gbk.hint->starts_with("file is not UTF-8; decoded as gbk"));
  auto labelled = record<FileContent>(a[9]);
  EXPECT_EQ(labelled.encoding, "gbk");
  EXPECT_FALSE(labelled.hint);
  // The line is cut after 2000 of its 20000 characters. The marker gives the full length without
  // the newline, and the file still counts as a single line.
  EXPECT_EQ(record<FileContent>(a[10]).content, "     1\t" + std::string(2000, 'x') + "… [line truncated, 20000 bytes]\n");
  ASSERT_FALSE(a[11]);
  EXPECT_EQ(a[11].error().code, ErrorCode::NotFound);
  // Only the part before the remote side's own wording is compared, and the code tells a missing
  // file (NotFound) from one that exists but cannot be read as text, like the folder below
  // (Remote).
  EXPECT_TRUE(a[11].error().message.starts_with("read " + file("missing").string() + ": "));
  ASSERT_FALSE(a[12]);
  EXPECT_EQ(a[12].error().code, ErrorCode::Remote);
  EXPECT_EQ(a[12].error().message, "read " + files_.path().string() + ": is a directory");
  // A named pipe is refused at once, never opened to wait for a writer.
  for (std::size_t i : {13u, 14u}) {
    // Index 13 is the read and 14 the edit. Both give the same "read" message because an edit has
    // to read the file before it can replace anything.
    ASSERT_FALSE(a[i]);
    EXPECT_EQ(a[i].error().code, ErrorCode::Remote);
    EXPECT_EQ(a[i].error().message, "read " + file("pipe").string() + ": is a named pipe, not a regular file");
  }
}

TEST_F(FileRequests, WriteGuardsBackupsAndRefusals) {
  const fs::path target = file("w.txt");
  // The order of the batch matters: the second write expects the digest the first one left, and
  // the third expects that same digest after the second has already replaced it.
  auto a = handle_all({
      req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64("first\n")},
      req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64("second\n"), .backup = true,
                     .expect_sha256 = sha256_hex("first\n")},
      req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64("third\n"),
                     .expect_sha256 = sha256_hex("first\n")},
      req::FileWrite{.host = "web", .path = file("no/dir/x").string(), .content_b64 = b64("x")},
      req::FileWrite{.host = "web", .path = file("m").string(), .content_b64 = b64(""), .mode = "0600"},
      req::FileWrite{.host = "web", .path = file("bad").string(), .content_b64 = b64("x"), .mode = "8"},
      req::FileWrite{.host = "web", .path = file("bad").string(), .content_b64 = "!!"},
      req::FileWrite{.host = "web", .path = "~/in home.txt", .content_b64 = b64("home")},
      req::FileWrite{.host = "web", .path = file("p").string(), .content_b64 = b64("pw={password}"), .secrets = true},
      req::FileWrite{.host = "web", .path = file("p").string(), .content_b64 = b64("\xff"), .secrets = true},
  });
  auto first = record<WriteResult>(a[0]);
  EXPECT_EQ(first.path, target.string());
  EXPECT_EQ(first.bytes, 6u);
  EXPECT_EQ(first.sha256, sha256_hex("first\n"));
  EXPECT_FALSE(first.backup);
  auto second = record<WriteResult>(a[1]);
  ASSERT_TRUE(second.backup);
  // The backup is reported by its full path with the session's $HOME expanded, so the test can
  // open it directly. It holds the content from before the write.
  EXPECT_TRUE(second.backup->starts_with(remote_home_.path().string() + "/.pelk/backups/"));
  EXPECT_EQ(test::read_file(*second.backup), "first\n");
  ASSERT_FALSE(a[2]);
  // The third write expects "first" while the file now holds "second". The message carries the
  // current digest, and the file must come through unchanged.
  EXPECT_EQ(a[2].error().code, ErrorCode::Busy);
  EXPECT_EQ(a[2].error().message, target.string() + " changed since it was read (sha256 now " +
                                      sha256_hex("second\n") + "); nothing was written");
  EXPECT_EQ(test::read_file(target), "second\n");
  ASSERT_FALSE(a[3]);
  EXPECT_EQ(a[3].error().code, ErrorCode::NotFound);
  // The missing parent folder is not made silently; the hint names the option that would create
  // it.
  EXPECT_EQ(a[3].error().hint, "add --mkdirs to create it");
  ASSERT_TRUE(a[4]) << a[4].error().message;
  struct stat st {};
  ::stat(file("m").c_str(), &st);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type that
  // st_mode also carries. Empty content is a valid write and makes a file of size 0.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_FALSE(a[5]);
  EXPECT_EQ(a[5].error().message, "invalid mode '8' (octal like 644)");
  // Checked after the whole batch, so this covers both requests for this path: the one with the
  // bad mode and the one with the bad base64.
  EXPECT_FALSE(fs::exists(file("bad")));
  ASSERT_FALSE(a[6]);
  EXPECT_TRUE(a[6].error().message.starts_with("bad base64 content: "));
  ASSERT_TRUE(a[7]) << a[7].error().message;
  // The leading ~ is expanded on the server while the space in the name survives, so the path is
  // neither split nor taken literally.
  EXPECT_EQ(test::read_file(remote_home_.path() / "in home.txt"), "home");
  ASSERT_FALSE(a[8]);
  // With secrets on, {password} is a placeholder to fill in. When that fails, the write is refused
  // instead of storing the placeholder text.
  EXPECT_EQ(a[8].error().code, ErrorCode::Secret);
  ASSERT_FALSE(a[9]);
  // A lone \xff is not valid UTF-8, and placeholders are looked for in text, so such content is
  // refused. The check below covers both requests for this path.
  EXPECT_EQ(a[9].error().message, "--secrets needs UTF-8 content");
  EXPECT_FALSE(fs::exists(file("p")));
}

// Another writer at work while a guarded write replaces the file: an appender that adds one line
// once the write has begun taking in its content (so after the first check, anywhere up to the
// rename or later), and two guarded writes of the same old content at once. Nothing is ever lost:
// a write that answers 0 replaced exactly what it expected (the line came after it), one that
// answers BUSY left the other writer's version in place.
TEST_F(FileRequests, TheDigestGuardHoldsUpToTheRename) {
  const fs::path target = file("guarded.txt");
  // Larger contents take longer to send, which moves the append to different points of the write.
  // Sixty runs over four sizes give each size fifteen.
  const std::vector<std::size_t> sizes = {10, 100 * 1024, 1024 * 1024, 4 * 1024 * 1024};
  // Outcomes of the sixty appender runs, adding up to 60 if none throws. They are recorded and not
  // asserted, because the split depends on timing.
  int refused = 0, written = 0;
  // Every run on one run time and one pooled connection: what races here is the write and the other
  // writer, never a login (eighty of them on busy cores cost the test minutes).
  test::run_io<bool>([&](asio::io_context&) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 60; ++i) {
      // (No SCOPED_TRACE across a co_await: gtest keeps it per thread.)
      const std::string run = "appender run " + std::to_string(i);
      write_all(target, "old\n");
      // The fill letter changes with the run, so content left behind by the previous run would not
      // pass for this one's.
      const std::string content(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
      const std::string line = "line " + std::to_string(i) + "\n";
      // The flags pass between the coroutine and the appender thread, one in each direction, so
      // they are atomic. The thread holds references to them and has to be joined before the loop
      // body ends.
      std::atomic<bool> returned{false}, appended{false};
      std::thread appender([&] {
        test::wait_until(
            [&] {
              // A small write can finish between two polls with its temporary file never seen.
              // Then the append simply comes after the write.
              if (returned) return true;
              for (const auto& e : fs::directory_iterator(files_.path())) {
                // The write puts its content into a temporary file with this prefix beside the
                // target, so the name appearing shows that the write is under way.
                if (e.path().filename().string().starts_with("guarded.txt.pelk-tmp-")) return true;
              }
              return false;
            },
            std::chrono::milliseconds(1));
        std::ofstream(target, std::ios::binary | std::ios::app) << line;
        appended = true;
      });
      Request request{req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64(content),
                                     .expect_sha256 = sha256_hex("old\n")}};
      auto handled = engine_handle_request(home_.engine, std::move(request), ClientInfo{});
      auto a = co_await std::move(handled);
      // Set before the wait below, so that an appender that never saw the temporary file stops
      // polling and appends.
      returned = true;
      // Joined once it has appended, so that no thread of the run time waits on it.
      co_await test::eventually([&] { return appended.load(); });
      appender.join();
      const std::string now = test::read_file(target);
      if (a) {
        ++written;
        // Success means the rename came first: the old text is gone and the line follows the new
        // content. Content without the line would mean that the append was overwritten.
        EXPECT_EQ(now, content + line) << run;
      } else {
        ++refused;
        EXPECT_EQ(a.error().code, ErrorCode::Busy) << run << ": " << a.error().message;
        EXPECT_EQ(now, "old\n" + line) << run;
        // The reported digest is that of the file with the line already in it, so it was taken
        // after the append and not kept from an earlier check.
        EXPECT_EQ(a.error().message, target.string() + " changed since it was read (sha256 now " +
                                         sha256_hex("old\n" + line) + "); nothing was written")
            << run;
      }
      for (const auto& e : fs::directory_iterator(files_.path())) {
        // The shorter pattern also matches the temporary files named above, so neither a finished
        // nor a refused write may leave one behind.
        EXPECT_EQ(e.path().filename().string().find(".pelk-"), std::string::npos) << run << ": " << e.path();
      }
    }

    for (int i = 0; i < 20; ++i) {
      const std::string run = "two writers, run " + std::to_string(i);
      write_all(target, "base\n");
      Request first{req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64("first\n"),
                                   .expect_sha256 = sha256_hex("base\n")}};
      Request second{req::FileWrite{.host = "web", .path = target.string(), .content_b64 = b64("second\n"),
                                    .expect_sha256 = sha256_hex("base\n")}};
      auto one = engine_handle_request(home_.engine, std::move(first), ClientInfo{});
      auto two = engine_handle_request(home_.engine, std::move(second), ClientInfo{});
      // The && operator runs both requests at once and waits for both. A refusal is an ordinary
      // value and not an exception, so one request's BUSY does not cancel the other.
      auto together = std::move(one) && std::move(two);
      auto [x, y] = co_await std::move(together);
      // Both expect the digest of "base", and whichever replaces the file first makes that digest
      // stale for the other, so exactly one may succeed. With any other outcome there is no single
      // loser to look at, and the run ends here.
      if (static_cast<bool>(x) == static_cast<bool>(y)) {
        ADD_FAILURE() << run << ": " << (x ? "both wrote" : x.error().message + " / " + y.error().message);
        continue;
      }
      // If the first request succeeded the second is the loser, and the other way round. The file
      // must then hold the winner's text.
      const auto& lost = x ? y : x;
      EXPECT_EQ(lost.error().code, ErrorCode::Busy) << run << ": " << lost.error().message;
      EXPECT_EQ(test::read_file(target), x ? "first\n" : "second\n") << run;
    }
    home_.engine->pool->close_all();
    co_return true;
  }, 4, 4 * test::kHangLimit);  // eighty writes of up to 4 MiB: a hang still shows before ctest's limit
  // How often the append came while the write was under way (the rest came after it).
  RecordProperty("refused", refused);
  RecordProperty("written", written);
}

TEST_F(FileRequests, EditReplacesExactlyOrChangesNothing) {
  write_all(file("e.txt"), "one\ntwo\nthree\ntwo\nfive\nsix\nseven\neight\nnine\nten\n");
  write_all(file("crlf.txt"), "alpha\r\nbeta\r\ngamma\r\n");
  // Stored under "user/tok" and written as {secret:tok} in a request.
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, "user/tok", "s3cr3t-value"));
  // Two bytes, and none of the temporary folder's own: masked however short.
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, "user/two", "\xc3\xa9"));
  write_all(file("short.txt"), "seven\neight\nnine\n");
  ASSERT_TRUE(put_secret(home_.engine->ctx->secrets, "user/dir", "d1r-v4lue"));
  const fs::path named = file("d1r-v4lue \xc3\xa9.txt");  // an error that quotes the path quotes both
  write_all(named, "nothing to match\n");
  // The requests on e.txt build on one another: THREE goes in first, then both "two" lines become
  // "2", then the last line becomes the secret. The refused ones in between must leave no trace in
  // the final file.
  auto a = handle_all({
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "three", .new_ = "THREE"},
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "two", .new_ = "2"},
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "absent", .new_ = "x"},
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "two", .new_ = "2", .replace_all = true},
      req::FileEdit{.host = "web", .path = file("crlf.txt").string(), .old = "alpha\nbeta", .new_ = "A\nB"},
      req::FileEdit{.host = "web", .path = file("crlf.txt").string(), .old = "zzz", .new_ = "x"},
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "ten", .new_ = "{secret:tok}",
                    .secrets = true},
      req::FileEdit{.host = "web", .path = file("e.txt").string(), .old = "x", .new_ = "x"},
      req::FileEdit{.host = "web", .path = file("short.txt").string(), .old = "nine", .new_ = "end {secret:two}",
                    .secrets = true},
      req::FileEdit{.host = "web", .path = named.string(), .old = "{secret:two}", .new_ = "{secret:dir}",
                    .secrets = true},
  });
  auto once = record<EditResult>(a[0]);
  EXPECT_EQ(once.replacements, 1u);
  EXPECT_EQ(once.snippet, "     1\tone\n     2\ttwo\n     3\tTHREE\n     4\ttwo\n     5\tfive\n     6\tsix");
  EXPECT_FALSE(once.note);
  ASSERT_FALSE(a[1]);
  EXPECT_EQ(a[1].error().code, ErrorCode::Usage);
  // Without replace_all the old text has to be unique. Two matches refuse the edit, and the same
  // text with replace_all then replaces both.
  EXPECT_EQ(a[1].error().message, "--old text occurs 2 times in " + file("e.txt").string());
  ASSERT_FALSE(a[2]);
  EXPECT_EQ(a[2].error().code, ErrorCode::NotFound);
  EXPECT_EQ(a[2].error().message, "--old text not found in " + file("e.txt").string());
  EXPECT_EQ(record<EditResult>(a[3]).replacements, 2u);
  auto bridged = record<EditResult>(a[4]);
  // The old text was given with a bare LF. It is tried again with CRLF, and the new text is
  // converted the same way, so the file does not end up with mixed line endings.
  EXPECT_EQ(bridged.note, "matched with CRLF line endings (the file uses CRLF)");
  EXPECT_EQ(bridged.eol, "crlf");
  EXPECT_EQ(test::read_file(file("crlf.txt")), "A\r\nB\r\ngamma\r\n");
  ASSERT_FALSE(a[5]);
  EXPECT_EQ(a[5].error().message, "--old text not found in " + file("crlf.txt").string() +
                                      " (the file has 3 CRLF and 0 LF line endings; both forms were tried)");
  auto secret = record<EditResult>(a[6]);
  // The file receives the real value while the answer shows a mask, so the snippet must not be
  // used as the file's true text.
  EXPECT_EQ(secret.snippet, "     7\tseven\n     8\teight\n     9\tnine\n    10\t***");
  EXPECT_EQ(secret.snippet.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(test::read_file(file("e.txt")), "one\n2\nTHREE\n2\nfive\nsix\nseven\neight\nnine\ns3cr3t-value\n");
  ASSERT_FALSE(a[7]);
  EXPECT_EQ(a[7].error().message, "--old and --new are identical");
  // Even a value of two bytes is masked in the answer, while the file checked below has the real
  // bytes.
  EXPECT_EQ(record<EditResult>(a[8]).snippet, "     1\tseven\n     2\teight\n     3\tend ***");
  EXPECT_EQ(test::read_file(file("short.txt")), "seven\neight\nend \xc3\xa9\n");
  ASSERT_FALSE(a[9]);
  EXPECT_EQ(a[9].error().code, ErrorCode::NotFound);
  // The file's name holds both secret values, and the error quotes the path. Each value is masked
  // separately, which leaves the space and the ending: "*** ***.txt".
  EXPECT_EQ(a[9].error().message, "--old text not found in " + file("*** ***.txt").string());
  for (const auto& line : home_.audit()) EXPECT_EQ(line.dump().find("s3cr3t-value"), std::string::npos);
}

// Another writer between an edit's read and its write (here: once the edit opens the channel it
// writes through): the edit is refused as BUSY, and the other writer's change stays, although the
// old text is still in the file. An edit never writes over what it did not read.
TEST_F(FileRequests, AnEditRefusesAFileChangedSinceItsRead) {
  const fs::path target = file("raced.txt");
  write_all(target, "alpha\nbeta\n");
  struct Out {
    // Starts out as a failure, so that leaving early on a failed connection shows up as "not run"
    // instead of passing for a result.
    Result<EditResult> edited = fail(ErrorCode::Internal, "not run");
    int opens = 0;
  };
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    ChannelSource source = channel_source(*conn);
    // The original open is copied into the lambda before source.open is replaced; calling
    // source.open from inside would make it call itself. The counter and the path are held by
    // reference and outlive the awaited edit.
    source.open = [open = source.open, &o, &target]() -> asio::awaitable<Result<ssh::Channel>> {
      // The first channel serves the read and the second the write. The line is on disk before the
      // second channel opens, so the edit has already read the old text and the write has not yet
      // looked at the file.
      if (++o.opens == 2) std::ofstream(target, std::ios::binary | std::ios::app) << "gamma\n";
      auto opening = open();
      co_return co_await std::move(opening);
    };
    auto editing = file_edit(std::move(source), FileEditArgs{.path = target.string(), .old_text = "beta",
                                                              .new_text = "BETA"},
                             {}, {});
    o.edited = co_await std::move(editing);
    home_.engine->pool->close_all();
    co_return o;
  });
  // Exactly two channels: the edit does not read the file again and retry when it finds it
  // changed.
  EXPECT_EQ(out.opens, 2);
  ASSERT_FALSE(out.edited);
  EXPECT_EQ(out.edited.error().code, ErrorCode::Busy);
  EXPECT_EQ(out.edited.error().message, target.string() + " changed since it was read (sha256 now " +
                                            sha256_hex("alpha\nbeta\ngamma\n") + "); nothing was written");
  EXPECT_EQ(test::read_file(target), "alpha\nbeta\ngamma\n");
}

TEST_F(FileRequests, EditKeepsTheFileEncodingAndRefusesHugeFiles) {
  write_all(file("gbk.txt"), "\xc4\xe3\xba\xc3 world\n");
  {
    std::ofstream huge(file("huge"), std::ios::binary);
    // 33554432 is 32 * 1024 * 1024, so the single byte put at that offset makes the file one byte
    // larger than the limit.
    huge.seekp(33554432);
    huge.put('x');  // 33,554,433 bytes, almost all of it a hole
  }
  auto a = handle_all({
      req::FileEdit{.host = "web", .path = file("gbk.txt").string(), .old = "你好", .new_ = "再见"},
      req::FileEdit{.host = "web", .path = file("huge").string(), .old = "x", .new_ = "y"},
  });
  ASSERT_TRUE(a[0]) << a[0].error().message;
  // The request carries UTF-8 and the file is GBK. The new text is stored as GBK bytes, and the
  // rest of the line stays as it was, while the snippet comes back as UTF-8.
  EXPECT_EQ(test::read_file(file("gbk.txt")), "\xd4\xd9\xbc\xfb world\n");
  EXPECT_EQ(record<EditResult>(a[0]).snippet, "     1\t再见 world");
  ASSERT_FALSE(a[1]);
  EXPECT_EQ(a[1].error().code, ErrorCode::Usage);
  EXPECT_EQ(a[1].error().message, file("huge").string() + " is larger than 32 MB");
}

TEST_F(FileRequests, ListAndStatOverSftp) {
  fs::create_directories(file("d/z"));
  fs::create_directories(file("empty"));
  // Names that differ in case, and not created in sorted order, show that the listing is sorted
  // and by which rule.
  for (const char* n : {"b", "A", "a"}) write_all(file(std::string("d/") + n), "12345");
  fs::create_symlink(file("d/z"), file("d/link"));
  ::chmod(file("d/b").c_str(), 04755);
  auto a = handle_all({
      req::FileLs{"web", file("d").string()},
      req::FileLs{"web", file("empty").string()},
      req::FileLs{"web", file("nope").string()},
      req::FileStat{"web", file("d/link").string()},
      req::FileStat{"web", file("d/b").string()},
      req::FileStat{"web", file("nope").string()},
  });
  ASSERT_TRUE(a[0]) << a[0].error().message;
  auto listed = decode_result_list<FileEntry>(*a[0]);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name + ":" + e.type);
  // Folders come first, then the rest in byte order, which puts "A" before "a". The link points to
  // a folder but is listed as a symlink among the rest, since it is not followed.
  EXPECT_EQ(names, (std::vector<std::string>{"z:dir", "A:file", "a:file", "b:file", "link:symlink"}));
  EXPECT_EQ((*listed)[1].size, 5u);
  EXPECT_TRUE((*listed)[1].mtime);
  // The owner is the numeric uid as text, the form in which SFTP version 3 attributes carry it.
  EXPECT_EQ((*listed)[1].owner, std::to_string(::getuid()));
  ASSERT_TRUE(a[1]);
  // An empty folder is a success with an empty list, unlike the missing one below.
  EXPECT_EQ(a[1]->size(), 0u);
  ASSERT_FALSE(a[2]);
  // Listing a missing path answers Remote, while stat of the same path at the end of this test
  // answers NotFound.
  EXPECT_EQ(a[2].error().code, ErrorCode::Remote);
  EXPECT_TRUE(a[2].error().message.starts_with("ls " + file("nope").string() + ": "));
  auto link = record<FileEntry>(a[3]);
  EXPECT_EQ(link.type, "symlink");
  // A stat names its entry by the path that was asked for, where a listing gives bare names. The
  // link itself is described, not the folder it points to.
  EXPECT_EQ(link.name, file("d/link").string());
  auto setuid = record<FileEntry>(a[4]);
  EXPECT_EQ(setuid.type, "file");
  // The setuid bit shows as a fourth digit in front; a mode without such bits has three, like the
  // 644 in the attribute test below.
  EXPECT_EQ(setuid.mode, "4755");
  ASSERT_FALSE(a[5]);
  EXPECT_EQ(a[5].error().code, ErrorCode::NotFound);
  EXPECT_TRUE(a[5].error().message.starts_with("stat " + file("nope").string() + ": "));
}

// The handshake keeps the server's extensions and its limits; transfer sizes stay inside them.
TEST_F(FileRequests, SftpHandshakeKeepsExtensionsAndLimits) {
  // The facts are carried out of the coroutine in this struct because gtest's ASSERT macros use a
  // plain return, which a coroutine does not allow.
  struct Seen {
    bool ok = false;
    bool posix_rename = false;
    std::optional<sftp::Limits> limits;
    std::uint64_t read_size = 0;
    std::uint64_t write_size = 0;
  };
  Seen seen = test::run_io<Seen>([&](asio::io_context&) -> asio::awaitable<Seen> {
    Seen out;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return out;
    auto opening = sftp::open_sftp(*conn);
    auto session = co_await std::move(opening);
    if (session) {
      out.ok = (*session)->version() == 3;
      out.posix_rename = (*session)->has_extension("posix-rename@openssh.com");
      out.limits = (*session)->limits();
      out.read_size = (*session)->read_size();
      out.write_size = (*session)->write_size();
      // The session runs over the pooled connection, so it is closed before the pool is.
      co_await (*session)->close();
    }
    home_.engine->pool->close_all();
    co_return out;
  });
  ASSERT_TRUE(seen.ok);
  EXPECT_TRUE(seen.posix_rename);
  ASSERT_TRUE(seen.limits) << "OpenSSH announces limits@openssh.com";
  EXPECT_GT(seen.read_size, 0u);
  EXPECT_LE(seen.read_size, seen.limits->max_read);
  EXPECT_LE(seen.write_size, seen.limits->max_write);
  // Strictly less, because a write packet carries the handle, the offset and the length besides
  // the data; a write as large as the packet limit would not fit.
  EXPECT_LT(seen.write_size, seen.limits->max_packet);
}

TEST(SftpAttrs, ReadsEveryFlaggedField) {
  // flags: size, uid/gid, permissions, times, one extended pair
  const std::string bytes = std::string("\x80\x00\x00\x0f", 4) + std::string("\0\0\0\0\0\0\x01\x00", 8) +
                            std::string("\0\0\x03\xe8\0\0\x03\xe9", 8) + std::string("\0\0\x81\xa4", 4) +
                            std::string("\0\0\0\x01\0\0\0\x02", 8) + std::string("\0\0\0\x01", 4) +
                            std::string("\0\0\0\x01k\0\0\0\x01v", 10);
  // parse_attrs reads from pos and moves it past what it took. The fields add up to 4 + 8 + 8 + 4
  // + 8 + 4 + 10 = 46 bytes, so the extended pair has to be consumed as well to reach the end.
  std::size_t pos = 0;
  auto attrs = sftp::parse_attrs(bytes, pos);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(pos, bytes.size());
  // The numbers are big-endian: 0x100 is 256, 0x3e8 is 1000, 0x3e9 is 1001 and 0x81a4 is octal
  // 0100644. The two times are 1 and 2, the access time first, so mtime is 2.
  EXPECT_EQ(attrs->size, 256u);
  EXPECT_EQ(attrs->uid, 1000u);
  EXPECT_EQ(attrs->gid, 1001u);
  EXPECT_EQ(attrs->permissions, 0100644u);
  EXPECT_EQ(attrs->mtime, 2u);
  FileEntry entry = entry_from_attrs("f", *attrs);
  // The type comes from the high bits of the permissions field (0100000 is a regular file), and
  // mode shows just the bits below them.
  EXPECT_EQ(entry.type, "file");
  EXPECT_EQ(entry.mode, "644");
  EXPECT_EQ(entry.owner, "1000");
  std::size_t cut = 0;
  // Without its last byte, the extended value still announces a length of 1 but has no data left,
  // so parsing fails instead of reading past the end.
  EXPECT_FALSE(sftp::parse_attrs(bytes.substr(0, bytes.size() - 1), cut));
  std::size_t bare = 0;
  // Four zero bytes are a flags word with nothing set, which is valid. The entry then falls back
  // to "other" and "?", and owner and mtime stay empty instead of turning into zeros.
  auto none = sftp::parse_attrs(std::string(4, '\0'), bare);
  ASSERT_TRUE(none);
  FileEntry other = entry_from_attrs("x", *none);
  EXPECT_EQ(other.type, "other");
  EXPECT_EQ(other.mode, "?");
  EXPECT_FALSE(other.owner);
  EXPECT_FALSE(other.mtime);
}

// A server that ends every session at once: the SFTP handshake never answers. The error is SFTP's
// own on every request that needs it (a copy's too: only a failed connection is tagged with its host).
TEST(FileSftp, UnavailableServerNamesTheExecCommands) {
  test::ScopedEnv no_agent{"SSH_AUTH_SOCK", nullptr};
  test::ScopedEnv file_secrets{"PELK_SECRET_BACKEND", "file"};
  // ForceCommand replaces a subsystem request too, so the login works and the channel opens, but
  // "true" exits without speaking SFTP.
  auto sshd = test::Sshd::start({.extra_config = {"ForceCommand true"}});
  test::EngineHome home;
  ASSERT_TRUE(test::save_server_hosts(home.dir, *sshd, {"web"}));
  struct Case {
    const char* name;
    Request request;
  };
  const Case cases[] = {
      {"file ls", Request{req::FileLs{"web", "/"}}},
      {"a copy", Request{req::Copy{.srcs = {Endpoint{std::nullopt, "/etc/hostname"}}, .dst = Endpoint{"web", "/tmp/x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = test::run_io<Result<JsonValue>>([&](asio::io_context&) -> asio::awaitable<Result<JsonValue>> {
      // The cases are const and the engine takes its request by move, so each run hands over a
      // copy.
      Request request = c.request;
      auto handled = engine_handle_request(home.engine, std::move(request), ClientInfo{});
      auto out = co_await std::move(handled);
      home.engine->pool->close_all();
      co_return out;
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::Remote);
    // The message starts with SFTP's own text and no host name in front, for the listing and the
    // copy alike.
    EXPECT_TRUE(answer.error().message.starts_with("SFTP unavailable: ")) << answer.error().message;
    EXPECT_EQ(answer.error().hint,
              "the server may have the sftp subsystem disabled; use `file read/write` (exec based) instead");
  }
}

// Root's sudo takes any password: enough to see it fed on standard input ahead of the content and
// masked in what comes back; and a script past its time limit.
TEST_F(FileRequests, SudoPasswordAndTimeLimit) {
  if (::getuid() != 0) GTEST_SKIP() << "root's sudo validates without a real password";
  const std::string pw = "sudo-Pass-5531";
  // The file holds the sudo password itself, so that reading it back shows whether the answer is
  // masked.
  write_all(file("s"), "pw=" + pw + "\n");
  struct Out {
    Result<FileContent> read = fail(ErrorCode::Internal, "not run");
    Result<WriteResult> written = fail(ErrorCode::Internal, "not run");
    Result<ExecOutcome> slow = fail(ErrorCode::Internal, "not run");
    Result<EditResult> edited = fail(ErrorCode::Internal, "not run");
  };
  write_all(file("gbk"), "\xc4\xe3\xba\xc3\n");
  Out out = test::run_io<Out>([&](asio::io_context&) -> asio::awaitable<Out> {
    Out o;
    auto acquiring = home_.engine->pool->acquire("web");
    auto conn = co_await std::move(acquiring);
    if (!conn) co_return o;
    const SudoArg sudo{.sudo = true, .password = pw};
    auto reading = file_read(channel_source(*conn), FileReadArgs{.path = file("s").string()}, sudo);
    o.read = co_await std::move(reading);
    auto writing = file_write(channel_source(*conn), file("w").string(), "content\n", {}, sudo);
    o.written = co_await std::move(writing);
    auto editing = file_edit(channel_source(*conn), FileEditArgs{.path = file("gbk").string(), .old_text = "你好",
                                                                 .new_text = "再见"},
                             {}, sudo);
    o.edited = co_await std::move(editing);
    // The command would sleep for 30 seconds against a limit of one, so it is the limit that ends
    // it.
    auto sleeping = run_remote_file_op(channel_source(*conn), "sleep 30", {}, {}, std::chrono::seconds(1));
    o.slow = co_await std::move(sleeping);
    home_.engine->pool->close_all();
    co_return o;
  });
  ASSERT_TRUE(out.read) << out.read.error().message;
  // The password in the file's own text is masked in the answer as well, here with six asterisks.
  EXPECT_EQ(out.read->content, "     1\tpw=******\n");
  ASSERT_TRUE(out.written) << out.written.error().message;
  // The password travels on the same standard input ahead of the content. The file holding exactly
  // the content shows that no part of the password reached it.
  EXPECT_EQ(test::read_file(file("w")), "content\n");
  ASSERT_TRUE(out.edited) << out.edited.error().message;
  EXPECT_EQ(test::read_file(file("gbk")), "\xd4\xd9\xbc\xfb\n");
  ASSERT_FALSE(out.slow);
  EXPECT_EQ(out.slow.error().code, ErrorCode::Timeout);
  EXPECT_EQ(out.slow.error().message, "remote file operation timed out after 1s");
}

// A login as an ordinary account (the shared authorized_keys takes the same key for it) meets
// files it may not read or replace.
TEST_F(FileRequests, PermissionDeniedAsAnotherUser) {
  auto user = test::ensure_test_user();
  if (!user) GTEST_SKIP() << "needs root to make the test account";
  // "other" is the same server saved with a different login, which works because SetUp made the
  // key file readable to other accounts.
  ASSERT_TRUE(test::save_host_copies_as_user(home_.dir, user->name, {"other"}));
  const fs::path dir = file("shared");
  // The folders leading to the files are opened to everyone, so that the refusals below come from
  // the 0600 file and the 0700 folder and not from the path above them.
  fs::create_directories(dir);
  ::chmod(files_.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  write_all(dir / "secret", "root only\n");
  ::chmod((dir / "secret").c_str(), 0600);
  fs::create_directories(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0700);
  auto a = handle_all({
      req::FileRead{"other", (dir / "secret").string()},
      req::FileWrite{.host = "other", .path = (dir / "secret").string(), .content_b64 = b64("x")},
      req::FileLs{"other", (dir / "closed").string()},
  });
  ASSERT_FALSE(a[0]);
  EXPECT_EQ(a[0].error().code, ErrorCode::Remote);
  EXPECT_EQ(a[0].error().hint, "retry with --sudo");
  ASSERT_FALSE(a[1]);
  EXPECT_EQ(a[1].error().hint, "retry with --sudo");
  // The refused write must leave the content as it was, which is read here as root.
  EXPECT_EQ(test::read_file(dir / "secret"), "root only\n");
  ASSERT_FALSE(a[2]);
  EXPECT_EQ(a[2].error().code, ErrorCode::Remote);
  // The first letter is left out so that the match does not depend on how the server capitalizes
  // the phrase.
  EXPECT_NE(a[2].error().message.find("ermission denied"), std::string::npos) << a[2].error().message;
}

}  // namespace
}  // namespace pelk
