// The texts an agent reads before it runs anything: every command's help (its description and the
// help of each argument and subcommand) and the MCP tool catalogue, read from the built program and
// held to the wording fixed for them. The layout around them (columns, usage line, the notes on
// defaults and accepted values) is the parser's own and is not compared here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/pelk_home.h"
#include "platform/data_folder_text.h"
#include "support/process.h"

namespace pelk::test {
namespace {

// One row of a help screen: an option by its long name (or its only short one), a positional by
// its value name, a subcommand by its name; and the text beside it, empty when it has none.
struct Row {
  // The spelling that ties an expected row to a shown one, such as `--timeout`, `-L`, `COMMAND` or
  // `host`, without value names, brackets or dots.
  std::string key;
  // Compared after the parser's notes are cut off, so a row that shows nothing but `[default:
  // 30s]` beside its name counts as having no text.
  std::string text;
  // Lets a single EXPECT_EQ compare whole vectors of rows. Both members take part, so a renamed
  // option fails just as a reworded one does.
  bool operator==(const Row&) const = default;
};

// What one help screen must show. EveryCommandShowsItsOwnWording runs the program with `path` and
// compares the other two members; TheTableCoversEveryCommand uses `path` alone to find commands
// without an entry.
struct HelpCase {
  // One element per word: {"host", "add"} stands for `pelk host add`. The empty list is the root
  // screen, whose rows are the top-level commands.
  std::vector<std::string> path;  // the command path after `pelk`
  std::string about;              // the first paragraph; empty when the command has none
  // Compared as a sequence, so the same rows in another order fail. read_help drops `--version` as
  // well, so a row with that key could not match.
  std::vector<Row> rows;          // every row in order, the parser's own (`--help`, `help`) left out
};

// GoogleTest finds this function through the namespace of Row, so the two must stay together.
// Without it a failed comparison would print the bytes of the objects instead of lines such as
// `--cwd = ""`.
void PrintTo(const Row& r, std::ostream* os) { *os << r.key << " = \"" << r.text << "\""; }

// Takes off spaces at both ends and no other character: tabs stay. A view that is empty or all
// spaces gives an empty string, because each loop tests for empty before it looks at a character.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // The result is a copy with its own storage, which is why without_notes can pass a view into
  // `text` and assign the result back to `text`.
  return std::string(s);
}

// The parser's bracketed notes after a text ("[default: 30s]", "[possible values: ...]",
// "[env: PELK_AGENT=]", "[aliases: op]") are its layout, not the command's wording.
std::string without_notes(std::string text) {
  // The opening of each note that may be cut. The bracket is part of the match, so wording such as
  // "(default: exactly one must match)" stays in the text and is compared. A new kind of parser
  // note needs an entry here, or it would show up as a difference in each row that has it.
  static const std::string_view kNotes[] = {"[default: ", "[possible values: ", "[env: ", "[aliases: "};
  // One pass removes one note from the end, and a row may carry several. "Wait [env: X=] [default:
  // 30s]" first becomes "Wait [env: X=]", then "Wait", and the next pass stops since the text no
  // longer ends in a bracket. A pass that cuts nothing leaves `again` false, and one that cuts
  // shortens the text, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    // Notes stand at the very end, so a text that ends in anything else is finished. This keeps
    // the help of `-L`, which begins with "[bind:]" but ends in a word. The empty test comes first
    // because back() on an empty string is undefined.
    if (text.empty() || text.back() != ']') break;
    for (std::string_view note : kNotes) {
      // The last occurrence is wanted: the same opening may also stand earlier in the text, and
      // only the one that reaches the end can be a trailing note.
      auto at = text.rfind(note);
      // The first closing bracket after the opening has to be the final character. In "[default:
      // a] or [b]" the bracket after `a` comes earlier, so the text is left as it is. It also
      // means that a note whose value contains a closing bracket is not cut.
      if (at == std::string::npos || text.find(']', at) != text.size() - 1) continue;
      // Trimming also removes the space that separated the note from the words, so the next pass
      // sees the previous note's bracket as the last character. When the note was the whole text,
      // `at` is 0 and the row ends up with an empty text.
      text = trim(std::string_view(text).substr(0, at));
      again = true;
      // After a cut the search starts over with the full list, since the notes can follow one
      // another in an order other than that of the array.
      break;
    }
  }
  return text;
}

// Reduces the left column of a row to the name used in the expected table. The column is split
// into words at spaces, and the section decides which word counts and what is taken off it: `-h,
// --help` under "Options:" gives `--help`, `[COMMAND]...` under "Arguments:" gives `COMMAND`, and
// `host` under "Commands:" stays `host`.
std::string row_key(const std::string& section, const std::string& left) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < left.size()) {
    auto end = left.find(' ', start);
    if (end == std::string::npos) end = left.size();
    // Two spaces in a row make `end` equal to `start`; skipping that case keeps empty words out of
    // the list, so words[0] has at least one character.
    if (end > start) words.push_back(left.substr(start, end - start));
    start = end + 1;
  }
  // An empty or blank column has no first word, and the lines below all read words[0].
  if (words.empty()) return "";
  if (section == "Arguments:") {
    std::string name = words[0];
    // Drops the marks for required, optional and repeated values, so `<HOST>` and `[HOST]` give
    // the same key. Whether an operand is required is therefore not checked by these tests.
    std::erase_if(name, [](char c) { return c == '<' || c == '>' || c == '[' || c == ']' || c == '.'; });
    return name;
  }
  // Recognizes a short option followed by its long form. For `-h, --help` the first word is `-h,`:
  // three characters with a comma at index 2, so the second word is the key. The length is tested
  // before the index is used, and the word count before words[1]. An option with just a short
  // name, as in `-L <SPEC>`, has no comma and falls through to the first word.
  if (section == "Options:" && words[0].size() == 3 && words[0][2] == ',' && words.size() > 1) return words[1];
  // What follows the first word, such as the value name in `--cols <COLS>`, is not part of the
  // key, so a renamed value placeholder goes unnoticed here.
  return words[0];
}

