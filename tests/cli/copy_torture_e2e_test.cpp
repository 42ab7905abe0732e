// One tree of awkward entries (every kind of bits, link and name, a deep chain, the longest names,
// times decades apart and just now) copied up, down and within the host by the real binary: fresh,
// where it travels as one tar stream (within the host, one tar copy there), and into a destination
// that already holds part of it, where it goes file by file, and fresh again from a host whose tar
// will not take part, where the tree is handed to the file-by-file road, which builds it in its
// staging folder. Each result is compared entry by
// entry with what `rsync -a` makes of the same source from the same start, so the fast paths are
// held to the same result as the slow one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/openssh_word.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

// Every path stays below this, the source's and each destination's alike.
constexpr std::size_t kPathLimit = 3000;

constexpr time_t kOld = 978350400;      // 2001-01-01 12:00 UTC
constexpr time_t kFuture = 2209032000;  // 2040-01-01 12:00 UTC

struct Stamp {
  time_t sec = 0;
  long nsec = 0;  // UTIME_NOW: the moment the tree is made
};
constexpr Stamp kNow{0, UTIME_NOW};

// The n-th entry's time: 2001 and 2040 in turn, each entry a little apart (times swapped between
// entries show), with no fraction, half a second and a hair under a second (a copy that rounds
// instead of dropping the fraction lands a second late).
Stamp stamp(int n) {
  static constexpr long kFractions[] = {0, 500000000, 999999999};
  return Stamp{(n % 2 == 0 ? kOld : kFuture) + n * 3607, kFractions[n % 3]};
}

