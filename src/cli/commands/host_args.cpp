// The host subcommands in help order, one table row each. `add` and `edit` share the short forms
// -H, -p, -u and -g; a value that begins with '-' must be attached with '='.
#include "cli/commands/host_args.h"

#include <array>

#include "cli/commands/host_arms.h"
#include "cli/commands/read_util.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// Describes the command line of `pelk host` and connects it to the code that runs it. Each
// subcommand has an argument table, a `CommandSpec`, a reader that fills its `HostCmd`
// alternative, and a row in `kTable` joining these to its arm. Parsing goes through `kHostCommand`
// and `host_from_matches`; the resulting `HostCmd` later selects its row again for dispatch or for
// its spec. A reader finds values by the id strings of its table, so an id must be changed in
// both.
constexpr ArgSpec kAlias{.id = "alias", .value_name = "ALIAS", .required = true};

// The array size is written by hand. One row too many does not compile, but a size larger than the
// list silently adds empty rows at the end, so change the number together with the rows.
// `--password-stdin` and `--ask-password` carry no conflict here; `cmd_host_add` refuses the pair.
// `key` is read as plain text and made absolute later, when the host record is built.
constexpr std::array<ArgSpec, 19> kAddArgs{{
    kAlias,
    {.id = "hostname", .long_name = "host", .short_name = 'H', .required = true},
    {.id = "port", .long_name = "port", .short_name = 'p', .kind = ValueKind::U16, .default_value = "22"},
    {.id = "user", .long_name = "user", .short_name = 'u', .required = true},
    {.id = "password_stdin", .long_name = "password-stdin", .help = "Read the password from stdin",
     .kind = ValueKind::Flag, .named_elsewhere = "stdin"},
    {.id = "ask_password", .long_name = "ask-password",
     .help = "Ask the user for the password (hidden terminal prompt, else a desktop dialog)", .kind = ValueKind::Flag},
    {.id = "key", .long_name = "key", .help = "Private key file"},
    {.id = "key_name", .long_name = "key-name", .help = "pelk-managed key name"},
    {.id = "jump", .long_name = "jump", .help = "Jump host alias"},
    {.id = "group", .long_name = "group", .short_name = 'g', .help = "Group (default: `default`); `@GROUP` selects its hosts"},
    {.id = "tags", .long_name = "tag", .short_name = 't', .multiple = true},
    {.id = "note", .long_name = "note", .help = "Free-text description shown in `host list` (purpose, owner, caveats)"},
    {.id = "encoding", .long_name = "encoding", .help = "Remote output encoding, e.g. gbk"},
    {.id = "proxy_command", .long_name = "proxy-command",
     .help = "Command that carries the connection instead of TCP (ssh_config ProxyCommand; %h %p %r)"},
    // ssh-rsa is offered to every host (last), so the flag does not add it.
    {.id = "legacy_algos", .long_name = "legacy-algos",
     .help = "Also allow SHA-1 key exchange, CBC ciphers and hmac-sha1 (old devices only)",
     .kind = ValueKind::Flag},
    {.id = "host_key_policy", .long_name = "host-key-policy",
     .help = "Host key policy for this host: tofu | strict (default: config.toml)"},
    {.id = "compression", .long_name = "compression",
     .help = "zlib compression: yes | no (default: config.toml `compression`, off)", .possible_values = "yes no"},
    {.id = "expires", .long_name = "expires",
     .help = "Temporary host: 4h | 7d | YYYY-MM-DD | RFC 3339. Expired hosts still connect; `host list` marks them "
             "and `host prune` removes them"},
    {.id = "no_test", .long_name = "no-test", .help = "Do not test the connection after adding", .kind = ValueKind::Flag},
}};

