// `write` takes its content from exactly one of three sources at most; `edit` takes the old and new
// text inline (any following word, even one that looks like an option) or each from a local file.
#include "cli/commands/file_args.h"

#include <array>

#include "cli/commands/file.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// Shared by the subcommands that need a host and an explicit path. The ids are the keys the
// readers below pass to Matches, so renaming one here means renaming it in each reader.
constexpr ArgSpec kHost{.id = "host", .value_name = "HOST", .required = true};
constexpr ArgSpec kPath{.id = "path", .value_name = "PATH", .required = true};

// The array size is written by hand. Too many entries fail to compile, but too few leave a default
// ArgSpec at the end, so change the number together with the list.
constexpr std::array<ArgSpec, 6> kReadArgs{{
    kHost,
    kPath,
    {.id = "offset", .long_name = "offset", .help = "1-based first line", .kind = ValueKind::U64},
    {.id = "limit", .long_name = "limit", .kind = ValueKind::U64},
    {.id = "sudo", .long_name = "sudo", .kind = ValueKind::Flag},
    {.id = "encoding", .long_name = "encoding"},
}};

// The three content sources form three pairs, and each pair is declared once: from_file names
// stdin and content, stdin names content. None of them is required, so a command with no source
// still parses and write_content reports the usage error.
constexpr std::array<ArgSpec, 11> kWriteArgs{{
    kHost,
    kPath,
    {.id = "from_file", .long_name = "from-file", .help = "Local file with the content", .kind = ValueKind::Path,
     .conflicts_with = "stdin content"},
    {.id = "stdin", .long_name = "stdin", .help = "Content from stdin", .kind = ValueKind::Flag,
     .conflicts_with = "content"},
    {.id = "content", .long_name = "content", .help = "Content as an argument (visible in local ps)"},
    {.id = "mode", .long_name = "mode", .help = "Octal mode, e.g. 600"},
    {.id = "no_backup", .long_name = "no-backup", .help = "Do not back up the old content", .kind = ValueKind::Flag},
    {.id = "mkdirs", .long_name = "mkdirs", .help = "Create parent directories", .kind = ValueKind::Flag},
    {.id = "sudo", .long_name = "sudo", .help = "Write as root", .kind = ValueKind::Flag},
    {.id = "expect_sha256", .long_name = "expect-sha256",
     .help = "Write only if the file still has this sha256 (from `file read --json`); exit 75 if it changed"},
    {.id = "secrets", .long_name = "secrets",
     .help = "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in the content with stored values",
     .kind = ValueKind::Flag},
}};

// No conflict is declared between an inline text and its file. Both may be given, and edit_text in
// file.cpp settles which one counts.
constexpr std::array<ArgSpec, 10> kEditArgs{{
    kHost,
    kPath,
    // Not required here: the command reads --old-file first, so a missing old file is reported
    // as such, before a missing new text.
    {.id = "old", .long_name = "old", .hyphen_values = true},
    {.id = "new", .long_name = "new", .hyphen_values = true},
    {.id = "old_file", .long_name = "old-file",
     .help = "Local file whose exact content (trailing newline included) is --old", .kind = ValueKind::Path},
    {.id = "new_file", .long_name = "new-file",
     .help = "Local file whose exact content (trailing newline included) is --new", .kind = ValueKind::Path},
    {.id = "replace_all", .long_name = "replace-all", .help = "Replace every match (default: exactly one must match)",
     .kind = ValueKind::Flag},
    {.id = "no_backup", .long_name = "no-backup", .help = "Do not back up the old content", .kind = ValueKind::Flag},
    {.id = "sudo", .long_name = "sudo", .help = "Edit as root", .kind = ValueKind::Flag},
    {.id = "secrets", .long_name = "secrets",
     // The snippet shows a stored value with the one mask every output uses.
     .help = "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in old/new; output shows `***`",
     .kind = ValueKind::Flag},
}};

// The path is optional for the user but not for the record: the default "." lets read_ls take it
// as plain text, so listing a host without a path asks for ".".
constexpr std::array<ArgSpec, 2> kLsArgs{{
    kHost,
    {.id = "path", .value_name = "PATH", .default_value = "."},
}};

constexpr std::array<ArgSpec, 2> kStatArgs{{kHost, kPath}};

// A spec defined here becomes a subcommand only once a row of kTable names it; the order of these
// definitions has no effect.
constexpr CommandSpec kRead{.name = "read", .about = "Print a file with line numbers", .args = kReadArgs};
constexpr CommandSpec kWrite{.name = "write", .about = "Replace a file's content atomically", .args = kWriteArgs};
constexpr CommandSpec kEdit{.name = "edit", .about = "Exact string replacement (must be unique unless --replace-all)",
                            .args = kEditArgs};
constexpr CommandSpec kLs{.name = "ls", .args = kLsArgs};
constexpr CommandSpec kStat{.name = "stat", .args = kStatArgs};

