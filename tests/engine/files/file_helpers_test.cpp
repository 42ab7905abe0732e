// The file commands' script texts and readers: the write script run by real dash and bash on local
// files (markers, backups, links, modes, the digest guard, hostile paths), the read header, the
// numbered-line renderer, the edit candidates and the error classification.
#include "engine/files/file_helpers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fifo.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::TempDir;

// The scripts must keep to syntax both shells accept; dash lacks many of bash's extensions.
const std::vector<std::string> kShells = {"dash", "bash"};

// The script travels as the -c argument, which leaves standard input free for the file's content.
// HOME is set to a test folder because backups go to .pelk/backups under it.
ProcessResult run_sh(const std::string& shell, const std::string& script, const std::string& input,
                     const fs::path& home, const fs::path& cwd) {
  test::ProcessOptions options;
  options.stdin_text = input;
  options.env["HOME"] = home.string();
  options.cwd = cwd.string();
  return test::run_process({shell, "-c", script}, options);
}

// The write script for `input`, run with it.
ProcessResult write_sh(const std::string& shell, const std::string& path, const WriteScriptOptions& options,
                       const std::string& id, const std::string& input, const fs::path& home, const fs::path& cwd) {
  // The expectation is computed from the same text that is piped in, so the script sees input that
  // agrees with it.
  return run_sh(shell, write_script(path, options, id, stdin_expect_of(input)), input, home, cwd);
}

std::string read_all(const fs::path& p) { return test::read_file(p); }
// The stream is a temporary: it is flushed and closed at the end of the statement, so a script
// started next sees the full content. Existing content is replaced.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and a failed comparison, not a random value.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission bits along with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

// The steps share one target and build on each other: each write finds the content and mode left
// by the one before, so they cannot be reordered freely.
TEST(WriteScript, NewFileOverwriteModeAndMarkers) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TempDir dir("pelk-ws");
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    // A space, single quotes and a newline in one name: it reaches the file intact only if the
    // script quotes the path correctly.
    const fs::path target = dir.path() / "a file 'q'\nx";

    auto created = write_sh(shell, target.string(), {}, "abc234", "one\n", home, dir.path());
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(read_all(target), "one\n");
    EXPECT_EQ(mode_of(target), 0644u);
    // The whole output is compared, so without the backup option there must be no BACKUP line. The
    // newline in the name appears in the marker as it is.
    EXPECT_EQ(created.out, "TARGET=" + target.string() + "\n");

    ::chmod(target.c_str(), 0600);
    auto kept = write_sh(shell, target.string(), {.backup = true}, "abc235", "two", home, dir.path());
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(read_all(target), "two");
    EXPECT_EQ(mode_of(target), 0600u) << "an existing file keeps its permission bits";
    ASSERT_TRUE(kept.out.starts_with("BACKUP=" + home.string() + "/.pelk/backups/"));
    EXPECT_EQ(mode_of(home / ".pelk" / "backups"), 0700u);

    // The old content may hold secrets: its backup is owner-only in an owner-only folder, whatever
    // the file's own bits and whatever loosened the folder.
    ::chmod(target.c_str(), 0644);
    ::chmod((home / ".pelk" / "backups").c_str(), 0755);
    // The target now holds "two" from the write before, so that is what this backup must contain.
    auto open_file = write_sh(shell, target.string(), {.backup = true}, "abc240", "2b", home, dir.path());
    ASSERT_EQ(open_file.exit_code, 0) << open_file.err;
    fs::path backup;
    // The folder also holds the backup of the earlier write; the id at the end of the name tells
    // them apart.
    for (const auto& e : fs::directory_iterator(home / ".pelk" / "backups")) {
      if (e.path().string().ends_with(".abc240")) backup = e.path();
    }
    ASSERT_FALSE(backup.empty()) << open_file.out;
    EXPECT_EQ(read_all(backup), "two");
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_EQ(mode_of(home / ".pelk" / "backups"), 0700u);
    // Tightening the backup to 0600 must not spill over to the target, which keeps the 0644 set
    // above.
    EXPECT_EQ(mode_of(target), 0644u);

    // An explicit mode wins over the file's own bits: the target goes from 0644 to 0751.
    auto moded = write_sh(shell, target.string(), {.mode = "751"}, "abc236", "3", home, dir.path());
    ASSERT_EQ(moded.exit_code, 0) << moded.err;
    EXPECT_EQ(mode_of(target), 0751u);

    // A missing parent folder has its own exit code and marker, so a caller can tell it from other
    // failures. The next write repeats the path with mkdirs and succeeds.
    auto nodir = write_sh(shell, (dir.path() / "no/such/f").string(), {}, "abc237", "x", home, dir.path());
    EXPECT_EQ(nodir.exit_code, 4);
    EXPECT_NE(nodir.err.find("PELK_NODIR"), std::string::npos);
    auto made = write_sh(shell, (dir.path() / "no/such/f").string(), {.mkdirs = true}, "abc238", "x",
                       home, dir.path());
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(read_all(dir.path() / "no/such/f"), "x");

    // A folder as target is refused with an ordinary message and exit code 1, without a PELK_
    // marker being expected.
    auto onto_dir = write_sh(shell, dir.path().string(), {}, "abc239", "x", home, dir.path());
    EXPECT_EQ(onto_dir.exit_code, 1);
    EXPECT_NE(onto_dir.err.find(": is a directory"), std::string::npos);

    // By now five writes have succeeded and two have failed. Only the direct children of the test
    // folder are looked at, which is where the siblings of the main target would lie.
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".pelk-tmp-") != std::string::npos) ++leftovers;
    }
    EXPECT_EQ(leftovers, 0u) << "the temporary sibling is removed on every exit";
  }
}