// Only the alias is required, and no row has a default, because an absent option means "leave this
// field as it is". A default port of 22 as in `add` would reset a host on port 2222 whenever its
// note was edited. Where the help mentions `""`, the empty value is the way to remove a setting,
// so it must stay distinct from an absent option.
constexpr std::array<ArgSpec, 21> kEditArgs{{
    kAlias,
    {.id = "hostname", .long_name = "host", .short_name = 'H'},
    {.id = "port", .long_name = "port", .short_name = 'p', .kind = ValueKind::U16},
    {.id = "user", .long_name = "user", .short_name = 'u'},
    {.id = "key", .long_name = "key"},
    {.id = "key_name", .long_name = "key-name"},
    // A value and its removal together would keep one silently: refused instead.
    {.id = "no_key", .long_name = "no-key", .help = "Stop using a configured key", .kind = ValueKind::Flag,
     .conflicts_with = "key key_name"},
    {.id = "jump", .long_name = "jump"},
    {.id = "no_jump", .long_name = "no-jump", .kind = ValueKind::Flag, .conflicts_with = "jump"},
    {.id = "group", .long_name = "group", .short_name = 'g', .help = "Move to this group (`default` or `\"\"` = no group)"},
    {.id = "add_tag", .long_name = "add-tag", .multiple = true},
    {.id = "rm_tag", .long_name = "rm-tag", .multiple = true},
    {.id = "note", .long_name = "note", .help = "Replace the note (`--note \"\"` clears it)"},
    {.id = "encoding", .long_name = "encoding"},
    {.id = "proxy_command", .long_name = "proxy-command", .help = "ProxyCommand (`--proxy-command \"\"` removes it)"},
    {.id = "legacy_algos", .long_name = "legacy-algos",
     .help = "Allow legacy algorithms (SHA-1 kex, CBC, hmac-sha1) for an old device", .kind = ValueKind::Flag,
     .conflicts_with = "no_legacy_algos"},
    {.id = "no_legacy_algos", .long_name = "no-legacy-algos", .kind = ValueKind::Flag},
    {.id = "host_key_policy", .long_name = "host-key-policy",
     .help = "tofu | strict (`--host-key-policy \"\"` uses config.toml's)"},
    {.id = "host_key_alias", .long_name = "host-key-alias",
     .help = "Record/look up the host key under this name (HostKeyAlias; `\"\"` removes it)"},
    {.id = "compression", .long_name = "compression", .help = "zlib compression: yes | no | default (config.toml's)",
     .possible_values = "yes no default"},
    {.id = "expires", .long_name = "expires", .help = "4h | 7d | YYYY-MM-DD | RFC 3339; `\"\"` removes it"},
}};

// All three filters may be left out. `tag` takes a single value here, unlike the repeatable
// `--tag` of `add`, which is why the ids differ (`tag` and `tags`).
constexpr std::array<ArgSpec, 3> kListArgs{{
    {.id = "query", .value_name = "QUERY"},
    {.id = "tag", .long_name = "tag"},
    {.id = "group", .long_name = "group", .short_name = 'g', .help = "Only this group (`default` = hosts saved without one)"},
}};

// Shared by `show`, `test` and `disconnect`; a row added here would appear in all three, though
// their readers take nothing but the alias.
constexpr std::array<ArgSpec, 1> kAliasOnly{{kAlias}};

constexpr std::array<ArgSpec, 2> kRmArgs{{
    kAlias,
    {.id = "keep_secrets", .long_name = "keep-secrets", .kind = ValueKind::Flag},
}};

// The `stdin` id ends up in the field `from_stdin`, because `stdin` is a macro in the C standard
// headers and makes a poor member name. This row and the `password_stdin` row of `add` name each
// other's option in `named_elsewhere`, so renaming either option means editing both tables.
constexpr std::array<ArgSpec, 5> kSetPasswordArgs{{
    kAlias,
    // Both named: the sudo password is stored (`cmd_host_set_password` takes --sudo first).
    {.id = "sudo", .long_name = "sudo", .help = "Store a separate sudo password instead", .kind = ValueKind::Flag},
    {.id = "passphrase", .long_name = "passphrase", .help = "Store the passphrase of the host's key instead",
     .kind = ValueKind::Flag},
    {.id = "stdin", .long_name = "stdin", .help = "Read the value from stdin (one line)", .kind = ValueKind::Flag,
     .named_elsewhere = "password-stdin"},
    {.id = "clear", .long_name = "clear", .help = "Delete the stored value instead", .kind = ValueKind::Flag},
}};

// Neither option has a default, so a missing `--ssh-config` reaches the arm as an empty optional
// and not as a path chosen here.
constexpr std::array<ArgSpec, 2> kImportArgs{{
    {.id = "ssh_config", .long_name = "ssh-config", .kind = ValueKind::Path},
    {.id = "dry_run", .long_name = "dry-run", .kind = ValueKind::Flag},
}};

// Does not reuse `kAlias`, because that row is required and this alias may be left out.
constexpr std::array<ArgSpec, 2> kCheckConfigArgs{{
    {.id = "alias", .value_name = "ALIAS"},
    {.id = "ssh_config", .long_name = "ssh-config", .kind = ValueKind::Path},
}};

