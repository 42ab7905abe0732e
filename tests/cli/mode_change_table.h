// What a change of bits alone makes of a copy made again, held to what `rsync -a` makes of the same
// trees from the same start: a file made private, a folder closed to others, the executable bit
// added and removed, and a file made private whose bytes changed too, in a tree copied once, changed
// at its source and copied again. The bytes stay for all but the last, so the second copy counts
// them as unchanged, as it counts a file whose bits --mode sets.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/copy_e2e_util.h"
#include "cli/remote_pelk.h"
#include "support/process.h"

namespace pelk::test {

inline bool has_rsync() { return run_process({"sh", "-c", "command -v rsync"}).exit_code == 0; }

namespace mode_change {

inline constexpr time_t kMade = 1500000000;
inline constexpr time_t kChanged = 1600000000;
// Files in the tree (the bulk of a large one aside) and how many the second copy writes.
inline constexpr int kFiles = 6;

inline void set_bits(const fs::path& p, unsigned bits) { ASSERT_EQ(::chmod(p.c_str(), bits), 0) << p; }

// The tree at `src`; `bulk` adds files enough that a first copy of it goes as one stream (or as
// one copy by the host's tar within the host).
inline void make_tree(const fs::path& src, bool bulk) {
  const std::pair<const char*, unsigned> files[] = {{"private", 0644},      {"closed/inner.txt", 0644},
                                                    {"exec_on.sh", 0644},   {"exec_off.sh", 0755},
                                                    {"changed", 0644},      {"untouched", 0644}};
  for (const auto& [rel, bits] : files) {
    write_all(src / rel, fmt::format("{}\n", rel));
    set_bits(src / rel, bits);
  }
  if (bulk) {
    for (int i = 0; i < 130; ++i) write_all(src / "bulk" / fmt::format("f{:03}", i), fmt::format("bulk {}\n", i));
  }
  set_bits(src / "closed", 0755);
  set_bits(src, 0755);
  for (const auto& entry : fs::recursive_directory_iterator(src)) set_mtime(entry.path(), kMade);
  set_mtime(src, kMade);
}

// The changes made at the source after its first copy: bits alone, and bits with bytes.
inline void change_tree(const fs::path& src) {
  set_bits(src / "private", 0600);
  set_bits(src / "closed", 0750);
  set_bits(src / "exec_on.sh", 0755);
  set_bits(src / "exec_off.sh", 0644);
  write_all(src / "changed", "changed bytes\n");
  set_bits(src / "changed", 0600);
  set_mtime(src / "changed", kChanged);
}

// `copy` copies src/. to `to` as JSON; rsync -a copies src/ to `ref`. Both run on the tree, then
// again once it changed; the trees must agree entry by entry each time, and the second copy writes
// the one file whose bytes changed.
inline void expect_like_rsync(const fs::path& src, const fs::path& to, const fs::path& ref, bool bulk,
                              const std::function<ProcessResult()>& copy) {
  ASSERT_NO_FATAL_FAILURE(make_tree(src, bulk));
  fs::create_directories(ref.parent_path());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first copy" : "after the change");
    if (round == 1) {
      ASSERT_NO_FATAL_FAILURE(change_tree(src));
    }
    const ProcessResult r = copy();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto rsync = run_process({"rsync", "-a", src.string() + "/", ref.string() + "/"});
    ASSERT_EQ(rsync.exit_code, 0) << rsync.err;
    const auto different = tree_differences(to, ref);
    EXPECT_TRUE(different.empty()) << fmt::format("{}", fmt::join(different, "\n"));
    if (round == 1) {
      const Json result = Json::parse(r.out);
      EXPECT_EQ(result.value("files", -1), 1) << r.out;
      EXPECT_EQ(result.value("unchanged", -1), kFiles - 1 + (bulk ? 130 : 0)) << r.out;
    }
  }
}

}  // namespace mode_change
}  // namespace pelk::test