// The about paragraph and the rows of a help screen.
std::pair<std::string, std::vector<Row>> read_help(const std::string& help) {
  // The text is first cut into lines, then walked once with the current section remembered. Rows
  // collect in screen order, and the notes and the parser's own rows are removed at the end.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < help.size()) {
    auto end = help.find('\n', start);
    // The last line may lack its newline. When it has one, `start` ends up equal to the size and
    // the loop stops, so no empty line is added at the end; blank lines in the middle are kept
    // because they end a section.
    if (end == std::string::npos) end = help.size();
    lines.push_back(help.substr(start, end - start));
    start = end + 1;
  }
  std::string about;
  // A command without a description starts its screen with the usage line, and then `about` stays
  // empty, as the table expects for `key list`. Only the first line is taken, so the description
  // has to fit on one line of output.
  if (!lines.empty() && !lines[0].starts_with("Usage: ")) about = lines[0];
  std::vector<Row> rows;
  // Kept across the loop as state: it holds the latest line that was blank or not indented, and it
  // decides how the indented lines after it are read.
  std::string section;
  for (const std::string& line : lines) {
    // Headings start in the first column. A blank line comes here too and resets the section to
    // empty, so indented text after it is ignored until the next heading. Testing for empty first
    // keeps line[0] from being read on a blank line.
    if (line.empty() || line[0] != ' ') {
      section = line;
      continue;
    }
    // Indented lines below anything but these three headings are not rows. The comparison is
    // exact, colon included, so a table under a heading with another name would be skipped as a
    // whole.
    if (section != "Commands:" && section != "Arguments:" && section != "Options:") continue;
    // Long entries have their text on the next line, indented by exactly ten spaces. A row such as
    // `      --cwd <DIR>` has a dash after six spaces and does not match, and neither does a line
    // indented further. The length is checked so that line[10] exists.
    const bool continuation = line.starts_with(std::string(10, ' ')) && line.size() > 10 && line[10] != ' ';
    // Text is added only to a row that has none yet. Were a description to run over two indented
    // lines, the second would be read as a row of its own and the comparison would fail. The
    // vector is tested for empty because back() needs an element.
    if (continuation && !rows.empty() && rows.back().text.empty()) {
      rows.back().text = trim(line);
      continue;
    }
    std::string body = trim(line);
    // Two spaces separate the columns, while words within a column are one space apart. In `-h,
    // --help  Print help` the gap is found at index 10, which leaves `-h, --help` on the left and
    // `Print help` as the text. The line was trimmed first, or the indentation itself would be
    // taken for the gap.
    auto gap = body.find("  ");
    std::string left = gap == std::string::npos ? body : body.substr(0, gap);
    // The cut starts at the gap, and trim removes the padding however wide the parser made the
    // column, so a longer option name elsewhere on the screen does not change this row's text.
    // Without a gap the text stays empty, and the next line may still supply it.
    std::string text = gap == std::string::npos ? "" : trim(std::string_view(body).substr(gap));
    rows.push_back({row_key(section, left), text});
  }
  // Has to wait until all lines are read. Cut earlier, a row showing just `[default: 30s]` would
  // look like one still waiting for its text and could swallow an indented line that follows; and
  // a text taken from a second line would keep its notes.
  for (Row& r : rows) r.text = without_notes(r.text);
  // These rows come from the parser and would otherwise have to be repeated in every entry of the
  // table. The keys are already reduced, so `-h, --help` is caught by its long name.
  std::erase_if(rows, [](const Row& r) { return r.key == "--help" || r.key == "--version" || r.key == "help"; });
  return {about, rows};
}

// The copy options every copy command lists after its own operands.
std::vector<Row> copy_rows(std::vector<Row> own) {
  // Kept in one place because `cp`, `upload` and `download` are expected to show the same nine
  // options in the same order; an option added to the copies is added here once.
  const std::vector<Row> options = {
      {"--sudo", "Read/write root-only paths via sudo (stored sudo password is filled in)"},
      {"--mode", "Octal mode for copied files (default: new files keep the source mode)"},
      {"--checksum", "Find unchanged files by sha256 instead of size + mtime"},
      {"--exclude", "Leave out matching paths (repeatable): `*.log`, `node_modules/`, `/dist`, `**/tmp`"},
      {"--delete", "Delete destination files missing from the source (directory copies; like rsync --delete)"},
      {"--dry-run", "Show what would be copied/deleted; change nothing"},
      {"--links", "Copy symlinks as symlinks (default: copy what they point to)"},
      {"--verify", "Re-read every written file on the destination and compare sha256"},
      {"--force", "Copy files even when the destination already has them (same size and mtime)"},
  };
  // The options go after the operands, as on the screen. `cp` passes one operand and gets ten
  // rows; `upload` passes HOST and PATH and gets eleven. The parameter is a copy, so it can be
  // extended and returned.
  own.insert(own.end(), options.begin(), options.end());
  return own;
}

// This text and the next two are shared by `session send`, `session read` and `session wait`, so a
// change of wording in one of those commands has to be made in all three for the tests to pass.
const std::string kUntil = "Return as soon as this regex is on screen (or in new output)";
const std::string kGone = "Return once this regex is no longer on screen";
// The line breaks are only in the source: adjacent literals join into one string, so the space at
// the end of a piece matters, and the escaped quotes are plain quotes on the screen.
const std::string kStable =
    "Return once the screen is unchanged for this long (spinners/counters ignored) and no busy marker such as "
    "\"esc to interrupt\" is visible";
// Expected on the `session` screen itself, where it is written out as the last row, and on each
// session subcommand, where session_rows puts it in.
const std::string kAs =
    "Who is calling: each agent gets its own read position and is shown as the owner of the sessions it opens. "
    "Default: $PELK_AGENT, else the agent CLI's session id, else \"default\"";

// A session subcommand's rows: its operands, then the session-wide `--as`, then its own options.
std::vector<Row> session_rows(std::vector<Row> operands, std::vector<Row> options) {
  // The order is part of what is checked: `session run` must list ID, COMMAND, `--as`,
  // `--timeout`, `--no-wait`. The shared option comes before the command's own, so it cannot
  // simply be added at the end.
  operands.push_back({"--as", kAs});
  operands.insert(operands.end(), options.begin(), options.end());
  return operands;
}