void set_stamp(const fs::path& p, Stamp s) {
  const struct timespec times[2] = {{s.sec, s.nsec}, {s.sec, s.nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void write_bytes(const fs::path& p, const std::string& bytes, unsigned mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << p;
  ::close(fd);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Makes a tree in the order a person would (folders, then what is in them) and gives each entry
// its bits and time only at the end: a folder's time moves with every entry made in it, and a
// read-only folder takes no entries (for anyone but root).
class TreeMaker {
 public:
  explicit TreeMaker(fs::path root) : root_(std::move(root)) {}

  void dir(const std::string& rel, unsigned mode, Stamp when) {
    const fs::path p = at(rel);
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    dirs_.push_back({rel, mode, when});
  }
  void file(const std::string& rel, const std::string& bytes, unsigned mode, Stamp when) {
    write_bytes(at(rel), bytes, mode);
    others_.push_back({rel, mode, when});
  }
  void link(const std::string& rel, const std::string& target, Stamp when) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    others_.push_back({rel, 0, when});
  }
  void hard_link(const std::string& rel, const std::string& existing) {
    ASSERT_EQ(::link(at(existing).c_str(), at(rel).c_str()), 0) << rel;
  }
  void finish() {
    for (const auto& e : others_) set_stamp(at(e.rel), e.when);
    // Deepest first: a folder's bits may shut its children, and its time must come after theirs.
    std::stable_sort(dirs_.begin(), dirs_.end(), [](const Planned& a, const Planned& b) {
      return std::count(a.rel.begin(), a.rel.end(), '/') + !a.rel.empty() >
             std::count(b.rel.begin(), b.rel.end(), '/') + !b.rel.empty();
    });
    for (const auto& d : dirs_) {
      ASSERT_EQ(::chmod(at(d.rel).c_str(), d.mode), 0) << d.rel;
      set_stamp(at(d.rel), d.when);
    }
  }
  fs::path at(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }

 private:
  struct Planned {
    std::string rel;
    unsigned mode;
    Stamp when;
  };
  fs::path root_;
  std::vector<Planned> dirs_;
  std::vector<Planned> others_;
};

// Where the tree's folder link to an ancestor sits: rsync follows it again and again.
const std::string kAncestorLink = "ring/inner/up";

// The torture tree at `root`; names with a line feed only with `line_feeds` (a copy within one
// host refuses them).
void make_torture_tree(const fs::path& root, bool line_feeds) {
  TreeMaker t(root);
  int n = 0;
  t.dir("", 0755, stamp(n++));

  t.dir("modes", 0755, stamp(n++));
  t.file("modes/setuid", "#!/bin/sh\necho setuid\n", 04755, stamp(n++));
  t.file("modes/setgid", "#!/bin/sh\necho setgid\n", 02750, stamp(n++));
  // Only root reads a file nobody may read, here and on the host.
  if (::geteuid() == 0) t.file("modes/none", "no bits at all\n", 0, stamp(n++));
  t.file("modes/rw", "read and write\n", 0644, stamp(n++));
  t.file("modes/private", "owner only\n", 0600, stamp(n++));
  t.file("modes/exec", "#!/bin/sh\necho exec\n", 0755, stamp(n++));
  t.file("modes/empty", "", 0644, stamp(n++));
  t.dir("sticky", 01777, stamp(n++));
  t.file("sticky/note", "shared\n", 0644, stamp(n++));
  t.dir("closed", 0700, stamp(n++));
  t.file("closed/secret", "hidden\n", 0600, stamp(n++));
  t.dir("open", 0755, stamp(n++));
  t.file("open/a.txt", "alpha\n", 0644, stamp(n++));
  t.file("open/b.txt", "beta beta\n", 0644, stamp(n++));
  t.dir("readonly", 0555, stamp(n++));
  t.file("readonly/kept.txt", "kept\n", 0444, stamp(n++));
  t.dir("readonly/sub", 0755, stamp(n++));
  t.file("readonly/sub/x.txt", "below a read-only folder\n", 0644, stamp(n++));
  t.dir("emptydir", 0755, stamp(n++));
  t.file("empty.txt", "", 0644, stamp(n++));

  std::string chain = "deep";
  t.dir(chain, 0755, stamp(n++));
  for (int level = 1; level <= 40; ++level) {
    chain += fmt::format("/level-{:02}-{}", level, std::string(40, 'x'));
    t.dir(chain, level % 7 == 0 ? 0700 : 0755, stamp(n++));
  }
  t.file(chain + "/leaf.txt", "forty folders down\n", 0644, stamp(n++));
  const std::string long_file = std::string(251, 'f') + ".txt";
  const std::string long_dir(255, 'D');
  t.file(chain + "/" + long_file, "a long name at the bottom\n", 0644, stamp(n++));
  t.dir("long", 0755, stamp(n++));
  t.file("long/" + long_file, "a 255-byte name\n", 0644, stamp(n++));
  t.dir("long/" + long_dir, 0755, stamp(n++));
  t.file("long/" + long_dir + "/inside.txt", "in a 255-byte folder\n", 0644, stamp(n++));

  t.dir("odd", 0755, stamp(n++));
  std::vector<std::string> odd = {"with space.txt", "-leading-dash", "tab\there", "a\\tb", "dos\\\\p.txt",
                                  "star*name", "single'quote", "double\"quote", "bad\xff\xfe.bin", "cr\rhere"};
  if (line_feeds) odd.push_back("new\nline");
  for (const auto& name : odd) t.file("odd/" + name, "odd: " + name + "\n", 0644, stamp(n++));
  t.dir("odd/dir\xff\xfe", 0755, stamp(n++));
  t.file("odd/dir\xff\xfe/inner.txt", "in a folder of bad UTF-8\n", 0644, stamp(n++));
  if (line_feeds) {
    t.dir("odd/folder\nfeed", 0755, stamp(n++));
    t.file("odd/folder\nfeed/inner.txt", "in a folder with a line feed\n", 0644, stamp(n++));
  }

  t.dir("links", 0755, stamp(n++));
  t.link("links/to-file", "../open/a.txt", stamp(n++));
  t.link("links/abs-file", (root / "open/b.txt").string(), stamp(n++));
  t.link("links/dangling", "nowhere", stamp(n++));
  t.link("links/to-dir", "../open", stamp(n++));
  t.link("links/loop1", "loop2", stamp(n++));
  t.link("links/loop2", "loop1", stamp(n++));
  t.dir("ring", 0755, stamp(n++));
  t.dir("ring/inner", 0755, stamp(n++));
  t.file("ring/inner/f.txt", "in the ring\n", 0644, stamp(n++));
  t.link(kAncestorLink, "..", stamp(n++));

  t.dir("hard", 0755, stamp(n++));
  t.file("hard/f1", "one inode, two names\n", 0644, stamp(n++));
  t.hard_link("hard/g1", "hard/f1");

  t.dir("fresh", 0755, kNow);
  for (int i = 1; i <= 3; ++i) {
    t.file(fmt::format("fresh/new{}.txt", i), fmt::format("just written {}\n", i), 0644, kNow);
  }

  // Enough plain files that a fresh copy of the tree goes as one stream.
  t.dir("bulk", 0755, stamp(n++));
  for (int b = 0; b < 4; ++b) t.dir(fmt::format("bulk/b{}", b), 0755, stamp(n++));
  for (int i = 0; i < 120; ++i) {
    t.file(fmt::format("bulk/b{}/f{:03}.txt", i % 4, i), fmt::format("bulk {:03}\n", i) + std::string(i * 7 % 50, 'b'),
           0644, stamp(n++));
  }
  t.finish();
}

// Makes at `to` what stands before a copy into a partial destination: the root folder and a few of
// the tree's folders under other bits, files of the same bytes under other bits (one at the
// source's time, left alone, one at another, rewritten), one of other bytes. bulk/b2, bulk/b3 and
// everything else are missing, so the copy makes folders inside folders that stood; bulk stands at
// the source's own time, and only folders are made in it.
void stand_partial(const fs::path& source, const fs::path& to) {
  const Stamp other{kOld - 7 * 86400, 0};
  const auto source_time = [&](const char* rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((*rel ? source / rel : source).c_str(), &st), 0) << rel;
    return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  for (const char* dir : {"", "modes", "bulk", "bulk/b0", "bulk/b1"}) {
    ASSERT_EQ(::mkdir((*dir ? to / dir : to).c_str(), 0700), 0) << dir;
  }
  struct Standing {
    const char* rel;
    bool same_bytes;
    unsigned mode;
    bool source_time;
  };
  const Standing files[] = {{"modes/rw", true, 0600, true},
                            {"modes/exec", true, 0644, false},
                            {"bulk/b0/f000.txt", true, 0640, true},
                            {"bulk/b1/f001.txt", false, 0644, true}};
  for (const auto& f : files) {
    write_bytes(to / f.rel, f.same_bytes ? read_file(source / f.rel) : std::string("other bytes\n"), f.mode);
    set_stamp(to / f.rel, f.source_time ? source_time(f.rel) : other);
  }
  for (const char* dir : {"bulk/b1", "bulk/b0", "modes", ""}) set_stamp(*dir ? to / dir : to, other);
  ASSERT_EQ(::chmod((to / "bulk").c_str(), 0755), 0);
  set_stamp(to / "bulk", source_time("bulk"));
}

// What stands in a partial destination before the copy: entries whose bits the copy leaves as they
// were, where rsync gives them the source's (pelk keeps the bits of a file it replaces or leaves
// alone, and of a folder that stood there; only what it makes takes the source's).
const std::set<std::string> kStanding = {".",       "modes",   "bulk",       "bulk/b0",          "bulk/b1",
                                         "modes/rw", "modes/exec", "bulk/b0/f000.txt", "bulk/b1/f001.txt"};

// One entry as lstat and the bytes show it.
struct Entry {
  char kind = '?';  // 'f' file, 'd' folder, 'l' link, 'o' anything else
  unsigned mode = 0;
  struct timespec mtime {};
  nlink_t nlink = 0;
  ino_t ino = 0;
  std::string data;  // a file's bytes, a link's text
};
// By name relative to the root ("." is the root), in byte order.
using Tree = std::map<std::string, Entry>;

std::string read_bytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return "<unreadable>";
  char buf[65536];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

void walk(const std::string& path, const std::string& rel, Tree& tree, std::size_t& longest) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path;
    return;
  }
  longest = std::max(longest, path.size());
  Entry& e = tree[rel];
  e.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
  e.mode = st.st_mode & 07777;
  e.mtime = st.st_mtim;
  e.nlink = st.st_nlink;
  e.ino = st.st_ino;
  if (e.kind == 'f') e.data = read_bytes(path);
  if (e.kind == 'l') {
    std::string text(4096, '\0');
    const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
    e.data = got < 0 ? "<unreadable>" : text.substr(0, static_cast<std::size_t>(got));
  }
  if (e.kind != 'd') return;
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    ADD_FAILURE() << "opendir " << path;
  }
  for (const auto& name : names) walk(path + "/" + name, rel == "." ? name : rel + "/" + name, tree, longest);
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  std::size_t longest = 0;
  walk(root.string(), ".", tree, longest);
  EXPECT_LT(longest, kPathLimit) << root;
  return tree;
}

