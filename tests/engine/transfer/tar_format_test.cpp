// The tar stream a fresh tree travels in: what this writer makes, this machine's tar unpacks
// exactly (long names and link texts included); what tar makes, the reader takes entry by entry
// however the bytes are cut; a damaged or oversized archive is refused.
#include "engine/transfer/tar_format.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk::transfer {
namespace {

namespace fs = std::filesystem;

// Two segments joined by a slash make 121 bytes, so a path or link text built from them does not
// fit the 100-byte name and link fields of a tar header.
std::string long_segment(char c) { return std::string(60, c); }

// Feeds the archive in cuts of `piece` bytes and takes out what is complete after each cut, as the
// receiver of a stream would. An empty result means that more bytes are needed; an error is noted
// as a test failure and ends the inner loop too. `piece` must be above zero, or the outer loop
// would not advance.
std::vector<TarReader::Item> read_all(std::string_view archive, std::size_t piece, std::uint64_t max_size = 1 << 20) {
  TarReader reader(max_size);
  std::vector<TarReader::Item> items;
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    reader.feed(archive.substr(at, piece));
    for (;;) {
      auto item = reader.next();
      EXPECT_TRUE(item) << item.error().message;
      if (!item || !*item) break;
      items.push_back(std::move(**item));
    }
  }
  // Running out of input is not enough: the reader must have met the archive's end mark.
  EXPECT_TRUE(reader.ended());
  return items;
}

// The header takes its size from `entry.size`, so that must equal `data.size()`; a difference
// would shift where the next header is looked for.
struct Written {
  TarEntry entry;
  std::string data;
};

std::string archive_of(const std::vector<Written>& entries) {
  std::string out;
  for (const auto& w : entries) {
    append_tar_header(out, w.entry);
    out += w.data;
    // Tar data fills whole blocks of 512 bytes: the 1000-byte sample gets 24 zero bytes after it,
    // an empty one gets none.
    out.append(tar_padding(w.data.size()), '\0');
  }
  append_tar_end(out);
  return out;
}

const std::string kDeep = "t/" + long_segment('a') + "/" + long_segment('b') + "/file with spaces.txt";
// At 124 bytes this needs an extra record: a header's prefix field can hold part of a long name,
// but not of a link text.
const std::string kLongLink = "../" + long_segment('x') + "/" + long_segment('y');

std::vector<Written> sample_entries() {
  // In the order of a walk: a folder's entries right after it (GNU tar sets a folder's time once
  // it meets an entry outside it).
  return {
      {{"t", TarKind::Dir, 0750, 1600000000, 0, {}}, ""},
      {{"t/-dash", TarKind::File, 0600, 1500000001, 0, {}}, ""},
      {{"t/" + long_segment('a'), TarKind::Dir, 0700, 1600000001, 0, {}}, ""},
      {{"t/" + long_segment('a') + "/" + long_segment('b'), TarKind::Dir, 0755, 1600000002, 0, {}}, ""},
      {{kDeep, TarKind::File, 0640, 1500000002, 1000, {}}, std::string(1000, 'z')},
      {{"t/link", TarKind::Link, 0777, 1500000003, 0, kLongLink}, ""},
      {{"t/script.sh", TarKind::File, 0755, 1500000000, 12, {}}, "#!/bin/sh\nx\n"},
  };
}

TEST(TarFormat, ThisMachinesTarUnpacksWhatIsWrittenExactly) {
#ifdef _WIN32
  GTEST_SKIP() << "no tar to check against under Wine";
#endif
  test::TempDir dir{"pelk-tar"};
  const auto entries = sample_entries();
  const fs::path archive = dir.path() / "a.tar";
  std::ofstream(archive, std::ios::binary) << archive_of(entries);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // With -p the bits arrive as written whatever the umask; with -o the files belong to the user
  // running the test, not to the ids in the archive.
  const std::string command = "tar -x -o -p -f '" + archive.string() + "' -C '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto& w : entries) {
    SCOPED_TRACE(w.entry.name);
    const fs::path path = out / w.entry.name;
    struct stat st{};
    // The link's target does not exist under `out`, so stat would fail here; lstat also gives the
    // link's own time.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, w.entry.mtime);
    switch (w.entry.kind) {
      case TarKind::File:
        EXPECT_EQ(test::read_file(path), w.data);
        EXPECT_EQ(st.st_mode & 07777, w.entry.mode);
        break;
      case TarKind::Dir: EXPECT_EQ(st.st_mode & 07777, w.entry.mode); break;
      // The bits of a link are not compared, since the system may not keep them as written.
      case TarKind::Link: EXPECT_EQ(fs::read_symlink(path).string(), w.entry.link); break;
      default: FAIL();
    }
  }
}