TEST(WriteScript, DigestGuardLinksAndDashPaths) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TempDir dir("pelk-ws");
    const fs::path target = dir.path() / "real.txt";
    write_all(target, "old");
    const std::string digest = sha256_hex("old");
    // The digest guard must accept upper-case hex too, so the first guarded write uses this form.
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto guarded = write_sh(shell, "real.txt", {.expect_sha256 = upper}, "abc222", "new", dir.path(),
                          dir.path());
    ASSERT_EQ(guarded.exit_code, 0) << guarded.err;
    // This digest still describes "old", but the write before left "new". The script must refuse
    // with exit code 3, report the digest of what is there now and leave the file alone.
    auto changed = write_sh(shell, "real.txt", {.expect_sha256 = digest}, "abc223", "newer", dir.path(),
                          dir.path());
    EXPECT_EQ(changed.exit_code, 3);
    EXPECT_NE(changed.err.find("PELK_CHANGED " + sha256_hex("new")), std::string::npos);
    EXPECT_EQ(read_all(target), "new");
    // With a digest given, a file that does not exist counts as changed; it is not created as a
    // new one.
    auto missing = write_sh(shell, "gone.txt", {.expect_sha256 = digest}, "abc224", "x", dir.path(),
                          dir.path());
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_NE(missing.err.find("PELK_CHANGED missing"), std::string::npos);

    fs::create_symlink(target, dir.path() / "link");
    // Renaming a new file over the link's own name would replace the link. The script must write
    // to the file behind it, and TARGET names that file.
    auto via_link = write_sh(shell, "link", {}, "abc225", "linked", dir.path(), dir.path());
    ASSERT_EQ(via_link.exit_code, 0) << via_link.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(read_all(target), "linked");
    EXPECT_EQ(via_link.out, "TARGET=" + target.string() + "\n");

    // A path that starts with a dash reaches cp and mv as a file, not as options.
    write_all(dir.path() / "-rf", "d");
    auto dashed = write_sh(shell, "-rf", {.backup = true}, "abc226", "dash", dir.path(), dir.path());
    ASSERT_EQ(dashed.exit_code, 0) << dashed.err;
    EXPECT_EQ(read_all(dir.path() / "-rf"), "dash");
  }
}

// The file exists before the first write, so all four writes have something to back up: the
// contents 0, 1, 2 and 3. Two backups must remain; the test counts them and does not check which
// ones.
TEST(WriteScript, BackupKeepPrunesOldBackupsOfThatFile) {
  TempDir dir("pelk-ws");
  const fs::path target = dir.path() / "f";
  write_all(target, "0");
  for (int i = 1; i <= 4; ++i) {
    WriteScriptOptions options{.backup_keep = 2, .backup = true};
    // The ids run from id0001 to id0004.
    auto r = write_sh("dash", target.string(), options, "id000" + std::to_string(i), std::to_string(i), dir.path(),
                      dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / ".pelk" / "backups")) {
    (void)e;
    ++backups;
  }
  EXPECT_EQ(backups, 2u);
}