// `unused` stays text at this stage: `--unused 30d` is handed on as "30d", and a malformed age is
// not noticed by the reader.
constexpr std::array<ArgSpec, 2> kPruneArgs{{
    {.id = "unused", .long_name = "unused",
     .help = "Also remove hosts whose last success is older than this (e.g. 30d); never-connected hosts are kept"},
    {.id = "dry_run", .long_name = "dry-run", .help = "Only list what would be removed", .kind = ValueKind::Flag},
}};

constexpr std::array<ArgSpec, 1> kExportArgs{{
    {.id = "selector", .value_name = "SELECTOR", .help = "H | H1,H2 | @group | @tag (default: all)"},
}};

// The fingerprint decides between two modes: without it the command only shows the presented key,
// with it the key can be recorded once the user confirms.
constexpr std::array<ArgSpec, 2> kTrustArgs{{
    kAlias,
    {.id = "fingerprint", .long_name = "fingerprint", .help = "The fingerprint the user verified, e.g. SHA256:abc..."},
}};

constexpr CommandSpec kAdd{
    .name = "add",
    .about = "Add a host. Password: --ask-password (terminal prompt, else a desktop dialog) or --password-stdin",
    .args = kAddArgs};
// `alias` is a second name for the subcommand itself, so `pelk host ls` means `pelk host list`; it
// has nothing to do with host aliases.
constexpr CommandSpec kList{.name = "list",
                            .about = "List saved hosts by group, with notes, tags and auth mode (no secrets). QUERY "
                                     "filters by alias/address/user/note/tag/group",
                            .args = kListArgs,
                            .alias = "ls"};
constexpr CommandSpec kShow{.name = "show", .about = "Show one host (never shows secret values)", .args = kAliasOnly};
constexpr CommandSpec kEdit{.name = "edit", .about = "Modify a host", .args = kEditArgs};
constexpr CommandSpec kRm{.name = "rm", .about = "Remove a host and its stored secrets", .args = kRmArgs};
constexpr CommandSpec kSetPassword{
    .name = "set-password",
    .about = "Store the login password. Prompts on the terminal; without one, a desktop dialog blocks until the user "
             "submits (exit 0) or cancels (exit 64)",
    .args = kSetPasswordArgs};
constexpr CommandSpec kImport{
    .name = "import",
    .about = "Import hosts from an OpenSSH config file (resolved like ssh: first match wins, Include, Match, "
             "ProxyJump/ProxyCommand, IdentityFile, CertificateFile, HostKeyAlias...)",
    .args = kImportArgs};
constexpr CommandSpec kCheckConfig{
    .name = "check-config",
    .about = "Show effective configuration, warnings and unsupported options without connecting",
    .args = kCheckConfigArgs};
constexpr CommandSpec kTest{.name = "test",
                            .about = "Connect anew (replaces the pooled connection), authenticate, record OS facts. "
                                     "Use after address/firewall/network changes",
                            .args = kAliasOnly};
constexpr CommandSpec kPrune{.name = "prune",
                             .about = "Remove expired hosts (`--expires`) and their stored secrets. Jump hosts still "
                                      "in use are skipped",
                             .args = kPruneArgs};
constexpr CommandSpec kExport{.name = "export",
                              .about = "Print hosts as ssh_config text (stdout). Includes jump hosts and managed key "
                                       "paths; no passwords",
                              .args = kExportArgs};
constexpr CommandSpec kTrust{
    .name = "trust",
    .about = "Print the presented host key (read-only). With --fingerprint: record it after the user confirms "
             "(terminal prompt, else a desktop dialog; blocks; declined = exit 64). Revoked keys are refused",
    .args = kTrustArgs};
constexpr CommandSpec kDisconnect{.name = "disconnect",
                                  .about = "Drop the pooled connection; the next command connects anew. Open sessions, "
                                           "forwards and jobs keep their own connections",
                                  .args = kAliasOnly};

// Values that the table requires or gives a default, and flags, are read through `PELK_READ`,
// since taking them yields a Result. The other options are assigned directly and stay empty when
// absent. Nothing is checked for meaning here: policy, jump, expiry and group are still raw text
// for `cmd_host_add`.
Result<HostCmd::Add> read_add(Matches& m) {
  HostCmd::Add add;
  HostAddArgs& a = add.args;
  PELK_READ(a.alias, m.take_text("alias"));
  PELK_READ(a.hostname, m.take_text("hostname"));
  // Relies on the table's default: without `--port` the value taken is 22, so the field can be a
  // plain number.
  PELK_READ(a.port, m.take_u16("port"));
  PELK_READ(a.user, m.take_text("user"));
  PELK_READ(a.password_stdin, m.take_flag("password_stdin"));
  PELK_READ(a.ask_password, m.take_flag("ask_password"));
  a.key = m.take_optional_text("key");
  a.key_name = m.take_optional_text("key_name");
  a.jump = m.take_optional_text("jump");
  a.group = m.take_optional_text("group");
  a.tags = m.take_list("tags");
  a.note = m.take_optional_text("note");
  a.encoding = m.take_optional_text("encoding");
  a.proxy_command = m.take_optional_text("proxy_command");
  PELK_READ(a.legacy_algos, m.take_flag("legacy_algos"));
  a.host_key_policy = m.take_optional_text("host_key_policy");
  a.compression = m.take_optional_text("compression");
  a.expires = m.take_optional_text("expires");
  PELK_READ(a.no_test, m.take_flag("no_test"));
  return add;
}