TEST(TarFormat, TheReaderTakesWhatTarMakesHoweverTheBytesAreCut) {
  const auto entries = sample_entries();
  const std::string archive = archive_of(entries);
  // One byte at a time splits each field, 511 moves the cut through the blocks, 512 falls on their
  // borders, and the last size gives everything at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{4096}, archive.size()}) {
    SCOPED_TRACE(piece);
    const auto items = read_all(archive, piece);
    ASSERT_EQ(items.size(), entries.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k].entry.name, entries[k].entry.name);
      EXPECT_EQ(items[k].entry.kind, entries[k].entry.kind);
      EXPECT_EQ(items[k].entry.mode, entries[k].entry.mode);
      EXPECT_EQ(items[k].entry.mtime, entries[k].entry.mtime);
      EXPECT_EQ(items[k].entry.link, entries[k].entry.link);
      EXPECT_EQ(items[k].data, entries[k].data);
    }
  }
#ifndef _WIN32
  // GNU tar's own archive of files listed as "./NAME", as a host sends them.
  test::TempDir dir{"pelk-tar-c"};
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / long_segment('q'));
  std::ofstream(src / long_segment('q') / long_segment('r'), std::ios::binary) << "deep";
  std::ofstream(src / "-x", std::ios::binary) << "dash";
  const fs::path made = dir.path() / "made.tar";
  // The "./" in front keeps tar from reading the listed name "-x" as an option. The first name is
  // 123 bytes, so tar must use its own way of storing long names.
  const std::string list = "./" + long_segment('q') + "/" + long_segment('r') + "\n./-x\n";
  std::ofstream(dir.path() / "list", std::ios::binary) << list;
  const std::string command = "cd '" + src.string() + "' && tar -c -f '" + made.string() + "' -T '" +
                              (dir.path() / "list").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // 700 is no multiple of 512, so the first cut falls 188 bytes into the second block.
  const auto items = read_all(test::read_file(made), 700);
  // Two files are listed and their folder is not, so a third item could only be a helper record
  // handed out by mistake.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].entry.name, "./" + long_segment('q') + "/" + long_segment('r'));
  EXPECT_EQ(items[0].data, "deep");
  EXPECT_EQ(items[1].entry.name, "./-x");
  EXPECT_EQ(items[1].data, "dash");
#endif
}

TEST(TarFormat, ADamagedOrOversizedArchiveIsRefused) {
  const std::string good = archive_of({{{"t/a", TarKind::File, 0644, 1, 5, {}}, "hello"}});
  struct Case {
    const char* name;
    std::string archive;
    std::uint64_t max_size;
  };
  std::string bad_sum = good;
  bad_sum[10] = 'X';  // in the name: the checksum no longer matches
  std::string bad_size = good;
  // The size field starts at byte 124 and holds octal digits, which the three z are not.
  bad_size.replace(124, 11, "0000000zzz0");
  Case cases[] = {
      {"checksum", bad_sum, 1 << 20},
      {"size field", bad_size, 1 << 20},
      {"larger than allowed", good, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarReader reader(c.max_size);
    reader.feed(c.archive);
    // The whole archive is already fed, and "more bytes needed" would count as success here, so
    // the reader has to report an error.
    auto item = reader.next();
    EXPECT_FALSE(item);
  }
  // A pax header's path is the entry's name.
  std::string pax;
  // The leading number of a pax record counts the whole record, its own digits, the space and the
  // line feed included: 3 + 5 + 21 + 1 = 30.
  const std::string record = "30 path=t/from pax header.txt\n";
  ASSERT_EQ(record.size(), 30u);
  std::string header;
  append_tar_header(header, TarEntry{"PaxHeader", TarKind::File, 0644, 0, record.size(), {}});
  // Type 'x' marks the data that follows as pax records for the next entry.
  header[156] = 'x';
  // The type changed: its checksum is made again by hand (the sum of the bytes, the field as spaces).
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  // The bytes are added as unsigned, as the format asks; the blanked field adds 8 * 32 = 256 to
  // the sum.
  unsigned sum = 0;
  for (unsigned char ch : header.substr(0, 512)) sum += ch;
  char check[8] = {};
  std::snprintf(check, sizeof check, "%06o", sum);
  // Writes six octal digits and the NUL from snprintf, and leaves the last blank in place. Six
  // digits are enough: 512 bytes of 255 add up to octal 377000.
  header.replace(148, 7, std::string(check, 7));
  pax = header + record + std::string(tar_padding(record.size()), '\0');
  pax += archive_of({{{"t/short", TarKind::File, 0644, 1, 2, {}}, "hi"}});
  const auto items = read_all(pax, 100);
  // The pax header is used up for the entry after it and is not an item itself.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].entry.name, "t/from pax header.txt");
  EXPECT_EQ(items[0].data, "hi");
}

}  // namespace
}  // namespace pelk::transfer