Result<FileCmd::Read> read_read(Matches& m) {
  FileCmd::Read r;
  PELK_READ(r.host, m.take_text("host"));
  PELK_READ(r.path, m.take_text("path"));
  r.offset = m.take_optional_u64("offset");
  r.limit = m.take_optional_u64("limit");
  PELK_READ(r.sudo, m.take_flag("sudo"));
  r.encoding = m.take_optional_text("encoding");
  return r;
}

// Copies all the sources without choosing among them; write_content does that later. The keys are
// the ids with underscores, not the hyphenated option names: --expect-sha256 is taken as
// "expect_sha256".
Result<FileCmd::Write> read_write(Matches& m) {
  FileCmd::Write w;
  PELK_READ(w.host, m.take_text("host"));
  PELK_READ(w.path, m.take_text("path"));
  w.from_file = m.take_optional_path("from_file");
  PELK_READ(w.from_stdin, m.take_flag("stdin"));
  w.content = m.take_optional_text("content");
  w.mode = m.take_optional_text("mode");
  PELK_READ(w.no_backup, m.take_flag("no_backup"));
  PELK_READ(w.mkdirs, m.take_flag("mkdirs"));
  PELK_READ(w.sudo, m.take_flag("sudo"));
  w.expect_sha256 = m.take_optional_text("expect_sha256");
  PELK_READ(w.secrets, m.take_flag("secrets"));
  return w;
}

// All four text options may come out empty here without an error. file_edit_request finds the gap
// when it resolves the old text and then the new one.
Result<FileCmd::Edit> read_edit(Matches& m) {
  FileCmd::Edit e;
  PELK_READ(e.host, m.take_text("host"));
  PELK_READ(e.path, m.take_text("path"));
  e.old = m.take_optional_text("old");
  e.new_ = m.take_optional_text("new");
  e.old_file = m.take_optional_path("old_file");
  e.new_file = m.take_optional_path("new_file");
  PELK_READ(e.replace_all, m.take_flag("replace_all"));
  PELK_READ(e.no_backup, m.take_flag("no_backup"));
  PELK_READ(e.sudo, m.take_flag("sudo"));
  PELK_READ(e.secrets, m.take_flag("secrets"));
  return e;
}

Result<FileCmd::Ls> read_ls(Matches& m) {
  FileCmd::Ls l;
  PELK_READ(l.host, m.take_text("host"));
  PELK_READ(l.path, m.take_text("path"));
  return l;
}

Result<FileCmd::Stat> read_stat(Matches& m) {
  FileCmd::Stat s;
  PELK_READ(s.host, m.take_text("host"));
  PELK_READ(s.path, m.take_text("path"));
  return s;
}

// Fixes the command and arm types so that a row names only what differs. Read must return
// Result<Record>, so pairing a reader with another subcommand's record does not compile.
template <class Record, Result<Record> (*Read)(Matches&), auto BuildRequest, auto Print>
constexpr SubcommandRow<FileCmd, FileArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<FileCmd, FileArm, Record, Read, BuildRequest, Print>(spec);
}

// Each row ties a record type to its reader, request builder, printer and spec. A new subcommand
// needs an entry struct, an alternative in FileCmd and a row at the same position here.
constexpr SubcommandTable<FileCmd, FileArm> kTable{{
    subcommand<FileCmd::Read, read_read, file_read_request, print_file_read>(kRead),
    subcommand<FileCmd::Write, read_write, file_write_request, print_file_written>(kWrite),
    subcommand<FileCmd::Edit, read_edit, file_edit_request, print_file_edited>(kEdit),
    subcommand<FileCmd::Ls, read_ls, file_ls_request, print_file_listing>(kLs),
    subcommand<FileCmd::Stat, read_stat, file_stat_request, print_file_stat>(kStat),
}};
// Swapping only the Ls and Stat rows, for example, stops the build here, before a command could be
// matched with the wrong row.
static_assert(rows_follow_alternatives(kTable), "one row per file subcommand, in the order of FileCmd");

// Derived from the table, so the subcommands offered by the parser can't drift from the rows that
// run them.
constexpr auto kFileSubcommands = row_specs(kTable);

}  // namespace

// constinit guarantees that this is initialised at compile time, so static initialisers in other
// source files can use it whatever their order.
constinit const CommandSpec kFileCommand{
    .name = "file",
    .about = "Read/write/edit remote files",
    .subcommands = kFileSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// kTable is private to this file and constexpr, as the static_assert needs; this copy is the name
// that file.cpp links to through the extern declaration in file.h.
constinit const SubcommandTable<FileCmd, FileArm> kFileRows = kTable;

Result<FileCmd> file_from_matches(Matches& m) { return read_chosen_subcommand(kFileRows, m); }

// The caller gets a pointer it doesn't own. The table is a compile-time constant, so its specs
// have static storage and the pointer stays valid for the whole run.
const CommandSpec* subcommand_spec(const FileCmd& cmd) { return row_of(kFileRows, cmd).spec; }

}  // namespace pelk::cli