// Has no step that can fail, as all three filters are optional; it returns a Result only because
// the table expects every reader to have that shape.
Result<HostCmd::List> read_list(Matches& m) {
  HostCmd::List l;
  l.query = m.take_optional_text("query");
  l.tag = m.take_optional_text("tag");
  l.group = m.take_optional_text("group");
  return l;
}

Result<HostCmd::Show> read_show(Matches& m) {
  HostCmd::Show s;
  PELK_READ(s.alias, m.take_text("alias"));
  return s;
}

// Optionals keep three cases apart for `apply_edit`. For the note, an absent option leaves the old
// text, `--note ""` arrives as a present but empty string and clears it, and `--note db` replaces
// it. Reading these as plain strings would merge the first two, and each edit would wipe the
// fields it did not mention.
Result<HostCmd::Edit> read_edit(Matches& m) {
  HostCmd::Edit edit;
  HostEditArgs& a = edit.args;
  PELK_READ(a.alias, m.take_text("alias"));
  a.hostname = m.take_optional_text("hostname");
  // Uses the optional form, unlike `read_add`: with no default in the edit table, a missing
  // `--port` must come through as empty.
  a.port = m.take_optional_u16("port");
  a.user = m.take_optional_text("user");
  a.key = m.take_optional_text("key");
  a.key_name = m.take_optional_text("key_name");
  PELK_READ(a.no_key, m.take_flag("no_key"));
  a.jump = m.take_optional_text("jump");
  PELK_READ(a.no_jump, m.take_flag("no_jump"));
  a.group = m.take_optional_text("group");
  a.add_tag = m.take_list("add_tag");
  a.rm_tag = m.take_list("rm_tag");
  a.note = m.take_optional_text("note");
  a.encoding = m.take_optional_text("encoding");
  a.proxy_command = m.take_optional_text("proxy_command");
  // Two flags are needed because one could not express "unchanged": with both false, `apply_edit`
  // keeps the host's current setting.
  PELK_READ(a.legacy_algos, m.take_flag("legacy_algos"));
  PELK_READ(a.no_legacy_algos, m.take_flag("no_legacy_algos"));
  a.host_key_policy = m.take_optional_text("host_key_policy");
  a.host_key_alias = m.take_optional_text("host_key_alias");
  a.compression = m.take_optional_text("compression");
  a.expires = m.take_optional_text("expires");
  return edit;
}

Result<HostCmd::Rm> read_rm(Matches& m) {
  HostCmd::Rm r;
  PELK_READ(r.alias, m.take_text("alias"));
  PELK_READ(r.keep_secrets, m.take_flag("keep_secrets"));
  return r;
}

// Flags are passed on as given, and combinations are not resolved here. Which secret is meant, and
// whether it is stored or cleared, is left to the arm.
Result<HostCmd::SetPassword> read_set_password(Matches& m) {
  HostCmd::SetPassword s;
  PELK_READ(s.alias, m.take_text("alias"));
  PELK_READ(s.sudo, m.take_flag("sudo"));
  PELK_READ(s.passphrase, m.take_flag("passphrase"));
  PELK_READ(s.from_stdin, m.take_flag("stdin"));
  PELK_READ(s.clear, m.take_flag("clear"));
  return s;
}

Result<HostCmd::Import> read_import(Matches& m) {
  HostCmd::Import i;
  i.ssh_config = m.take_optional_path("ssh_config");
  PELK_READ(i.dry_run, m.take_flag("dry_run"));
  return i;
}

// The alias is optional in the table, so it is taken as an optional; `take_text`, as used in the
// other readers for a required alias, would not fit.
Result<HostCmd::CheckConfig> read_check_config(Matches& m) {
  HostCmd::CheckConfig c;
  c.alias = m.take_optional_text("alias");
  c.ssh_config = m.take_optional_path("ssh_config");
  return c;
}

