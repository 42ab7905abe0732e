#include "core/text/redact.h"

namespace pelk {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name << ": " << c.input;
}

TEST(RedactSecrets, UrlHeaderCookieAndUserOptions) {
  run({
      {"url password", "git clone https://alice:s3cr3t@example.com/r.git", "git clone https://alice:******@example.com/r.git"},
      {"url without password", "git clone https://alice@example.com/r.git", "git clone https://alice@example.com/r.git"},
      {"url without at sign", "see https://alice:s3cr3t/path", "see https://alice:s3cr3t/path"},
      {"bearer in single quotes", "curl -H 'Authorization: Bearer abc.def123' https://x",
       "curl -H 'Authorization: Bearer ******' https://x"},
      {"proxy authorization", "curl -H 'Proxy-Authorization: Basic dXNlcjpwYXNz' https://x",
       "curl -H 'Proxy-Authorization: Basic ******' https://x"},
      {"header from a variable", R"(curl -H "Authorization: Bearer $TOKEN" https://x)",
       R"(curl -H "Authorization: Bearer $TOKEN" https://x)"},
      {"cookie header", "curl -H 'Cookie: session=abc123; id=7' https://x", "curl -H 'Cookie: ******' https://x"},
      {"curl -u", "curl -u admin:hunter2 https://x", "curl -u admin:****** https://x"},
      {"curl --user=", "curl --user=bob:Pa55word https://x", "curl --user=bob:****** https://x"},
  });
}

TEST(RedactSecrets, CommandPasswordOptions) {
  run({
      {"mysql -p glued", "mysql -u root -pS3cret mydb", "mysql -u root -p****** mydb"},
      {"mysql -p spaced", "mysql -u root -p mydb", "mysql -u root -p mydb"},
      {"mysql --password word", "mysql --password mydb", "mysql --password mydb"},
      {"mysql --password=", "mysql --password=hunter2 mydb", "mysql --password=****** mydb"},
      {"psql --password word", "psql --password mydb", "psql --password ******"},
      {"sshpass quoted", "sshpass -p 'hunter2' ssh host", "sshpass -p ****** ssh host"},
      {"docker login", "docker login -u me -p s3cr3tpass registry.io", "docker login -u me -p ****** registry.io"},
      {"redis-cli", "redis-cli -h h -a p4ssw0rd ping", "redis-cli -h h -a ****** ping"},
      {"smbclient", "smbclient //srv/share -U alice%Secret1", "smbclient //srv/share -U alice%******"},
      {"openssl passin", "openssl rsa -in k.pem -passin pass:hunter22", "openssl rsa -in k.pem -passin pass:******"},
  });
}

