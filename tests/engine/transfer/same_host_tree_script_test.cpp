// The pure parts of a copy within one host: which plans are built in staging, the list the host's
// tar reads, the script's exact text, how its answer is read, what a destination's refusal names,
// the time limit and what a copy that did not finish says.
#include <gtest/gtest.h>

#include "engine/files/file_helpers.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/same_host_copy.h"
#include "engine/transfer/same_host_tree.h"
#include "engine/transfer/tar_faults.h"
#include "support/scoped_env.h"

namespace pelk::transfer {
namespace {

using namespace std::chrono_literals;

// A fresh tree /d/t from /s on `side`: a folder below the root, a file in each, a link.
CopyPlan fresh_plan(Side side) {
  CopyPlan plan;
  // The root comes first: the cases below reach it as dirs[0] to mark it as standing or as taking
  // the place of a file.
  plan.dirs = {PlannedDir{"/d/t", 0755u, 100u}, PlannedDir{"/d/t/a b", 0700u, 100u}};
  // Each source path is /s plus the file's relative name, which the list below depends on. The
  // names hold a leading dash and a space, both of which a shell or tar could misread.
  plan.files = {PlannedFile{side, "/s/-z", "/d/t/-z", "-z", 3, 0644u, 100u},
                PlannedFile{side, "/s/a b/y", "/d/t/a b/y", "a b/y", 5, 0600u, 100u}};
  plan.links = {PlannedLink{"/d/t/l", "a b/y", false, 100u}};
  return plan;
}

TEST(SameHostTreeScript, OnlyAFreshTreeFromTheSameHostIsBuiltInStaging) {
  // Neither side is given a field, so what tells the two hosts apart is the address of the side. A
  // null side stands for this machine.
  RemoteSide host;
  RemoteSide other;
  struct Case {
    const char* name;
    // A plain function pointer suffices, as no case's lambda captures anything.
    void (*change)(CopyPlan&);
    Side source;
    Side dest;
    std::size_t sources;
    bool fresh;
  };
  const auto none = [](CopyPlan&) {};
  const Case cases[] = {
      {"a fresh tree", none, &host, &host, 1, true},
      {"from another host", none, &other, &host, 1, false},
      {"to this machine", none, &host, nullptr, 1, false},
      {"two sources", none, &host, &host, 2, false},
      {"a root that stands", [](CopyPlan& p) { p.dirs[0].existed = true; }, &host, &host, 1, false},
      {"a root in place of a file", [](CopyPlan& p) { p.dirs[0].replaces_entry = true; }, &host, &host, 1, false},
      {"a file to replace", [](CopyPlan& p) { p.files[1].decision = Decision::Replace; }, &host, &host, 1, false},
      {"a file from elsewhere", [](CopyPlan& p) { p.files[0].source_side = nullptr; }, &host, &host, 1, false},
      {"a link to replace", [](CopyPlan& p) { p.links[0].replaces = true; }, &host, &host, 1, false},
      {"a delete", [](CopyPlan& p) { p.deletes.push_back({"/d/t/x", false}); }, &host, &host, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change is the only difference from the accepted plan.
    CopyPlan plan = fresh_plan(&host);
    c.change(plan);
    EXPECT_EQ(fresh_tree_within_host(plan, c.source, c.dest, c.sources, 1), c.fresh);
  }
  // The first case's plan and sides again, with only the last argument lowered from 1 to 0, which
  // is enough to refuse it.
  EXPECT_FALSE(fresh_tree_within_host(fresh_plan(&host), &host, &host, 1, 0));
}

// Destination paths lose the root and gain "./", so "/d/t/a b" becomes "./a b". Each entry ends in
// a NUL, and the 26 bytes are 3 + 5 + 6 + 8 + 4; the length is passed because a string built from
// the literal alone would end at the first NUL.
TEST(SameHostTreeScript, ListNamesEveryEntryOnceInTheOrderOfAWalk) {
  RemoteSide host;
  // A folder's entries right after it: "a b/y" before "l", "-z" before "a b".
  EXPECT_EQ(host_tree_list(fresh_plan(&host), "/s/"), std::string("./\0./-z\0./a b\0./a b/y\0./l\0", 26));
  // A file whose source is not at its place below the source root is not the host's tar's.
  CopyPlan moved = fresh_plan(&host);
  // "/s/a b/y" was expected here. One misplaced file empties the whole list rather than dropping
  // out of it.
  moved.files[1].source_path = "/elsewhere/y";
  EXPECT_EQ(host_tree_list(moved, "/s"), "");
  CopyPlan from_root = fresh_plan(&host);
  // Below the root "/" the expected source is "/-z", with a single slash.
  from_root.files[0].source_path = "/-z";
  from_root.files[1].source_path = "/a b/y";
  EXPECT_EQ(host_tree_list(from_root, "/"), std::string("./\0./-z\0./a b\0./a b/y\0./l\0", 26));
}

TEST(SameHostTreeScript, ScriptTextIsExact) {
  const StdinExpect list{27, std::string(64, 'a')};
  // The guard, the hash prelude and the hashing script come from the code that makes them, so this
  // test fixes their place in the script and not their wording.
  const std::string guard = take_guarded_stdin("\"$p/l\"", list);
  // Ignoring PIPE lets a failed write reach its "||" branch instead of killing the shell before it
  // cleans up. $p is made absolute because later steps change folder. The tar check reads
  // /dev/null so that it does not eat the list on stdin, and early exits drain stdin first. mkdir
  // fails on a folder that already stands, and pelk_end, which removes $p, is defined only after
  // it succeeded.
  const std::string head = std::string("trap '' PIPE; LC_ALL=C; export LC_ALL; ") + std::string(kHashPrelude) +
                           R"x(p='/d/.t~RUN.pelk-part'; s='/s d'; case $p in /*) ;; *) p="$PWD/$p" ;; esac; )x"
                           R"x(case "$(tar --version </dev/null 2>/dev/null)" in *'GNU tar'*) ;; *) cat >/dev/null; exit 3 ;; esac; )x"
                           R"x(mkdir -m 700 -- "$p" || { cat >/dev/null; exit 1; }; )x"
                           R"x(pelk_end() { { rm -rf -- "$p" 2>/dev/null || )x"
                           R"x({ { [ -L "$p" ] || chmod -R u+rwx -- "$p" 2>/dev/null; }; rm -rf -- "$p"; }; }; exit "$1"; }; )x"
                           "( " + guard + R"x() || pelk_end $?; mkdir -- "$p/t" || pelk_end 1; )x";
  // The packing tar's stdout is the archive, so its messages and its status go round the pipe
  // through descriptor 3 to the script's stdout. The unpacking tar's complaints stay on stderr,
  // which keeps the source's faults apart from the destination's. A pipeline reports its last
  // command's status, hence the explicit PACKED line. Without --no-recursion a listed folder would
  // bring in its contents a second time.
  const auto copy = [](const std::string& follow, const std::string& forced) {
    return R"x({ ( if cd -- "$s" 2>&3; then tar -c -f - --format=gnu --null --no-unquote --verbatim-files-from --no-recursion )x" +
           follow + "--hard-dereference " + forced +
           R"x(-T "$p/l" 2>&3; echo "PACKED $?" >&3; else echo 'PACKED 2' >&3; fi ) | tar -x -p --numeric-owner -f - -C "$p/t"; } 3>&1 || pelk_end 5; )x"
           R"x(rm -f -- "$p/l"; cd -- "$p/t" || pelk_end 1; )x";
  };
  // The name list is kept in $p, outside the tree that find walks, so it does not list itself.
  // Sorting makes the digest independent of find's order, and DONE comes last to show that
  // everything before it ran.
  const std::string tail =
      R"x(find . -type f -print0 >"$p/f" || pelk_end 8; printf 'FOUND %s\n' "$(sort -z <"$p/f" | hs)" || pelk_end 9; { )x" +
      hash_files_script() + R"x(; } <"$p/f"; rm -f -- "$p/f"; echo DONE || pelk_end 9)x";
  EXPECT_EQ(host_tree_script("/s d", "/d/.t~RUN.pelk-part", list, std::nullopt, true),
            head + copy("--dereference ", "") + tail);
  // tar's --mode applies to folders and files alike, so it gets the folder mode, and a chmod then
  // sets the files. With a umask of 022 the folder mode is 0777 & ~022 = 755.
  EXPECT_EQ(host_tree_script("/s d", "/d/.t~RUN.pelk-part", list, 0640u, false),
            head + R"x(pelk_dm=$(umask); pelk_dm=$(printf '%o' $((0777 & ~0$pelk_dm))); )x" +
                copy("", R"x(--mode="$pelk_dm" )x") + "find . -type f -exec chmod 640 {} + || pelk_end 8; " + tail);
}

TEST(SameHostTreeScript, AnswerIsReadOnlyWhenWhole) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string found(64, 'f');
  const std::vector<std::string> names = {"./a", "./b\nc"};
  // sha256sum marks a name holding a line feed with a backslash before the digest and writes the
  // line feed as \n; the answer must map back to the real name.
  const std::string hashes = "#sha256sum\n" + a + "  ./a\n\\" + b + "  ./b\\nc\nDONE\n";
  struct Case {
    const char* name;
    std::string output;
    bool readable;
    std::uint32_t packed;
    std::string found_digest;
    std::string pack_said;
  };
  // An empty FOUND digest is still readable, while a missing FOUND line is not. A packing status
  // of 2 is readable too, and the text before PACKED is kept as what tar said.
  const Case cases[] = {
      {"whole", "PACKED 0\nFOUND " + found + "\n" + hashes, true, 0, found, ""},
      {"after what tar said", "tar: ./x: Cannot open: Permission denied\nPACKED 2\nFOUND " + found + "\n" + hashes,
       true, 2, found, "tar: ./x: Cannot open: Permission denied\n"},
      {"a host without a tool for the digest", "PACKED 0\nFOUND \n" + hashes, true, 0, "", ""},
      {"no digest of the copy", "PACKED 0\n" + hashes, false, 0, "", ""},
      {"no end of the packing", "FOUND " + found + "\n" + hashes, false, 0, "", ""},
      {"a status that is no number", "PACKED x\nFOUND " + found + "\n" + hashes, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostTreeAnswer answer = parse_host_tree_output(c.output, names);
    EXPECT_EQ(answer.readable, c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(answer.packed, c.packed);
    EXPECT_EQ(answer.found_digest, c.found_digest);
    EXPECT_EQ(answer.pack_said, c.pack_said);
    EXPECT_EQ(answer.digests, (std::map<std::string, std::string>{{"./a", a}, {"./b\nc", b}}));
  }
}

// The top name in tar's message is replaced by the destination root: with top "t", "t/x y" becomes
// /r/t/x y. The verb after "Cannot" opens the message. Words from another program keep only their
// reason and are laid to the root.
TEST(SameHostTreeScript, DestinationRefusalNamesThePathBelowTheTree) {
  RemoteSide host;
  host.alias = "web";
  struct Case {
    const char* name;
    std::string top;
    std::string err;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"a file tar could not write", ".",
       "tar: ./d/f: Wrote only 2048 of 10240 bytes\ntar: ./d/g: Cannot write: No space left on device\n",
       "write web:/r/t/d/g: No space left on device"},
      {"tar started by its path", "t", "/usr/bin/tar: t/x y: Cannot open: Permission denied",
       "open web:/r/t/x y: Permission denied"},
      {"the root itself", ".", "tar: .: Cannot utime: Read-only file system", "utime web:/r/t: Read-only file system"},
      {"another program's words", ".", "mkdir: cannot create directory '/r/.t~x.pelk-part': Disk quota exceeded",
       "copy web:/r/t: Disk quota exceeded"},
      {"a name that only looks like tar's", ".", "mytar: ./x: Cannot open: Permission denied",
       "copy web:/r/t: Permission denied"},
      {"nothing the destination refused", ".", "tar: ./x: Cannot stat: No such file or directory", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = tar_destination_error(&host, "/r/t", c.top, c.err);
    // Stops at a mismatch, so the expected message is not read when there is none.
    ASSERT_EQ(error.has_value(), c.message.has_value());
    if (error) {
      EXPECT_EQ(error->message, *c.message);
    }
  }
}

TEST(SameHostCopy, LimitGrowsWithTheFilesAndTheBytes) {
  EXPECT_EQ(same_host_copy_limit(0, 0), 600s);
  // Half a second a file, rounded down: 3049 / 2 = 1524.
  EXPECT_EQ(same_host_copy_limit(3049, 0), 600s + 1524s);
  // One second for each 20 MiB, so 200 MiB adds 10 to the base of 600.
  EXPECT_EQ(same_host_copy_limit(0, 10u * (20u << 20)), 610s);
  {
    // A value that is accepted replaces the whole computed limit, base included.
    test::ScopedEnv set("PELK_SAME_HOST_COPY_SECS", "7");
    EXPECT_EQ(same_host_copy_limit(3049, 1u << 30), 7s);
  }
  // A refused value falls back to the computed limit, even when it is all digits.
  for (const char* ignored : {"0", "x", "", "1234567890"}) {
    test::ScopedEnv set("PELK_SAME_HOST_COPY_SECS", ignored);
    EXPECT_EQ(same_host_copy_limit(0, 0), 600s) << ignored;
  }
}

// The reasons have an order: the time limit wins over stderr and a signal, trimmed stderr wins
// over a status of 0, and a signal wins over the lack of a status. Stderr of blanks alone counts
// as silence, so " \n" with status 2 reports the status.
TEST(SameHostCopy, AnUnfinishedCopySaysWhatItMeans) {
  struct Case {
    const char* name;
    ExecOutcome outcome;
    std::string reason;
  };
  const auto outcome = [](bool timed_out, std::string err, std::optional<std::uint32_t> status,
                          std::optional<std::string> signal) {
    ExecOutcome o;
    o.timed_out = timed_out;
    o.stderr_bytes = std::move(err);
    o.exit_status = status;
    o.signal = std::move(signal);
    return o;
  };
  const Case cases[] = {
      {"its time limit", outcome(true, "cp: interrupted\n", std::nullopt, "KILL"),
       "the host's copy was stopped after its time limit of 1234s"},
      {"the host's words", outcome(false, "  cp: cannot create regular file: Permission denied\n", 0u, std::nullopt),
       "cp: cannot create regular file: Permission denied"},
      {"a signal", outcome(false, "", std::nullopt, "TERM"), "the host's copy was killed by signal TERM"},
      {"a status", outcome(false, " \n", 2u, std::nullopt), "the host's copy ended with status 2"},
      {"no status", outcome(false, "", std::nullopt, std::nullopt), "the host's copy ended without an exit status"},
      {"files unreported", outcome(false, "", 0u, std::nullopt), "the host's copy ended before it reported every file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfinished_reason(c.outcome, 1234s), c.reason);
  }
}

}  // namespace
}  // namespace pelk::transfer