Result<HostCmd::Test> read_test(Matches& m) {
  HostCmd::Test t;
  PELK_READ(t.alias, m.take_text("alias"));
  return t;
}

Result<HostCmd::Prune> read_prune(Matches& m) {
  HostCmd::Prune p;
  p.unused = m.take_optional_text("unused");
  PELK_READ(p.dry_run, m.take_flag("dry_run"));
  return p;
}

// The record is built in place from its one optional field; no selector stays empty, which the
// help describes as all hosts.
Result<HostCmd::Export> read_export(Matches& m) { return HostCmd::Export{m.take_optional_text("selector")}; }

// Keeps a missing fingerprint as an empty optional, since its presence is what separates recording
// a key from merely printing it.
Result<HostCmd::Trust> read_trust(Matches& m) {
  HostCmd::Trust t;
  PELK_READ(t.alias, m.take_text("alias"));
  t.fingerprint = m.take_optional_text("fingerprint");
  return t;
}

Result<HostCmd::Disconnect> read_disconnect(Matches& m) {
  HostCmd::Disconnect d;
  PELK_READ(d.alias, m.take_text("alias"));
  return d;
}

// Fills in the two types that are the same for every row, so a table line names only what differs.
// The type of `Read` depends on `Record`, so pairing `HostCmd::Rm` with `read_show` does not
// compile. `Arm` is `auto` because each arm takes its own record type and therefore has a
// different function type.
template <class Record, Result<Record> (*Read)(Matches&), auto Arm>
constexpr HostRow subcommand(const CommandSpec& spec) {
  return subcommand_row<HostCmd, HostArm, Record, Read, Arm>(spec);
}

// A new subcommand needs an alternative in `HostCmd`, a spec, a reader, an arm and a row here at
// the same position as the alternative. The order is also the one in which `row_specs` receives
// the rows for the parent command.
constexpr SubcommandTable<HostCmd, HostArm> kTable{{
    subcommand<HostCmd::Add, read_add, cmd_host_add>(kAdd),
    subcommand<HostCmd::List, read_list, cmd_host_list>(kList),
    subcommand<HostCmd::Show, read_show, cmd_host_show>(kShow),
    subcommand<HostCmd::Edit, read_edit, cmd_host_edit>(kEdit),
    subcommand<HostCmd::Rm, read_rm, cmd_host_rm>(kRm),
    subcommand<HostCmd::SetPassword, read_set_password, cmd_host_set_password>(kSetPassword),
    subcommand<HostCmd::Import, read_import, cmd_host_import>(kImport),
    subcommand<HostCmd::CheckConfig, read_check_config, cmd_host_check_config>(kCheckConfig),
    subcommand<HostCmd::Test, read_test, cmd_host_test>(kTest),
    subcommand<HostCmd::Prune, read_prune, cmd_host_prune>(kPrune),
    subcommand<HostCmd::Export, read_export, cmd_host_export>(kExport),
    subcommand<HostCmd::Trust, read_trust, cmd_host_trust>(kTrust),
    subcommand<HostCmd::Disconnect, read_disconnect, cmd_host_disconnect>(kDisconnect),
}};
// Stops the build when rows and alternatives drift apart. Swapping the `Show` and `Edit` lines,
// for example, leaves each row valid by itself, so the row type alone would not reveal the
// mistake.
static_assert(rows_follow_alternatives(kTable), "one row per host subcommand, in the order of HostCmd");

// A named object with static storage, so that `kHostCommand` can refer to it for the whole run; a
// view of a temporary would dangle.
constexpr auto kHostSubcommands = row_specs(kTable);

}  // namespace

constinit const CommandSpec kHostCommand{
    .name = "host",
    .about = "Manage the host inventory and credentials",
    .subcommands = kHostSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// `kTable` is local to this source file, so this constant gives the same rows a name that the
// dispatch in `run_host_command` can use. It is initialized from `kTable` after the order check
// above, so that check covers it too.
constinit const SubcommandTable<HostCmd, HostArm> kHostRows = kTable;

// Reads through the same table that later dispatches the command, so the reader and the arm of a
// subcommand always come from one row.
Result<HostCmd> host_from_matches(Matches& m) { return read_chosen_subcommand(kHostRows, m); }

// Goes back from a parsed command to its description: a `HostCmd` holding `Rm` leads to the spec
// named `rm`. The specs are static constants, so the caller does not own or free the pointer.
const CommandSpec* subcommand_spec(const HostCmd& cmd) { return row_of(kHostRows, cmd).spec; }

}  // namespace pelk::cli
