// The three copy commands take the same ten options, listed after their own operands; the options
// may stand anywhere among the operands.
#include "cli/commands/copy_args.h"

#include <array>

#include "cli/commands/read_util.h"

namespace pelk::cli {
namespace {

// Rows shared by the three commands. Each id is the key copy_opts_from_matches reads by, so
// renaming one here means renaming it there. The array size is written out: a row beyond ten does
// not compile, while a removed row without a smaller size leaves an empty spec at the end. `mode`
// and `exclude` set no kind and are read as text, and only `exclude` may be repeated.
constexpr std::array<ArgSpec, 10> kCopyOpts{{
    {.id = "sudo", .long_name = "sudo", .help = "Read/write root-only paths via sudo (stored sudo password is filled in)",
     .kind = ValueKind::Flag},
    {.id = "mode", .long_name = "mode", .help = "Octal mode for copied files (default: new files keep the source mode)"},
    {.id = "recursive", .short_name = 'r', .help = "Accepted for scp habit; directories always recurse",
     .kind = ValueKind::Flag, .hidden = true, .short_aliases = "R"},
    {.id = "checksum", .long_name = "checksum", .short_name = 'c',
     .help = "Find unchanged files by sha256 instead of size + mtime", .kind = ValueKind::Flag},
    {.id = "exclude", .long_name = "exclude", .value_name = "GLOB",
     .help = "Leave out matching paths (repeatable): `*.log`, `node_modules/`, `/dist`, `**/tmp`", .multiple = true},
    {.id = "delete", .long_name = "delete",
     .help = "Delete destination files missing from the source (directory copies; like rsync --delete)",
     .kind = ValueKind::Flag},
    {.id = "dry_run", .long_name = "dry-run", .short_name = 'n', .help = "Show what would be copied/deleted; change nothing",
     .kind = ValueKind::Flag},
    {.id = "links", .long_name = "links", .short_name = 'l',
     .help = "Copy symlinks as symlinks (default: copy what they point to)", .kind = ValueKind::Flag},
    {.id = "verify", .long_name = "verify", .help = "Re-read every written file on the destination and compare sha256",
     .kind = ValueKind::Flag},
    {.id = "force", .long_name = "force",
     .help = "Copy files even when the destination already has them (same size and mtime)", .kind = ValueKind::Flag},
}};

// The minimum of two asks for at least one source and the destination: `cp a` falls short, while
// `cp a b c` gives the sources a and b and the destination c. Only the help text differs between
// the commands.
constexpr ArgSpec paths_arg(std::string_view help) {
  return {.id = "paths", .value_name = "PATH", .help = help, .required = true, .multiple = true, .min_values = 2};
}
constexpr ArgSpec kHostArg{.id = "host", .value_name = "HOST", .required = true};

// Operands come first and the shared options follow, which gives 11 rows here and 12 for each of
// the two host commands below.
constexpr auto kCpArgs = concat_args(std::array<ArgSpec, 1>{paths_arg("SRC... DST")}, kCopyOpts);
constexpr auto kUploadArgs = concat_args(std::array<ArgSpec, 2>{kHostArg, paths_arg("LOCAL... REMOTE")}, kCopyOpts);
constexpr auto kDownloadArgs = concat_args(std::array<ArgSpec, 2>{kHostArg, paths_arg("REMOTE... LOCAL")}, kCopyOpts);

}  // namespace

constinit const CommandSpec kCpCommand{
    .name = "cp",
    .about = "Copy files/dirs: local<->host or host->host (relayed through this machine). Dirs recurse. Each path "
             "is HOST:PATH (saved alias) or a local path; several sources need a directory DST",
    .args = kCpArgs,
};
constinit const CommandSpec kUploadCommand{.name = "upload", .about = "Same as `cp LOCAL... HOST:REMOTE`",
                                           .args = kUploadArgs};
constinit const CommandSpec kDownloadCommand{.name = "download", .about = "Same as `cp HOST:REMOTE... LOCAL`",
                                             .args = kDownloadArgs};

// Fills the options part of all three records. Flags go through PELK_READ because take_flag can
// report an error, while the optional text and the list are assigned directly. `mode` stays the
// text that was typed; nothing here checks that it is octal.
Result<CopyOpts> copy_opts_from_matches(Matches& m) {
  CopyOpts o;
  PELK_READ(o.sudo, m.take_flag("sudo"));
  o.mode = m.take_optional_text("mode");
  PELK_READ(o.recursive, m.take_flag("recursive"));
  PELK_READ(o.checksum, m.take_flag("checksum"));
  o.exclude = m.take_list("exclude");
  PELK_READ(o.delete_, m.take_flag("delete"));
  PELK_READ(o.dry_run, m.take_flag("dry_run"));
  PELK_READ(o.links, m.take_flag("links"));
  PELK_READ(o.verify, m.take_flag("verify"));
  PELK_READ(o.force, m.take_flag("force"));
  return o;
}

// The paths stay one list in the order typed, with the destination last; splitting off the
// destination is left to the code that uses the record.
Result<Cp> cp_from_matches(Matches& m) {
  Cp c;
  c.paths = m.take_list("paths");
  PELK_READ(c.opts, copy_opts_from_matches(m));
  return c;
}

namespace {

// `upload` and `download` read alike: the host, then the paths, then the options.
template <class Record>
Result<Record> host_paths_from_matches(Matches& m) {
  // Works for a record that has `host`, `paths` and `opts`. For `upload web1 a b /tmp` the host is
  // web1 and the paths are a, b and /tmp.
  Record r;
  PELK_READ(r.host, m.take_text("host"));
  r.paths = m.take_list("paths");
  PELK_READ(r.opts, copy_opts_from_matches(m));
  return r;
}

}  // namespace

// The record type alone tells the direction of the copy, since both commands fill the same fields.
Result<Upload> upload_from_matches(Matches& m) { return host_paths_from_matches<Upload>(m); }
Result<Download> download_from_matches(Matches& m) { return host_paths_from_matches<Download>(m); }

}  // namespace pelk::cli