// A name as text a person can read: controls and bytes past ASCII as escapes.
std::string visible(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out.size() > 90 ? out.substr(0, 40) + "..." + out.substr(out.size() - 40) : out;
}

std::string when(const struct timespec& t) {
  std::tm tm{};
  ::gmtime_r(&t.tv_sec, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} ({})", t.tv_sec, text);
}

const char* kind_name(char kind) {
  switch (kind) {
    case 'f': return "a file";
    case 'd': return "a folder";
    case 'l': return "a link";
    default: return "a special file";
  }
}

// How pelk's tree `got` differs from rsync's `want`, entry by entry, leaving out what pelk chooses
// otherwise: sub-second times, owners, and the bits of the entries in `own_bits`.
std::vector<std::string> differences(const Tree& got, const Tree& want, const std::set<std::string>& own_bits) {
  std::vector<std::string> out;
  auto g = got.begin();
  auto w = want.begin();
  while (g != got.end() || w != want.end()) {
    if (w == want.end() || (g != got.end() && g->first < w->first)) {
      out.push_back(fmt::format("{}: {} rsync does not make", visible(g->first), kind_name(g->second.kind)));
      ++g;
      continue;
    }
    if (g == got.end() || w->first < g->first) {
      out.push_back(fmt::format("{}: missing ({} in rsync's copy)", visible(w->first), kind_name(w->second.kind)));
      ++w;
      continue;
    }
    const std::string name = visible(g->first);
    const Entry& a = g->second;
    const Entry& b = w->second;
    if (a.kind != b.kind) {
      out.push_back(fmt::format("{}: {}, rsync makes {}", name, kind_name(a.kind), kind_name(b.kind)));
    } else {
      if (a.kind == 'f' && a.data != b.data) {
        out.push_back(fmt::format("{}: other bytes ({} bytes, rsync's {})", name, a.data.size(), b.data.size()));
      }
      if (a.kind == 'l' && a.data != b.data) {
        out.push_back(fmt::format("{}: link to '{}', rsync's to '{}'", name, visible(a.data), visible(b.data)));
      }
      if (a.mode != b.mode && !own_bits.contains(g->first)) {
        out.push_back(fmt::format("{}: bits {:04o}, rsync's {:04o}", name, a.mode, b.mode));
      }
      if (a.mtime.tv_sec != b.mtime.tv_sec) {
        out.push_back(fmt::format("{}: time {}, rsync's {}", name, when(a.mtime), when(b.mtime)));
      }
      if (a.kind == 'f' && a.nlink != b.nlink) {
        out.push_back(fmt::format("{}: {} names, rsync's {}", name, a.nlink, b.nlink));
      }
    }
    ++g;
    ++w;
  }
  return out;
}