// Another writer that appends while the file is replaced under --expect-sha256: an `mv` standing in
// front of the real one appends right before the rename (and, when asked, right after it), the
// moment no check before the rename can see. The append is never lost: the other writer's file is
// put back and the write refused, or, when the new content was changed as well, both are kept.
TEST(WriteScript, AnAppendAtTheRenameIsNeverLost) {
  std::string real_mv = test::run_process({"sh", "-c", "command -v mv"}).out;
  // Strips trailing newlines. If nothing else is there, find_last_not_of gives npos, npos + 1
  // wraps to 0 and the string becomes empty, which the next line catches.
  real_mv.erase(real_mv.find_last_not_of('\n') + 1);
  ASSERT_FALSE(real_mv.empty());
  struct Case {
    std::string name;
    bool before, after;  // an append right before the rename, right after it
    int exit_code;
    std::string target;  // afterwards
    std::string kept;    // the file kept beside it (exit 5)
  };
  // Afterwards "before" must be found either in the restored target (exit 3) or in the kept file
  // (exit 5). An append that comes only after the rename lands in the new content and the write
  // still succeeds.
  const Case cases[] = {
      {"nobody else", false, false, 0, "new\n", ""},
      {"an append right before the rename", true, false, 3, "old\nbefore\n", ""},
      {"only after the rename: kept with the new content", false, true, 0, "new\nafter\n", ""},
      {"before and after", true, true, 5, "new\nafter\n", "old\nbefore\n"},
  };
  for (const auto& shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      TempDir dir("pelk-ws");
      const fs::path target = dir.path() / "f.txt";
      const fs::path bin = dir.path() / "bin";
      fs::create_directories(bin);
      std::string hook = "#!/bin/sh\n";
      // The empty file b records that the append was done. The script may call mv more than once,
      // for example to put the old file back, and without the flag a later call would append
      // again.
      if (c.before) hook += "[ -e '" + (dir.path() / "b").string() + "' ] || { : > '" + (dir.path() / "b").string() +
                            "'; printf 'before\\n' >> '" + target.string() + "'; }\n";
      // If the real mv fails, the hook ends with its status and skips the append that would
      // follow.
      hook += "'" + real_mv + "' \"$@\" || exit\n";
      // The flag a does the same for the append after the rename: it happens at the first
      // successful mv only.
      if (c.after) hook += "[ -e '" + (dir.path() / "a").string() + "' ] || { : > '" + (dir.path() / "a").string() +
                           "'; printf 'after\\n' >> '" + target.string() + "'; }\n";
      write_all(bin / "mv", hook);
      ::chmod((bin / "mv").c_str(), 0755);
      write_all(target, "old\n");

      // Set up by hand because run_sh has no way to change PATH.
      test::ProcessOptions options;
      options.stdin_text = "new\n";
      options.env["HOME"] = dir.path().string();
      // The hook's folder goes first, so a plain mv in the script finds it; the rest of PATH still
      // supplies the other tools.
      options.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
      options.cwd = dir.path().string();
      auto r = test::run_process(
          {shell, "-c", write_script(target.string(), {.expect_sha256 = sha256_hex("old\n")}, "abc301",
                                     stdin_expect_of("new\n"))},
          options);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_EQ(read_all(target), c.target);
      if (c.exit_code == 3) {
        // The reported digest must match the file that was put back, with the other writer's line
        // in it, not the content the caller expected.
        EXPECT_NE(r.err.find("PELK_CHANGED " + sha256_hex(c.target)), std::string::npos) << r.err;
      }
      const fs::path kept = dir.path() / "f.txt.pelk-old-abc301";
      if (c.exit_code == 5) {
        EXPECT_NE(r.err.find("PELK_KEPT " + kept.string()), std::string::npos) << r.err;
        EXPECT_EQ(read_all(kept), c.kept);
      } else {
        EXPECT_FALSE(fs::exists(kept));
      }
      // The temporary file must be gone in every case, including the refused write and the one
      // that keeps both files.
      EXPECT_FALSE(fs::exists(dir.path() / "f.txt.pelk-tmp-abc301"));
    }
  }
}

// The read script on files whose names a tool would take for an option or awk for an assignment.
TEST(ReadScript, OddNamesAreReadAsFiles) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TempDir dir("pelk-rs");
    // Relative names on purpose: an absolute path would begin with a slash and hide the problem.
    for (const std::string name : {"-n", "a=b", "plain"}) {
      write_all(dir.path() / name, "x\ny\n");
      auto r = run_sh(shell, read_script(name, 2, 5), "", dir.path(), dir.path());
      ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out, "@PELK size=4 nl=2 last=1 bin=0 sha=" + sha256_hex("x\ny\n") + "\ny\n") << name;
    }
    auto missing = run_sh(shell, read_script("nope", 1, 1), "", dir.path(), dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  }
}