// Every command path of the program, with the wording its help must show.
std::vector<HelpCase> help_cases() {
  // The order of the entries matters: TheTableCoversEveryCommand expects each top-level command in
  // the order of the root screen, directly followed by its subcommands in the order of its own
  // screen. A subcommand's description stands here twice, as a row of its parent and as its own
  // `about`, and both are compared with the program, so a change has to be made in both. An empty
  // string is an expectation too: a text added to such an option or command fails the test until
  // it is entered here.
  return {
      {{},
       "SSH client for AI agents: managed hosts & secrets, persistent sessions, prompt automation, structured "
       "output.",
       {{"host", "Manage the host inventory and credentials"},
        {"secret", "Store named secrets usable via --env-secret / {secret:NAME} (values are never printed)"},
        {"key", "Manage SSH key pairs generated by pelk"},
        {"exec", "Run a command on one or more hosts (`web1`, `web1,db1`, `@group` or `@tag`, `@all`)"},
        {"operation", "Query, read or cancel an exec started with --no-wait / --yield"},
        {"mcp", "Serve a small typed MCP interface over stdin/stdout (no listener)"},
        {"session", "Persistent interactive PTY sessions (state, prompts, TUIs)"},
        {"job", "Long-running remote background jobs"},
        {"file", "Read/write/edit remote files"},
        {"cp",
         "Copy files/dirs: local<->host or host->host (relayed through this machine). Dirs recurse. Each path is "
         "HOST:PATH (saved alias) or a local path; several sources need a directory DST"},
        {"upload", "Same as `cp LOCAL... HOST:REMOTE`"},
        {"download", "Same as `cp HOST:REMOTE... LOCAL`"},
        {"status", "Snapshot of CPU, memory, disks, network, processes, ports, services"},
        {"perf", "Sample performance metrics over time"},
        {"diag", "Health check with findings and suggested next commands"},
        {"logs", "Query logs (journald, macOS log, or a file)"},
        {"forward", "Port forwarding held by the daemon"},
        {"audit", "Show the audit log of remote actions"},
        {"daemon", "Control the background daemon"},
        {"config", "Show configuration and paths; `import DIR` merges another data folder into this one"},
        {"path",
         "Show which `pelk` new terminals run (default, read-only). `add`/`rm` edit the user PATH (ask the user "
         "first); running programs keep their old PATH"},
        {"update",
         "Updates install automatically in the background. `status` (default) shows the version and the last "
         "check; `check` asks the channel; `now` installs at once and `on`/`off` switch automatic updates: only "
         "when the user asks"},
        {"guide",
         "Print the agent-oriented manual, or one detail topic (ssh-config, limits, mcp, update); --install-skill "
         "writes the manual as an agent skill"}}},

      // host
      {{"host"},
       "Manage the host inventory and credentials",
       {{"add", "Add a host. Password: --ask-password (terminal prompt, else a desktop dialog) or --password-stdin"},
        {"list",
         "List saved hosts by group, with notes, tags and auth mode (no secrets). QUERY filters by "
         "alias/address/user/note/tag/group"},
        {"show", "Show one host (never shows secret values)"},
        {"edit", "Modify a host"},
        {"rm", "Remove a host and its stored secrets"},
        {"set-password",
         "Store the login password. Prompts on the terminal; without one, a desktop dialog blocks until the user "
         "submits (exit 0) or cancels (exit 64)"},
        {"import",
         "Import hosts from an OpenSSH config file (resolved like ssh: first match wins, Include, Match, "
         "ProxyJump/ProxyCommand, IdentityFile, CertificateFile, HostKeyAlias...)"},
        {"check-config", "Show effective configuration, warnings and unsupported options without connecting"},
        {"test",
         "Connect anew (replaces the pooled connection), authenticate, record OS facts. Use after "
         "address/firewall/network changes"},
        {"prune", "Remove expired hosts (`--expires`) and their stored secrets. Jump hosts still in use are skipped"},
        {"export",
         "Print hosts as ssh_config text (stdout). Includes jump hosts and managed key paths; no passwords"},
        {"trust",
         "Print the presented host key (read-only). With --fingerprint: record it after the user confirms "
         "(terminal prompt, else a desktop dialog; blocks; declined = exit 64). Revoked keys are refused"},
        {"disconnect",
         "Drop the pooled connection; the next command connects anew. Open sessions, forwards and jobs keep their "
         "own connections"}}},
      {{"host", "add"},
       "Add a host. Password: --ask-password (terminal prompt, else a desktop dialog) or --password-stdin",
       {{"ALIAS", ""},
        {"--host", ""},
        {"--port", ""},
        {"--user", ""},
        {"--password-stdin", "Read the password from stdin"},
        {"--ask-password", "Ask the user for the password (hidden terminal prompt, else a desktop dialog)"},
        {"--key", "Private key file"},
        {"--key-name", "pelk-managed key name"},
        {"--jump", "Jump host alias"},
        {"--group", "Group (default: `default`); `@GROUP` selects its hosts"},
        {"--tag", ""},
        {"--note", "Free-text description shown in `host list` (purpose, owner, caveats)"},
        {"--encoding", "Remote output encoding, e.g. gbk"},
        {"--proxy-command", "Command that carries the connection instead of TCP (ssh_config ProxyCommand; %h %p %r)"},
        // ssh-rsa is offered to every host, so the flag does not claim it.
        {"--legacy-algos", "Also allow SHA-1 key exchange, CBC ciphers and hmac-sha1 (old devices only)"},
        {"--host-key-policy", "Host key policy for this host: tofu | strict (default: config.toml)"},
        {"--compression", "zlib compression: yes | no (default: config.toml `compression`, off)"},
        {"--expires",
         "Temporary host: 4h | 7d | YYYY-MM-DD | RFC 3339. Expired hosts still connect; `host list` marks them and "
         "`host prune` removes them"},
        {"--no-test", "Do not test the connection after adding"}}},
      {{"host", "list"},
       "List saved hosts by group, with notes, tags and auth mode (no secrets). QUERY filters by "
       "alias/address/user/note/tag/group",
       {{"QUERY", ""}, {"--tag", ""}, {"--group", "Only this group (`default` = hosts saved without one)"}}},
      {{"host", "show"}, "Show one host (never shows secret values)", {{"ALIAS", ""}}},
      {{"host", "edit"},
       "Modify a host",
       {{"ALIAS", ""},
        {"--host", ""},
        {"--port", ""},
        {"--user", ""},
        {"--key", ""},
        {"--key-name", ""},
        {"--no-key", "Stop using a configured key"},
        {"--jump", ""},
        {"--no-jump", ""},
        {"--group", "Move to this group (`default` or `\"\"` = no group)"},
        {"--add-tag", ""},
        {"--rm-tag", ""},
        {"--note", "Replace the note (`--note \"\"` clears it)"},
        {"--encoding", ""},
        {"--proxy-command", "ProxyCommand (`--proxy-command \"\"` removes it)"},
        {"--legacy-algos", "Allow legacy algorithms (SHA-1 kex, CBC, hmac-sha1) for an old device"},
        {"--no-legacy-algos", ""},
        {"--host-key-policy", "tofu | strict (`--host-key-policy \"\"` uses config.toml's)"},
        {"--host-key-alias", "Record/look up the host key under this name (HostKeyAlias; `\"\"` removes it)"},
        {"--compression", "zlib compression: yes | no | default (config.toml's)"},
        {"--expires", "4h | 7d | YYYY-MM-DD | RFC 3339; `\"\"` removes it"}}},
      {{"host", "rm"}, "Remove a host and its stored secrets", {{"ALIAS", ""}, {"--keep-secrets", ""}}},
      {{"host", "set-password"},
       "Store the login password. Prompts on the terminal; without one, a desktop dialog blocks until the user "
       "submits (exit 0) or cancels (exit 64)",
       {{"ALIAS", ""},
        {"--sudo", "Store a separate sudo password instead"},
        {"--passphrase", "Store the passphrase of the host's key instead"},
        {"--stdin", "Read the value from stdin (one line)"},
        {"--clear", "Delete the stored value instead"}}},
      {{"host", "import"},
       "Import hosts from an OpenSSH config file (resolved like ssh: first match wins, Include, Match, "
       "ProxyJump/ProxyCommand, IdentityFile, CertificateFile, HostKeyAlias...)",
       {{"--ssh-config", ""}, {"--dry-run", ""}}},
      {{"host", "check-config"},
       "Show effective configuration, warnings and unsupported options without connecting",
       {{"ALIAS", ""}, {"--ssh-config", ""}}},
      {{"host", "test"},
       "Connect anew (replaces the pooled connection), authenticate, record OS facts. Use after "
       "address/firewall/network changes",
       {{"ALIAS", ""}}},
      {{"host", "prune"},
       "Remove expired hosts (`--expires`) and their stored secrets. Jump hosts still in use are skipped",
       {{"--unused", "Also remove hosts whose last success is older than this (e.g. 30d); never-connected hosts are "
                     "kept"},
        {"--dry-run", "Only list what would be removed"}}},
      {{"host", "export"},
       "Print hosts as ssh_config text (stdout). Includes jump hosts and managed key paths; no passwords",
       {{"SELECTOR", "H | H1,H2 | @group | @tag (default: all)"}}},
      {{"host", "trust"},
       "Print the presented host key (read-only). With --fingerprint: record it after the user confirms (terminal "
       "prompt, else a desktop dialog; blocks; declined = exit 64). Revoked keys are refused",
       {{"ALIAS", ""}, {"--fingerprint", "The fingerprint the user verified, e.g. SHA256:abc..."}}},
      {{"host", "disconnect"},
       "Drop the pooled connection; the next command connects anew. Open sessions, forwards and jobs keep their own "
       "connections",
       {{"ALIAS", ""}}},

      // secret and key
      {{"secret"},
       "Store named secrets usable via --env-secret / {secret:NAME} (values are never printed)",
       {{"set", "Store a secret (hidden prompt, or --stdin)"}, {"list", "List secret names"}, {"rm", "Delete a secret"}}},
      {{"secret", "set"}, "Store a secret (hidden prompt, or --stdin)", {{"NAME", ""}, {"--stdin", ""}}},
      {{"secret", "list"}, "List secret names", {}},
      {{"secret", "rm"}, "Delete a secret", {{"NAME", ""}}},
      {{"key"},
       "Manage SSH key pairs generated by pelk",
       {{"gen", "Generate a key pair (ed25519 | rsa | ecdsa)"},
        {"list", ""},
        {"show", ""},
        {"rm", ""},
        {"deploy", "Install the public key on a host, verify it, and switch the host to it"}}},
      {{"key", "gen"}, "Generate a key pair (ed25519 | rsa | ecdsa)", {{"NAME", ""}, {"--type", ""}}},
      {{"key", "list"}, "", {}},
      {{"key", "show"}, "", {{"NAME", ""}}},
      {{"key", "rm"}, "", {{"NAME", ""}}},
      {{"key", "deploy"},
       "Install the public key on a host, verify it, and switch the host to it",
       {{"HOST", ""}, {"KEY", ""}}},

      // exec and operations
      {{"exec"},
       "Run a command on one or more hosts (`web1`, `web1,db1`, `@group` or `@tag`, `@all`)",
       {{"HOST", "Host selector: alias, `a,b`, `@group` or `@tag`, `@all`"},
        {"COMMAND", "Command (joined with spaces, interpreted by the remote shell)"},
        {"--timeout", ""},
        {"--sudo", ""},
        {"--cwd", ""},
        {"--env", "Environment variable K=V (repeatable)"},
        {"--env-secret", "VAR=SECRET_NAME: export a stored secret without exposing it"},
        {"--stdin-file", "Feed this local file to the command's stdin"},
        {"--stdin", "Forward this process's stdin to the command"},
        {"--max-output", "Max bytes of output shown inline (0 = unlimited)"},
        {"--pty", "Allocate a PTY (merges stderr into stdout)"},
        {"--encoding", ""},
        {"--parallel", ""},
        {"--no-wait", "Return an operation id immediately; survives caller exit, never replayed"},
        {"--yield", "Wait this long, then return an operation id if still running (max 90s)"},
        {"--id", "Stable operation id for retrying submission safely (requires --no-wait or --yield)"}}},
      {{"operation"},
       "Query, read or cancel an exec started with --no-wait / --yield",
       {{"status", ""}, {"list", ""}, {"wait", ""}, {"cancel", ""}, {"read", ""}}},
      {{"operation", "status"}, "", {{"ID", ""}}},
      {{"operation", "list"}, "", {}},
      {{"operation", "wait"}, "", {{"ID", ""}, {"--timeout", ""}}},
      {{"operation", "cancel"}, "", {{"ID", ""}}},
      {{"operation", "read"},
       "",
       {{"ID", ""}, {"--host", ""}, {"--stream", ""}, {"--offset", ""}, {"--limit", ""}}},
      {{"mcp"}, "Serve a small typed MCP interface over stdin/stdout (no listener)", {}},

      // sessions
      {{"session"},
       "Persistent interactive PTY sessions (state, prompts, TUIs)",
       {{"open", "Open an interactive shell; the footer shows its --name (or generated id) to use in later calls"},
        {"run", "Run a shell command and return its exact output and exit code"},
        {"send", "Type text and/or keys (sent in that order, Enter last), then wait and return what changed"},
        {"read", "Return output produced since the last read"},
        {"wait",
         "Wait for the running command to finish and return its exit code (default); with --until / --gone / "
         "--stable, wait for that screen condition instead"},
        {"expect", "Wait for a regex to appear in the output"},
        {"screen", "Render the current terminal screen (for TUI programs)"},
        {"resize", ""},
        {"list", "Open sessions (all agents share them); optional host filter"},
        {"close", ""},
        {"log", "Print the session transcript"},
        {"--as", kAs}}},
      {{"session", "open"},
       "Open an interactive shell; the footer shows its --name (or generated id) to use in later calls",
       session_rows({{"HOST", ""}},
                    {{"--name", ""},
                     {"--cols", ""},
                     {"--rows", ""},
                     {"--respond",
                      "Auto-responder 'REGEX=>TEXT' (TEXT may contain {password}, {sudo_password}, {secret:NAME})"},
                     {"--no-autofill", "Do not auto-fill sudo passwords"},
                     {"--encoding", ""},
                     {"--persist",
                      "Keep the shell in tmux on the host: it and its programs survive network drops and daemon "
                      "restarts; the next call reattaches (needs tmux on the host)"}})},
      {{"session", "run"},
       "Run a shell command and return its exact output and exit code",
       session_rows({{"ID", ""}, {"COMMAND", ""}},
                    {{"--timeout", ""},
                     {"--no-wait",
                      "Start it and return after ~1s (exit 0 while it runs); later `session wait`/`read` collect the "
                      "rest of the output and the exit code"}})},
      {{"session", "send"},
       "Type text and/or keys (sent in that order, Enter last), then wait and return what changed",
       session_rows({{"ID", ""}, {"TEXT", ""}},
                    {{"--keys", "Named keys, comma separated: enter,tab,esc,up,ctrl-c,f2,down*3 ..."},
                     {"--enter", "Press Enter after the text"},
                     {"--paste", "Send TEXT as a bracketed paste (multi-line input for TUIs without submitting each line)"},
                     {"--wait", "Quiet period that ends the wait (line mode)"},
                     {"--timeout", ""},
                     {"--if-prompt",
                      "Only send if the current prompt is of this kind: shell|password|confirm|input|repl|pager|any|screen"},
                     {"--until", kUntil},
                     {"--gone", kGone},
                     {"--stable", kStable}})},
      {{"session", "read"},
       "Return output produced since the last read",
       session_rows({{"ID", ""}},
                    {{"--wait", ""}, {"--timeout", ""}, {"--until", kUntil}, {"--gone", kGone}, {"--stable", kStable}})},
      {{"session", "wait"},
       "Wait for the running command to finish and return its exit code (default); with --until / --gone / "
       "--stable, wait for that screen condition instead",
       session_rows({{"ID", ""}}, {{"--timeout", ""}, {"--until", kUntil}, {"--gone", kGone}, {"--stable", kStable}})},
      {{"session", "expect"},
       "Wait for a regex to appear in the output",
       session_rows({{"ID", ""}, {"PATTERN", ""}}, {{"--timeout", ""}})},
      {{"session", "screen"}, "Render the current terminal screen (for TUI programs)", session_rows({{"ID", ""}}, {})},
      {{"session", "resize"}, "", session_rows({{"ID", ""}, {"COLS", ""}, {"ROWS", ""}}, {})},
      {{"session", "list"}, "Open sessions (all agents share them); optional host filter",
       session_rows({{"HOST", ""}}, {})},
      {{"session", "close"}, "", session_rows({{"ID", ""}}, {})},
      {{"session", "log"}, "Print the session transcript", session_rows({{"ID", ""}}, {{"--tail", ""}})},

      // jobs
      {{"job"},
       "Long-running remote background jobs",
       {{"start", "Start a detached job; returns a job id"},
        {"status", ""},
        {"logs", "Read job output (incrementally with --offset, or the last --tail lines)"},
        {"wait", "Wait for a job to finish (up to --timeout)"},
        {"kill", ""},
        {"list", "Jobs of the last week plus all unfinished ones (--all: everything recorded)"},
        {"rm", "Delete a job's record and remote log files"},
        {"prune", "Delete finished jobs (records and remote logs) started longer ago than --older-than"}}},
      {{"job", "start"},
       "Start a detached job; returns a job id",
       {{"HOST", ""},
        {"COMMAND", ""},
        {"--name", ""},
        {"--cwd", ""},
        {"--sudo", ""},
        {"--env", "K=V exported to the job (kept out of the remote command line)"},
        {"--env-secret", "VAR=SECRET_NAME: export a stored secret to the job without exposing it"},
        {"--quiet", "Print only the job id (default: `[pelk job=ID host=H state=...]`)"}}},
      {{"job", "status"}, "", {{"ID", ""}}},
      {{"job", "logs"},
       "Read job output (incrementally with --offset, or the last --tail lines)",
       {{"ID", ""}, {"--offset", ""}, {"--tail", ""}, {"--max-bytes", ""}}},
      {{"job", "wait"}, "Wait for a job to finish (up to --timeout)", {{"ID", ""}, {"--timeout", ""}, {"--tail", ""}}},
      {{"job", "kill"}, "", {{"ID", ""}, {"--signal", ""}}},
      {{"job", "list"},
       "Jobs of the last week plus all unfinished ones (--all: everything recorded)",
       {{"--host", ""}, {"--all", ""}}},
      {{"job", "rm"}, "Delete a job's record and remote log files", {{"ID", ""}}},
      {{"job", "prune"},
       "Delete finished jobs (records and remote logs) started longer ago than --older-than",
       {{"--host", ""}, {"--older-than", ""}}},

      // files
      {{"file"},
       "Read/write/edit remote files",
       {{"read", "Print a file with line numbers"},
        {"write", "Replace a file's content atomically"},
        {"edit", "Exact string replacement (must be unique unless --replace-all)"},
        {"ls", ""},
        {"stat", ""}}},
      {{"file", "read"},
       "Print a file with line numbers",
       {{"HOST", ""}, {"PATH", ""}, {"--offset", "1-based first line"}, {"--limit", ""}, {"--sudo", ""},
        {"--encoding", ""}}},
      {{"file", "write"},
       "Replace a file's content atomically",
       {{"HOST", ""},
        {"PATH", ""},
        {"--from-file", "Local file with the content"},
        {"--stdin", "Content from stdin"},
        {"--content", "Content as an argument (visible in local ps)"},
        {"--mode", "Octal mode, e.g. 600"},
        {"--no-backup", "Do not back up the old content"},
        {"--mkdirs", "Create parent directories"},
        {"--sudo", "Write as root"},
        {"--expect-sha256",
         "Write only if the file still has this sha256 (from `file read --json`); exit 75 if it changed"},
        {"--secrets", "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in the content with stored values"}}},
      {{"file", "edit"},
       "Exact string replacement (must be unique unless --replace-all)",
       {{"HOST", ""},
        {"PATH", ""},
        {"--old", ""},
        {"--new", ""},
        {"--old-file", "Local file whose exact content (trailing newline included) is --old"},
        {"--new-file", "Local file whose exact content (trailing newline included) is --new"},
        {"--replace-all", "Replace every match (default: exactly one must match)"},
        {"--no-backup", "Do not back up the old content"},
        {"--sudo", "Edit as root"},
        // The edit's snippet shows every stored value with the one mask all output uses.
        {"--secrets", "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in old/new; output shows `***`"}}},
      {{"file", "ls"}, "", {{"HOST", ""}, {"PATH", ""}}},
      {{"file", "stat"}, "", {{"HOST", ""}, {"PATH", ""}}},

      // copies
      {{"cp"},
       "Copy files/dirs: local<->host or host->host (relayed through this machine). Dirs recurse. Each path is "
       "HOST:PATH (saved alias) or a local path; several sources need a directory DST",
       copy_rows({{"PATH", "SRC... DST"}})},
      {{"upload"}, "Same as `cp LOCAL... HOST:REMOTE`", copy_rows({{"HOST", ""}, {"PATH", "LOCAL... REMOTE"}})},
      {{"download"}, "Same as `cp HOST:REMOTE... LOCAL`", copy_rows({{"HOST", ""}, {"PATH", "REMOTE... LOCAL"}})},

      // health and logs
      {{"status"},
       "Snapshot of CPU, memory, disks, network, processes, ports, services",
       {{"HOST", "Host selector"},
        {"--only", "Sections: cpu,mem,disk,net,proc,ports,services,docker"},
        {"--top", ""},
        {"--sudo", "Probe as root: which process owns each port, docker, kernel log (OOM kills)"}}},
      {{"perf"},
       "Sample performance metrics over time",
       {{"HOST", ""}, {"--duration", ""}, {"--interval", ""}, {"--series", "Include every sample in JSON output"}}},
      {{"diag"},
       "Health check with findings and suggested next commands",
       {{"HOST", ""}, {"--sudo", "Probe as root (see `status --sudo`)"}}},
      {{"logs"},
       "Query logs (journald, macOS log, or a file)",
       {{"HOST", ""},
        {"--unit", "systemd unit (Linux) or process name (macOS)"},
        {"--file", "Log file path instead of the system journal"},
        {"--since", "Time window, e.g. 10m, 2h (default with --grep: 24h)"},
        {"--grep", "Case-insensitive extended regex filter"},
        {"--priority", "Minimum journald priority: err, warning, info..."},
        {"--tail", "Last N lines"},
        {"--sudo", "Read as root (e.g. /var/log files)"}}},

      // forwards, audit, daemon
      {{"forward"},
       "Port forwarding held by the daemon",
       {{"add", "Port forward held by the daemon until `forward stop` (like ssh -L / -R)"}, {"list", ""}, {"stop", ""}}},
      {{"forward", "add"},
       "Port forward held by the daemon until `forward stop` (like ssh -L / -R)",
       {{"HOST", ""},
        {"-L", "[bind:]port:host:hostport: this machine's port -> host:hostport as seen from HOST"},
        {"-R", "[bind:]port:host:hostport: HOST's port -> host:hostport as seen from this machine"},
        {"-D", "[bind:]port: SOCKS5 proxy on this machine; connections go out from HOST"}}},
      {{"forward", "list"}, "", {}},
      {{"forward", "stop"}, "", {{"ID", ""}}},
      {{"audit"}, "Show the audit log of remote actions", {{"--tail", ""}, {"--host", ""}}},
      {{"daemon"},
       "Control the background daemon",
       {{"run", "Run the daemon in the foreground (normally started automatically)"},
        {"start", ""},
        {"stop",
         "Stop the daemon. Exit 75 while any non-persistent session or forward is open (they close for all agents)"},
        {"restart", "Restart the daemon; same rule as stop. Not a fix for one host: use `host test`"},
        {"status", ""},
        {"logs", ""}}},
      {{"daemon", "run"}, "Run the daemon in the foreground (normally started automatically)", {}},
      {{"daemon", "start"}, "", {}},
      {{"daemon", "stop"},
       "Stop the daemon. Exit 75 while any non-persistent session or forward is open (they close for all agents)",
       {{"--force", "Stop anyway (only when the user agreed)"}}},
      {{"daemon", "restart"},
       "Restart the daemon; same rule as stop. Not a fix for one host: use `host test`",
       {{"--force", "Restart anyway (only when the user agreed)"}}},
      {{"daemon", "status"}, "", {}},
      {{"daemon", "logs"}, "", {{"--tail", ""}}},

      // the local installation
      {{"config"},
       "Show configuration and paths; `import DIR` merges another data folder into this one",
       {{"import",
         "Merge another data folder (e.g. an old `data` beside pelk.exe): hosts and remotes are added by alias with "
         "their secrets, records are merged; nothing here is overwritten"}}},
      {{"config", "import"},
       "Merge another data folder (e.g. an old `data` beside pelk.exe): hosts and remotes are added by alias with "
       "their secrets, records are merged; nothing here is overwritten",
       {{"DIR", ""}, {"--dry-run", ""}}},
      {{"path"},
       "Show which `pelk` new terminals run (default, read-only). `add`/`rm` edit the user PATH (ask the user "
       "first); running programs keep their old PATH",
       {{"ACTION", ""}}},
      {{"update"},
       "Updates install automatically in the background. `status` (default) shows the version and the last check; "
       "`check` asks the channel; `now` installs at once and `on`/`off` switch automatic updates: only when the "
       "user asks",
       {{"ACTION", ""}}},
      {{"guide"},
       "Print the agent-oriented manual, or one detail topic (ssh-config, limits, mcp, update); --install-skill "
       "writes the manual as an agent skill",
       {{"TOPIC", ""},
        {"--install-skill", ""},
        {"--agent",
         "Agent CLI to install for (repeatable; default claude-code; `all` = every one found on this machine): "
         "claude-code, codex, gemini-cli, github-copilot, cursor, opencode, windsurf, amp, qwen-code, kiro, trae, "
         "roo, agents"},
        {"--path", "Write the skill into this directory instead"}}},
  };
}