// What a second copy changed: any entry made anew (another inode), or its bytes, bits or time to
// the nanosecond.
std::vector<std::string> changes(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [rel, b] : before) {
    auto found = after.find(rel);
    if (found == after.end()) {
      out.push_back(visible(rel) + ": gone");
      continue;
    }
    const Entry& a = found->second;
    if (a.ino != b.ino || a.kind != b.kind) out.push_back(visible(rel) + ": made anew");
    else if (a.data != b.data) out.push_back(visible(rel) + ": other bytes");
    else if (a.mode != b.mode) out.push_back(fmt::format("{}: bits {:04o}, were {:04o}", visible(rel), a.mode, b.mode));
    else if (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec) {
      out.push_back(fmt::format("{}: time {}.{:09}, was {}.{:09}", visible(rel), a.mtime.tv_sec, a.mtime.tv_nsec,
                                b.mtime.tv_sec, b.mtime.tv_nsec));
    }
  }
  for (const auto& [rel, a] : after) {
    if (!before.contains(rel)) out.push_back(visible(rel) + ": new");
  }
  return out;
}

std::string listed(const std::vector<std::string>& lines, std::size_t shown = 12) {
  std::string out = fmt::format("{} difference(s):\n", lines.size());
  for (std::size_t i = 0; i < lines.size() && i < shown; ++i) out += "  " + lines[i] + "\n";
  if (lines.size() > shown) out += "  ...\n";
  return out;
}

// The partial files and staging folders left anywhere below `dir`.
std::vector<std::string> part_files(const fs::path& dir) {
  Tree tree;
  std::size_t longest = 0;
  walk(dir.string(), ".", tree, longest);
  std::vector<std::string> out;
  for (const auto& [rel, e] : tree) {
    if (rel.ends_with(".pelk-part") || rel.find(".pelk-part/") != std::string::npos) out.push_back(visible(rel));
  }
  return out;
}