// Reading a named pipe would wait for a writer until the time limit: the read and edit scripts
// refuse anything but a regular file (links followed) before they open it, naming its kind.
TEST(ReadScript, SpecialFilesAreRefusedUnopened) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TempDir dir("pelk-rs");
    ASSERT_TRUE(test::make_fifo(dir.path() / "pipe"));
    // A link to a pipe must be refused like the pipe itself, whereas a link to a plain file is
    // read, so the kind has to be judged behind the link.
    fs::create_symlink(dir.path() / "pipe", dir.path() / "to-pipe");
    write_all(dir.path() / "plain", "x\n");
    fs::create_symlink(dir.path() / "plain", dir.path() / "to-plain");
    struct Case {
      std::string path;
      std::string err;  // empty: read
    };
    const Case cases[] = {
        {(dir.path() / "pipe").string(), "is a named pipe, not a regular file\n"},
        {(dir.path() / "to-pipe").string(), "is a named pipe, not a regular file\n"},
        {"/dev/null", "is a character device, not a regular file\n"},
        {(dir.path() / "to-plain").string(), ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // Both scripts must give the same refusal, so each path is run through the two of them.
      for (const std::string& script : {read_script(c.path, 1, 10), edit_read_script(c.path)}) {
        auto r = run_sh(shell, script, "", dir.path(), dir.path());
        // Standard error is compared whole: a file that can be read must leave it empty, and a
        // refusal may add nothing to its one line.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
      }
    }
  }
}