// Runs the built program with the command path followed by `--help` and returns the result
// unjudged, so that each test decides what to check. An empty path gives the root screen.
ProcessResult pelk_help(const std::vector<std::string>& path) {
  std::vector<std::string> argv{pelk_binary()};
  argv.insert(argv.end(), path.begin(), path.end());
  // Comes after the path, so that the request goes to the subcommand named there and not to the
  // root.
  argv.push_back("--help");
  ProcessOptions options;
  // Removed from the child's environment so that the settings of whoever runs the tests do not
  // reach the program. `--as` takes its default from PELK_AGENT, and the others stand for the
  // global options `--json`, `--no-daemon` and `--home`.
  options.unset_env = {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT"};
  return run_process(argv, options);
}

// Starts one process per entry and compares its screen with the table. Layout is gone by then:
// read_help has already reduced the screen to a description and rows.
TEST(HelpTexts, EveryCommandShowsItsOwnWording) {
  for (const HelpCase& c : help_cases()) {
    std::string shown = "pelk";
    for (const auto& word : c.path) shown += " " + word;
    // All entries run through the same assertions, so the command line is attached to each
    // failure; without it a message would not tell which command it is about.
    SCOPED_TRACE(shown);
    ProcessResult r = pelk_help(c.path);
    // A failure here ends the whole test, as the output of a failed run is not a help screen. The
    // comparisons below let the loop go on, so one run reports every command whose wording
    // differs.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto [about, rows] = read_help(r.out);
    EXPECT_EQ(about, c.about);
    // On a mismatch the raw screen is printed next to the rows, which shows whether the wording
    // changed or the layout was read differently.
    EXPECT_EQ(rows, c.rows) << r.out;
  }
}

// Every command the root lists, and every subcommand each of those lists, has its row above: a
// command added later cannot go unchecked.
TEST(HelpTexts, TheTableCoversEveryCommand) {
  // Filled from the program itself, in the order its screens list the commands; the table is then
  // held against it.
  std::vector<std::vector<std::string>> listed;
  // Reads the help of `path` and keeps the rows that are subcommands. `help` is already gone,
  // since read_help drops it, so the walk does not descend into it.
  auto subcommands_of = [](const std::vector<std::string>& path) {
    std::vector<std::string> names;
    auto [about, rows] = read_help(pelk_help(path).out);
    for (const Row& row : rows) {
      // A row no longer knows its section, so the kind is told from its spelling: options start
      // with a dash and operands are all capitals or underscores. `host` passes; `ALIAS` and
      // `--tag` do not. An operand with a digit or a small letter in its name would be taken for a
      // subcommand. An empty key counts as all capitals and is left out.
      if (!row.key.starts_with("-") && !std::all_of(row.key.begin(), row.key.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || ch == '_';
          })) {
        names.push_back(row.key);
      }
    }
    return names;
  };
  // Asks the root first, then every command it names. The walk goes two levels deep, so a command
  // below a subcommand would need one more loop to be seen.
  for (const std::string& top : subcommands_of({})) {
    listed.push_back({top});
    // For `host` this adds {"host", "add"}, {"host", "list"} and so on behind {"host"}. A command
    // such as `exec`, whose rows are operands and options, yields nothing, and its single entry
    // stands alone.
    for (const std::string& sub : subcommands_of({top})) listed.push_back({top, sub});
  }
  std::vector<std::vector<std::string>> covered;
  for (const HelpCase& c : help_cases()) {
    // The root entry has an empty path and is listed by no screen, so it has no counterpart in
    // `listed`.
    if (!c.path.empty()) covered.push_back(c.path);
  }
  // Comparing the full sequences catches more than a missing entry: one for a command that no
  // longer exists, one entered twice and one in the wrong place fail as well.
  EXPECT_EQ(covered, listed);
}