std::string program_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "/usr/bin/" + name;
}

struct Row {
  const char* name;
  bool up;          // from here to the host, else from the host to here
  bool links;       // -l: links are made as links, else followed
  bool partial;     // part of the tree stands at the destination already
  bool stream;      // the host's tar is asked for the tree (as one stream, or within the host)
  bool refused = false;  // the host's tar will not: the tree goes file by file, built in staging
  bool within = false;   // from the host to another place on the same host
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A fresh tree goes as one stream, up and down, or in one go by the host's tar within the host, or
// file by file where the host's tar will not take part; into a partial destination it goes file by
// file.
const Row kRows[] = {
    {"up_fresh_links", true, true, false, true},
    {"down_fresh_links", false, true, false, true},
    {"up_fresh_followed", true, false, false, true},
    {"down_fresh_followed", false, false, false, true},
    {"up_partial_links", true, true, true, false},
    {"down_partial_links", false, true, true, false},
    {"up_partial_followed", true, false, true, false},
    {"down_partial_followed", false, false, true, false},
    {"up_fresh_tar_refuses", true, true, false, true, true},
    {"down_fresh_tar_refuses", false, true, false, true, true},
    {"within_fresh_links", false, true, false, true, false, true},
    {"within_fresh_followed", false, false, false, true, false, true},
    {"within_partial_links", false, true, true, false, false, true},
    {"within_partial_followed", false, false, true, false, false, true},
    {"within_fresh_tar_refuses", false, true, false, true, true, true},
};

// The host's `tar` and `find` (the host is this machine) behind scripts that note each call and
// run the real program: which fast path a copy took shows in the notes, not only in its result.
// While a file "refuse" stands beside them, tar takes its input and fails instead.
SshdOptions noting_tools(const TempDir& tools) {
  for (const char* name : {"tar", "find"}) {
    const fs::path script = tools.path() / name;
    const std::string refusal =
        std::string(name) == "tar"
            ? fmt::format("[ -e '{}' ] && {{ cat >/dev/null; echo 'tar: not today' >&2; exit 2; }}\n",
                          (tools.path() / "refuse").string())
            : "";
    std::ofstream(script) << fmt::format("#!/bin/sh\nprintf '%s\\n' \"{} $*\" >> '{}'\n{}exec '{}' \"$@\"\n", name,
                                         (tools.path() / "calls").string(), refusal, program_path(name));
    fs::permissions(script, fs::perms::owner_all);
  }
  return SshdOptions{.extra_config = {"SetEnv SHLVL=1 " + openssh_word("PATH=" + tools.path().string() +
                                                                       ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")}};
}

class CopyTorture : public ::testing::TestWithParam<Row> {
 protected:
  ~CopyTorture() override {
    // Shut folders would keep the temporary folders from going when the test is not run by root.
    Tree tree;
    std::size_t longest = 0;
    walk(work_.path().string(), ".", tree, longest);
    for (const auto& [rel, e] : tree) {
      if (e.kind == 'd') ::chmod((work_.path() / rel).c_str(), 0700);
    }
  }

  std::vector<std::string> tool_calls() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(tools_.path() / "calls"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  bool called(const std::string& start) const {
    const auto lines = tool_calls();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  TempDir work_{"pelk-torture"};
  TempDir tools_{"pelk-torture-tools"};
  RemotePelk p_{"", noting_tools(tools_)};
};

TEST_P(CopyTorture, MatchesRsyncEntryByEntry) {
  const Row& row = GetParam();
  const fs::path source = work_.path() / "src";
  const fs::path target = work_.path() / "copy" / "tree";
  const fs::path reference = work_.path() / "rsync" / "tree";
  fs::create_directories(target.parent_path());
  fs::create_directories(reference.parent_path());
  ASSERT_NO_FATAL_FAILURE(make_torture_tree(source, !row.within));
  if (row.partial) {
    ASSERT_NO_FATAL_FAILURE(stand_partial(source, target));
    ASSERT_NO_FATAL_FAILURE(stand_partial(source, reference));
  }
  const Tree source_tree = read_tree(source);
  const auto regular_files = std::count_if(source_tree.begin(), source_tree.end(),
                                           [](const auto& e) { return e.second.kind == 'f'; });
  ASSERT_GE(regular_files, 130);

  if (row.refused) std::ofstream(tools_.path() / "refuse") << "";
  std::vector<std::string> args = {"--json", row.within ? "cp" : row.up ? "upload" : "download"};
  if (row.links) args.push_back("-l");
  if (row.within) {
    args.insert(args.end(), {"web:" + source.string() + "/.", "web:" + target.string()});
  } else {
    args.insert(args.end(), {"web", source.string() + "/.", target.string()});
  }
  // pelk first: the files just written are then as young as they can be when it lists them.
  auto first = p_.run(args);
  // Nothing partial stays in or beside the destination, whether the copy worked or not.
  const auto parts = part_files(target.parent_path());
  EXPECT_TRUE(parts.empty()) << listed(parts);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const Json result = Json::parse(first.out);

  auto rsync = run_process({"rsync", row.links ? "-a" : "-aL", source.string() + "/", reference.string() + "/"});
  // Following links, rsync fails on the links it cannot follow ("symlink has no referent" for the
  // dangling one, "Too many levels of symbolic links" for the loop's two) and exits 23 once done.
  EXPECT_EQ(rsync.exit_code, row.links ? 0 : 23) << rsync.err;

  const Tree got = read_tree(target);
  Tree want = read_tree(reference);
  // Following links, rsync also follows the folder link to an ancestor, again and again until the
  // system's limit of 40 links in one path stops it: one more error, and ring/inner/up holds 40
  // nested copies of ring/inner. pelk skips that link instead, and names it and the links neither
  // can follow among its skipped entries (checked below). Everything else both carry alike.
  if (!row.links) {
    std::erase_if(want, [](const auto& e) {
      return e.first == kAncestorLink || e.first.starts_with(kAncestorLink + "/");
    });
  }
  const auto different = differences(got, want, row.partial ? kStanding : std::set<std::string>{});
  EXPECT_TRUE(different.empty()) << listed(different);

  // What pelk leaves out it names among its skipped entries: only when following links.
  std::set<std::string> skipped;
  for (const auto& path : result.value("skipped_paths", Json::array())) skipped.insert(path.get<std::string>());
  std::set<std::string> expected_skips;
  if (!row.links) {
    const std::string side = row.up ? "" : "web:";
    for (const auto& [rel, why] : {std::pair{"links/dangling", "broken symlink"}, {"links/loop1", "broken symlink"},
                                   {"links/loop2", "broken symlink"}, {kAncestorLink.c_str(), "symlink loop"}}) {
      expected_skips.insert(fmt::format("{}{}/{} ({})", side, source.string(), rel, why));
    }
  }
  EXPECT_EQ(skipped, expected_skips) << first.out;
  EXPECT_EQ(result.value("skipped", std::size_t{0}), expected_skips.size()) << first.out;

  if (!row.partial) {
    const auto made = std::count_if(got.begin(), got.end(), [](const auto& e) { return e.second.kind == 'f'; });
    EXPECT_EQ(result.value("files", -1), made) << first.out;
  }
  EXPECT_EQ(called(row.within ? "tar " : row.up ? "tar -x" : "tar -c"), row.stream)
      << fmt::format("{}", fmt::join(tool_calls(), "\n"));
  // A tree the stream handed over says why.
  const Json warnings = result.value("warnings", Json::array());
  const auto handed = std::count_if(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().find("it was copied file by file") != std::string::npos;
  });
  EXPECT_EQ(handed, row.refused ? 1 : 0) << first.out;
  // The host's whole tree is listed in one go only where the walk reads many of its folders: the
  // source of a download or of a copy within the host.
  if (!row.up) {
    EXPECT_TRUE(called("find . -mindepth 1")) << fmt::format("{}", fmt::join(tool_calls(), "\n"));
  }

  // The same copy again finds everything in place: nothing sent, made or touched.
  auto again = p_.run(args);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const Json second = Json::parse(again.out);
  EXPECT_EQ(second.value("files", -1), 0) << again.out;
  EXPECT_EQ(second.value("links", 0), 0) << again.out;
  const auto changed = changes(got, read_tree(target));
  EXPECT_TRUE(changed.empty()) << listed(changed);
  const auto parts_again = part_files(target.parent_path());
  EXPECT_TRUE(parts_again.empty()) << listed(parts_again);
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyTorture, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelk::test