TEST(ScriptPath, DashAndAwkAssignmentPathsGetDotSlash) {
  struct Case {
    std::string path, quoted;
  };
  // The expected values are shell text. a=b gets ./ because awk would take it for an assignment;
  // 1=b and /abs=1 do not, as no variable name stands before the equals sign. For ~ the text uses
  // "$HOME" outside the single quotes, so that the remote shell still expands it.
  const Case cases[] = {
      {"-x", "./-x"},         {"a=b", "./a=b"},       {"_v1=2", "./_v1=2"},   {"/abs=1", "/abs=1"},
      {"1=b", "1=b"},         {"x", "x"},             {"~", "\"$HOME\""},     {"~/a b", "\"$HOME\"/'a b'"},
      {"it's", "'it'\\''s'"}, {"./-x", "./-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_path(c.path), c.quoted) << c.path;
  // No shell expands ~ over SFTP, so a path under home is given relative to the starting folder.
  // All slashes after ~ go: if one were left, ~//a/b would become the absolute /a/b. ~x is not the
  // home folder and stays as it is.
  const std::pair<std::string_view, std::string_view> sftp_cases[] = {
      {"~", "."}, {"~/", "."}, {"~//", "."}, {"~/a", "a"}, {"~//a/b", "a/b"}, {"/x", "/x"}, {"~x", "~x"}, {"a", "a"},
  };
  for (const auto& [path, relative] : sftp_cases) EXPECT_EQ(sftp_relative_path(path), relative) << path;
}

TEST(ReadHeader, Parses) {
  // A plus sign before the number is accepted, and the unknown key extra is skipped, not treated
  // as an error.
  auto h = parse_read_header("@PELK size=+12 nl=3 last=1 bin=0 sha=" + std::string(64, 'a') + " extra=zz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 12u);
  EXPECT_EQ(h->nl, 3u);
  EXPECT_TRUE(h->last);
  EXPECT_FALSE(h->bin);
  EXPECT_EQ(h->sha, std::string(64, 'a'));
  // A dash in place of the digest means there is none; the header is still valid.
  auto dash = parse_read_header("@PELK size=0 nl=0 last=0 bin=1 sha=-");
  ASSERT_TRUE(dash);
  EXPECT_FALSE(dash->sha);
  EXPECT_TRUE(dash->bin);
  // In turn: no space after the tag, a value that is no number, an empty value, a word without an
  // equals sign, a wrong tag, and the tag with no fields.
  for (const char* bad : {"@PELKsize=1", "@PELK size=x", "@PELK size=", "@PELK word", "PELK size=1", "@PELK"}) {
    EXPECT_FALSE(parse_read_header(bad)) << bad;
  }
}

TEST(NumberedLines, RendersMarkersCrAndCuts) {
  struct Case {
    std::string output;
    std::uint64_t first;
    // Says the output was cut off. An unfinished last line is then dropped, as "tw" is after
    // "one", unless it is the only line, as with "single".
    bool cut;
    std::string text;
    // Unset when no line ends in CRLF. A carriage return inside a line does not count as an ending
    // and is shown as \r.
    std::optional<std::string> eol;
  };
  const std::string long_line(3000, 'x');
  // In the \x1f case the number after that byte is the line's full length, which the note repeats.
  // The literal is split there because a hex escape takes in every hex digit that follows. The
  // 3000-byte line has no such byte: it is cut to 2000 here and its length is counted.
  const Case cases[] = {
      {"a\r\nb\nc\r\n", 1, false, "     1\ta\n     2\tb\n     3\tc\n", "mixed"},
      {"a\r\nb\r\n", 7, false, "     7\ta\n     8\tb\n", "crlf"},
      {"a\rb\n", 1, false, "     1\ta\\rb\n", std::nullopt},
      {"one\ntw", 1, true, "     1\tone\n", std::nullopt},
      {"single", 1, true, "     1\tsingle\n", std::nullopt},
      {"abc\x1f" "20000\n", 1, false, "     1\tabc… [line truncated, 20000 bytes]\n", std::nullopt},
      {long_line + "\n", 1, false, "     1\t" + std::string(2000, 'x') + "… [line truncated, 3000 bytes]\n",
       std::nullopt},
      {"", 1, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = render_numbered_lines(c.output, c.first, c.cut);
    EXPECT_EQ(r.text, c.text) << c.output.substr(0, 40);
    EXPECT_EQ(r.eol, c.eol) << c.output.substr(0, 40);
  }
  // A cut inside a multi-byte character moves back to its start.
  std::string wide = std::string(1999, 'a') + "é\n";
  // The line is 1999 + 2 = 2001 bytes, so a cut at 2000 would split the last character. The text
  // stops at 1999 bytes, while the note still gives the full 2001.
  EXPECT_EQ(render_numbered_lines(wide, 1, false).text,
            "     1\t" + std::string(1999, 'a') + "… [line truncated, 2001 bytes]\n");
}

TEST(EditCandidates, OrderAndNotes) {
  // The second candidate converts both texts, so a replacement made through it keeps the file's
  // line endings.
  auto lf = edit_candidates("a\nb", "c\nd");
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(lf[1].old_text, "a\r\nb");
  EXPECT_EQ(lf[1].new_text, "c\r\nd");
  EXPECT_EQ(lf[1].note, "matched with CRLF line endings (the file uses CRLF)");
  auto crlf = edit_candidates("a\r\nb", "c");
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[1].old_text, "a\nb");
  EXPECT_EQ(crlf[1].note, "matched with LF line endings (your text had CRLF)");
  // Without a line break both forms would be the same, so there is one candidate and nothing is
  // tried twice.
  EXPECT_EQ(edit_candidates("plain", "x").size(), 1u);
}

TEST(ClassifyFileError, CodesAndHints) {
  struct Case {
    std::string err;
    // Whether the command already ran with sudo. It decides the hint for "Permission denied":
    // advice to retry with --sudo makes sense only when it did not.
    bool sudo;
    ErrorCode code;
    std::optional<std::string> hint;
  };
  const std::string pw = "store the sudo password with `pelk host set-password <host> --sudo`";
  const Case cases[] = {
      {"cat: x: No such file or directory\n", false, ErrorCode::NotFound, std::nullopt},
      {"cat: x: Permission denied", false, ErrorCode::Remote, "retry with --sudo"},
      {"cat: x: Permission denied", true, ErrorCode::Remote, std::nullopt},
      {"sudo: a password is required", true, ErrorCode::Remote, pw},
      // A password was sent and refused: storing one would not help.
      {"pelk: sudo: wrong sudo password [sudo: Authentication failed, try again. ]", true, ErrorCode::Remote,
       "the sudo password was rejected (pelk sends the stored sudo password, else the login password): ask the user "
       "for the right one and store it with `pelk host set-password <host> --sudo`"},
      {"pelk: sudo: wrong sudo password [Sorry, try again.  sudo: 1 incorrect password attempt]", true,
       ErrorCode::Remote,
       "the sudo password was rejected (pelk sends the stored sudo password, else the login password): ask the user "
       "for the right one and store it with `pelk host set-password <host> --sudo`"},
      {"is a directory", false, ErrorCode::Remote, std::nullopt},
  };
  for (const auto& c : cases) {
    Error e = classify_file_error("read", "/p", c.err, c.sudo);
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_EQ(e.hint, c.hint) << c.err;
  }
  // The outer spaces and the newline are trimmed, and the invalid byte FF becomes U+FFFD (EF BF
  // BD), so the message is valid UTF-8 whatever the remote tool printed.
  EXPECT_EQ(classify_file_error("write", "/p", " \xff oops \n", false).message, "write /p: \xef\xbf\xbd oops");
}

}  // namespace
}  // namespace pelk
