// The text builders of the host commands: the auth label, import entries, test and trust lines.
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/render/host_text.h"
#include "platform/path_style.h"

namespace pelk::cli {
namespace {

// A key name outranks the key path, and a path is cut down to its last name. Trailing "." parts
// are skipped, so "keys/./id_rsa/." gives id_rsa, but ".." yields an empty name. Secrets are added
// in a fixed order, password before sudo, whatever order the list has. A passphrase adds nothing,
// and the alias must match exactly: "host/WEB/sudo" does not belong to "web".
TEST(HostText, AuthModeLabel) {
  struct Case {
    std::optional<std::string> key, key_name;
    std::vector<std::string> secrets;
    std::string label;
  };
  const Case cases[] = {
      {{}, {}, {}, "agent/default-keys"},
      {"/home/a/.ssh/id_ed25519", "deploy", {"host/web/password"}, "key:deploy+password"},
      {"/home/a/.ssh/id_ed25519", {}, {}, "keyfile:id_ed25519"},
      {"keys/./id_rsa/.", {}, {}, "keyfile:id_rsa"},
      {"/home/a/..", {}, {}, "keyfile:"},
      // A Windows key path: there '\' separates names, elsewhere it is part of one.
      {"C:\\Users\\a\\.ssh\\id_ed25519", {}, {},
       kLocalSeparator == '\\' ? "keyfile:id_ed25519" : "keyfile:C:\\Users\\a\\.ssh\\id_ed25519"},
      {"Z:\\tmp/keys\\.\\id_rsa", {}, {}, kLocalSeparator == '\\' ? "keyfile:id_rsa" : "keyfile:keys\\.\\id_rsa"},
      {{}, {}, {"host/web/sudo"}, "sudo"},
      {{}, {}, {"host/web/sudo", "host/web/password"}, "password+sudo"},
      {{}, {}, {"host/web/passphrase"}, "agent/default-keys"},
      {{}, {}, {"host/old-web/password", "host/WEB/sudo"}, "agent/default-keys"},
  };
  for (const auto& c : cases) {
    Host h{.alias = "web", .host = "h", .user = "u"};
    // Key and key name are assigned after construction, so an empty optional in the case leaves
    // the host without one.
    h.key = c.key;
    h.key_name = c.key_name;
    EXPECT_EQ(auth_mode_label(h, c.secrets), c.label);
  }
}

TEST(HostText, ImportEntries) {
  EXPECT_EQ(render_import_entries({}), "");
  Host plain{.alias = "a", .host = "a.example", .port = 2200, .user = "u"};
  Host full{.alias = "b", .host = "b", .user = "root"};
  // Listed with macs first, yet the expected text has ciphers first: the output follows the names,
  // not the order given here.
  full.algorithms = {{"macs", "hmac-sha2-256"}, {"ciphers", "aes256-ctr"}};
  full.config_errors = {"revokedhostkeys: not implemented"};
  full.config_warnings = {"loglevel: w1", "z: w2"};
  // The first host has no algorithms, errors or warnings and takes one line. The second sets no
  // port and is shown with 22.
  EXPECT_EQ(render_import_entries({plain, full}),
            "a: u@a.example:2200\n"
            "b: root@b:22\n"
            "  ciphers=aes256-ctr\n"
            "  macs=hmac-sha2-256\n"
            "  error: revokedhostkeys: not implemented\n"
            "  warning: loglevel: w1\n"
            "  warning: z: w2\n");
  EXPECT_EQ(import_rejected_text({plain}), "configuration rejected; no hosts imported\na: u@a.example:2200\n");
  // No host added: no dangling colon after the source.
  EXPECT_EQ(import_result_text(false, {}, "/c", {}, {}), "added 0 host(s) from /c\n");
  // An entry that was not added says so.
  EXPECT_EQ(import_result_text(true, {"a"}, "/c", {"b (exists)"}, {plain, full}),
            "would add 1 host(s) from /c: a\nskipped: b (exists)\na: u@a.example:2200\nb: root@b:22 (skipped)\n"
            "  ciphers=aes256-ctr\n"
            "  macs=hmac-sha2-256\n"
            "  error: revokedhostkeys: not implemented\n"
            "  warning: loglevel: w1\n"
            "  warning: z: w2\n");
}

TEST(HostText, TestTrustAndSecretLines) {
  HostTestResult result{.host = "web", .auth = "password", .connect_ms = 7};
  // Without a host key note the suffix is empty. With one it begins with the line break and ends
  // without one, so it can be put straight behind a line.
  EXPECT_EQ(optional_line_suffix(result), "");
  EXPECT_EQ(host_added_tested_text("web", result), "added host web and connected (password; 7ms)\n");
  result.host_key = "new key recorded";
  EXPECT_EQ(optional_line_suffix(result), "\nnew key recorded");
  EXPECT_EQ(key_trusted_text("web", "ssh-ed25519", "SHA256:abc"), "web: ssh-ed25519 key SHA256:abc is already trusted\n");
  EXPECT_EQ(key_not_trusted_text("web", "ssh-ed25519", "SHA256:abc", "changed"),
            "web presents ssh-ed25519 key SHA256:abc (changed); NOT trusted.\n"
            "hint: after the user verified it with the server's owner: `pelk host trust web --fingerprint SHA256:abc` "
            "(the user confirms in a dialog)\n");
  EXPECT_EQ(secret_removed_text(true, "sudo password", "web"), "sudo password for web removed\n");
}

// Facts are a server's text; a hosts.toml written before they were cleaned (or edited by hand)
// may still hold escapes, and no listing replays them to the terminal.
TEST(HostText, StoredFactsAreShownWithoutTheirControls) {
  Host h{.alias = "web", .host = "h", .user = "u"};
  // Each field carries a different kind of control: whole escape sequences, a carriage return,
  // DEL, a line break and backspaces. Dropping just the ESC byte would leave the rest of a
  // sequence as visible text, and "Debian 12" would not be found.
  h.facts = Facts{.os = "linux",
                  .os_pretty = "Debian\x1b]52;c;ZWNobyBoaQ==\x07\x1b[2J\x1b]0;owned\x07 12",
                  .kernel = "6.1\r\x1b[1A",
                  .arch = "x86_64\x7f",
                  .hostname = "box\nfake: row\x08\x08",
                  .last_ok = "2026-01-02T03:04:05Z"};
  // A fixed time keeps the listings independent of the clock.
  const SystemTime now{};
  const std::string list = host_list_text(1, {h}, 1, {}, {h}, now);
  const std::string details = host_details_text(h, {}, now);
  HostTestResult tested{.host = "web", .auth = "agent", .connect_ms = 1};
  tested.facts = *h.facts;
  const std::string test_line = host_tested_text("web", tested);
  for (const std::string* text : {&list, &details, &test_line}) {
    SCOPED_TRACE(*text);
    for (char c : *text) {
      // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and fail
      // the range check.
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << "control byte " << static_cast<int>(b);
    }
    EXPECT_NE(text->find("Debian 12"), std::string::npos);
  }
  EXPECT_NE(list.find("os=Debian 12  last_ok=2026-01-02"), std::string::npos);
  // The line break in the hostname is written as a backslash and an n, so it stays visible, while
  // the backspaces are gone.
  EXPECT_NE(details.find("facts: Debian 12 6.1 x86_64 host=box\\nfake: row last_ok=2026-01-02T03:04:05Z\n"),
            std::string::npos);
  // One host must give one row, so the line break inside its hostname may not start a second.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
}

}  // namespace
}  // namespace pelk::cli