TEST(RedactSecrets, OptionsAndAssignments) {
  run({
      {"api key option", "tool --api-key abc123XYZ run", "tool --api-key ****** run"},
      {"token count kept", "tool --token-count 5", "tool --token-count 5"},
      {"max tokens kept", "tool --max-tokens 200", "tool --max-tokens 200"},
      {"password file kept", "tool --password-file /etc/pw", "tool --password-file /etc/pw"},
      {"password from home file", "tool --password ~/pw.txt", "tool --password ~/pw.txt"},
      {"password from variable", "tool --password=$PW", "tool --password=$PW"},
      {"option before option", "tool --token -v", "tool --token -v"},
      {"env assignment", "export DB_PASSWORD=hunter2", "export DB_PASSWORD=******"},
      {"key name kept", "api_key_name=prod", "api_key_name=prod"},
      {"null kept", "password=null", "password=null"},
      {"placeholder kept", "password=<secret>", "password=<secret>"},
      {"json member", R"({"password": "hunter2", "user": "bob"})", R"({"password": ******, "user": "bob"})"},
      {"escaped json member", R"(echo "{\"password\":\"hunter2\"}")", R"(echo "{\"password\":******}")"},
      {"yaml style", "secret: abc123def", "secret: ******"},
      {"kelvin sign folds to k", "export API_\u212AEY=abcdef12", "export API_\u212AEY=******"},
  });
}

TEST(RedactSecrets, MaskTextIsNeverMaskedAgain) {
  run({
      {"option", "tool --password ******", "tool --password ******"},
      {"assignment", "TOKEN=******", "TOKEN=******"},
      {"header", "Authorization: Bearer ******", "Authorization: Bearer ******"},
      {"mysql", "mysql -p****** db", "mysql -p****** db"},
  });
}

TEST(RedactSecrets, TokenShapes) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE KEY-----";
  run({
      {"aws key id", "id AKIAABCDEFGHIJKLMNOP end", "id ****** end"},
      {"aws key id too long", "id AKIAABCDEFGHIJKLMNOPQ end", "id AKIAABCDEFGHIJKLMNOPQ end"},
      {"openai", "key sk-abcdefghijklmnop1234 end", "key ****** end"},
      {"github", "use ghp_abcdefghijklmnopqrstuvwxyz0123456789 now", "use ****** now"},
      {"github fine grained", "use github_pat_11ABCDEFG0123456789_abcdefghij now", "use ****** now"},
      {"gitlab", "use glpat-abcdefghij0123456789 now", "use ****** now"},
      {"google", "key AIzaSyA1234567890abcdefghijklmnopqrstuv end", "key ****** end"},
      {"slack", "hook xoxb-1234567890-abcdef end", "hook ****** end"},
      {"jwt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r end", "jwt ****** end"},
      {"pem block", "key:\n" + pem + "\ndone", "key:\n******\ndone"},
      {"pem without end", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nmore", "key:\n******"},
  });
}

TEST(RedactSecrets, UserPasswordPairs) {
  run({
      {"alone on a line", "admin:Xy7kQ2mZ9", "admin:******"},
      {"inside text", "login with admin:Xy7kQ2mZ9 then", "login with admin:****** then"},
      {"no capital", "admin:xy7kq2mz9", "admin:xy7kq2mz9"},
      {"lower case only", "admin:abcdefghij", "admin:abcdefghij"},
      {"after slash", "/admin:Xy7kQ2mZ9", "/admin:Xy7kQ2mZ9"},
      {"after at", "@admin:Xy7kQ2mZ9", "@admin:Xy7kQ2mZ9"},
      {"before at", "admin:Xy7kQ2mZ9@host", "admin:Xy7kQ2mZ9@host"},
      {"before colon", "admin:Xy7kQ2mZ9:x", "admin:Xy7kQ2mZ9:x"},
      {"before dot", "admin:Xy7kQ2mZ9.", "admin:Xy7kQ2mZ9."},
  });
}

TEST(RedactSecrets, OrdinaryTextStaysUntouched) {
  const char* texts[] = {
      "ls -la /var/log",
      "grep -r 'password' src/ | head",
      "git commit -m 'fix token refresh'",
      "ssh deploy@web-01 -p 2222",
      "curl http://example.com:8080/path?q=1",
      "docker run -p 8080:80 nginx",
      "echo 10:30:45 && date",
      "journalctl -u sshd --since '1 hour ago'",
      "héllo wörld – ünïcode stays",
      "",
  };
  for (const char* t : texts) EXPECT_EQ(redact_secrets(t), t);
}

TEST(MaskKnownValues, ReplacesLongValuesInOrder) {
  struct MaskCase {
    std::string text;
    std::vector<std::string> values;
    std::string expected;
  };
  const MaskCase cases[] = {
      {"pw is hunter2, again hunter2", {"hunter2"}, "pw is ******, again ******"},
      {"ab cd ab", {"ab"}, "ab cd ab"},  // two bytes are too short to mask
      {"x", {""}, "x"},
      {"token abcdef and abc", {"abcdef", "abc"}, "token ****** and ******"},
      {"prefix abcdef", {"abcdef", "abcd"}, "prefix ******"},  // the prefix is gone inside the mask
      {"prefix abcdef", {"abcd", "abcdef"}, "prefix ******"},  // in either order: no tail of the longer one
      {"e and ok stay; long-secret-value-xyz goes", {"e", "ok", "long-secret-value-xyz"},
       "e and ok stay; ****** goes"},  // one mask whatever the length
      {"nothing here", {"secret"}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_known_values(c.text, c.values), c.expected) << c.text;
}

}  // namespace
}  // namespace pelk