// The closing paragraph needs a test of its own because read_help makes no row of it: its lines
// are not indented and count as headings without a table.
TEST(HelpTexts, RootHelpEndsWithTheGlobalOptions) {
  ProcessResult r = pelk_help({});
  // The match runs to the last character, so nothing may follow the guide line but its newline,
  // and a blank line must come before the paragraph. The data folder is filled in by a macro that
  // joins with the literals around it, so the expected text follows the build's own default.
  EXPECT_TRUE(r.out.ends_with(
      "\n\nGlobal options (any position): --json (structured output), --no-daemon (in-process; no "
      "sessions/forwards), --home DIR (data dir; default " PELK_DEFAULT_DATA_FOLDER_TEXT
      "); env PELK_JSON, PELK_NO_DAEMON, PELK_HOME.\nRun `pelk guide` for the agent manual.\n"))
      << r.out;
}

// The catalogue `tools/list` answers, written out as clients receive it.
constexpr std::string_view kCatalogue =
    R"([{"name":"pelk_hosts","description":"List saved hosts without credentials; no network call. Each host has a group (default when unset); group limits the list. Use @GROUP as host to address a whole group.","inputSchema":{"type":"object","properties":{"group":{"type":"string"}},"required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true}},)"
    R"({"name":"pelk_exec","description":"Start recoverable execution; returns operation id immediately. Reuse id with identical parameters to retrieve an existing operation; unknown outcomes are never replayed.","inputSchema":{"type":"object","properties":{"id":{"type":"string"},"host":{"type":"string"},"command":{"type":"string"},"cwd":{"type":"string"},"sudo":{"type":"boolean"},"timeout_ms":{"type":"integer","minimum":1},"env":{"type":"array","items":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":2}},"env_secrets":{"type":"array","items":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":2}},"stdin_b64":{"type":"string"},"max_output":{"type":"integer","minimum":0},"pty":{"type":"boolean"},"encoding":{"type":"string"},"parallel":{"type":"integer","minimum":1}},"required":["host","command"],"additionalProperties":false}},)"
    R"({"name":"pelk_operation","description":"Status, bounded wait, incremental output, explicit cancellation or list. read returns next_offset in UTF-8 bytes. Cancellation requires checking the final result.","inputSchema":{"type":"object","properties":{"action":{"enum":["status","wait","read","cancel","list"]},"id":{"type":"string"},"host":{"type":"string"},"stream":{"enum":["stdout","stderr"]},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":4,"maximum":1048576},"timeout_ms":{"type":"integer","minimum":0,"maximum":90000}},"required":["action"],"additionalProperties":false}},)"
    R"({"name":"pelk_session","description":"Open a named shell, run commands, send input, read output, inspect screen, list or close. State includes evidence; stable TUI output is not proof of completion.","inputSchema":{"type":"object","properties":{"action":{"enum":["open","run","send","read","screen","list","close"]},"host":{"type":"string"},"name":{"type":"string"},"persist":{"type":"boolean"},"id":{"type":"string"},"command":{"type":"string"},"text":{"type":"string"},"keys":{"type":"string"},"enter":{"type":"boolean"},"agent":{"type":"string"},"timeout_ms":{"type":"integer","minimum":0,"maximum":90000}},"required":["action"],"additionalProperties":false}},)"
    R"({"name":"pelk_file","description":"Read, stat, list, atomically write or exact-match edit a remote file. write can use expect_sha256; edit refuses ambiguous matches.","inputSchema":{"type":"object","properties":{"action":{"enum":["read","stat","ls","write","edit"]},"host":{"type":"string"},"path":{"type":"string"},"sudo":{"type":"boolean"},"offset":{"type":"integer","minimum":1},"limit":{"type":"integer","minimum":1},"content":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"},"expect_sha256":{"type":"string"},"mkdirs":{"type":"boolean"},"replace_all":{"type":"boolean"}},"required":["action","host","path"],"additionalProperties":false}}])";

TEST(HelpTexts, McpToolsListIsTheCatalogueByteForByte) {
  // The server is run with two messages as its input, one per line: `initialize` with id 0, which
  // opens an MCP exchange, then the request for the catalogue with id 1. The line breaks are
  // ordinary literals between the raw ones, because a raw string would keep the backslash and the
  // letter as they are.
  PelkHome home;
  auto r = home.run({"mcp"}, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  // Checked before the output is taken apart, with the error stream in the message. The first line
  // of the output answers `initialize` and is skipped. If there were no line break at all, find
  // would return npos, adding 1 would wrap to 0, and the whole output would be kept and shown by
  // the prefix check below.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The answer to id 1 carries the catalogue as its `tools` member, written as it stands.
  const std::string line = r.out.substr(r.out.find('\n') + 1);
  // These 19 characters come before the catalogue in the answer. They fix the order of the members
  // too: `result` is expected ahead of `jsonrpc` and `id`.
  const std::string member = R"({"result":{"tools":)";
  // Has to stop the test on failure: the cuts below count from the end of this prefix, and substr
  // throws when its start lies beyond the end of the string.
  ASSERT_TRUE(line.starts_with(member)) << line;
  // Compares text, not parsed JSON, so reordered members or an added space fail although the
  // meaning is the same. The cut begins at offset 19 and is as long as the expected catalogue, so
  // a longer one is noticed in the next check.
  EXPECT_EQ(line.substr(member.size(), kCatalogue.size()), kCatalogue);
  // Everything after the catalogue must be exactly the end of this answer. A sixth tool would show
  // up here as a comma in place of the closing braces, and any further line written by the server
  // would fail the comparison as well.
  EXPECT_EQ(line.substr(member.size() + kCatalogue.size()), R"(},"jsonrpc":"2.0","id":1})" "\n");
}

}  // namespace
}  // namespace pelk::test
