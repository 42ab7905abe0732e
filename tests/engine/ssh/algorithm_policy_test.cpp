// Algorithm policy: the built-in and legacy lists, host-key ordering by the keys on record,
// the hosts' list expressions, and a check that libssh takes every name we hand it and refuses
// every name we refuse as unsupported.
#include "engine/ssh/algorithm_policy.h"

#include <libssh/libssh.h>

#include "support/sshd.h"

namespace pelk {
namespace {

using Strings = std::vector<std::string>;

const Strings kExtensions{"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com"};

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool libssh_accepts(ssh_options_e option, const std::string& name) {
  ssh_session session = ssh_new();
  int rc = ssh_options_set(session, option, name.c_str());
  ssh_free(session);
  return rc == SSH_OK;
}

TEST(AlgorithmPolicy, BuiltInListsWithAndWithoutLegacy) {
  const Strings kex{"mlkem768x25519-sha256",
                    "curve25519-sha256",
                    "curve25519-sha256@libssh.org",
                    "diffie-hellman-group-exchange-sha256",
                    "diffie-hellman-group18-sha512",
                    "diffie-hellman-group16-sha512",
                    "diffie-hellman-group14-sha256",
                    "ecdh-sha2-nistp256",
                    "ecdh-sha2-nistp384",
                    "ecdh-sha2-nistp521"};
  const Strings legacy_kex{"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                           "diffie-hellman-group1-sha1"};
  const Strings host_key{"ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                         "rsa-sha2-512", "rsa-sha2-256",        "ssh-rsa"};
  const Strings cipher{"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                       "aes256-ctr", "aes192-ctr", "aes128-ctr"};
  const Strings mac{"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
                    "hmac-sha2-256"};

  auto modern = default_algorithm_lists({}, false, false);
  EXPECT_EQ(modern.kex, concat(kex, kExtensions));
  EXPECT_EQ(modern.host_key, host_key);
  EXPECT_EQ(modern.cipher, cipher);
  EXPECT_EQ(modern.mac, mac);
  EXPECT_EQ(modern.compression, (Strings{"none", "zlib@openssh.com", "zlib"}));

  auto legacy = default_algorithm_lists({}, true, true);
  EXPECT_EQ(legacy.kex, concat(concat(kex, legacy_kex), kExtensions));
  EXPECT_EQ(legacy.host_key, host_key);  // ssh-rsa is always there, ssh-dss never
  EXPECT_EQ(legacy.cipher, concat(cipher, {"aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"}));
  EXPECT_EQ(legacy.mac, concat(mac, {"hmac-sha1-etm@openssh.com", "hmac-sha1"}));
  EXPECT_EQ(legacy.compression, (Strings{"zlib@openssh.com", "zlib", "none"}));
}

TEST(AlgorithmPolicy, KeysOnRecordAreAskedForFirst) {
  struct Case {
    Strings known;
    Strings host_key;
  };
  const Case cases[] = {
      {{}, {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
            "rsa-sha2-256", "ssh-rsa"}},
      {{"ssh-ed25519"}, {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                         "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
      {{"ecdsa-sha2-nistp384"}, {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
                                 "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
      {{"ssh-rsa"}, {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
                     "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}},
      {{"ssh-rsa", "ssh-ed25519"}, {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256",
                                    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}},
      {{"ssh-dss"}, {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                     "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_algorithm_lists(c.known, false, false).host_key, c.host_key) << ::testing::PrintToString(c.known);
  }
}

TEST(AlgorithmPolicy, HostExpressionsEditTheModernLists) {
  const auto modern = default_algorithm_lists({}, false, false);
  struct Case {
    std::string what;
    std::map<std::string, std::string> algorithms;
    bool legacy = false;
    Strings AlgorithmPreferences::*list = nullptr;
    Strings expected;
    std::string error;
  };
  const Case cases[] = {
      {"legacy plus one CBC cipher", {{"ciphers", "+aes128-cbc"}}, true, &AlgorithmPreferences::cipher,
       concat(modern.cipher, {"aes128-cbc"}), ""},
      {"legacy kex stays without a kex option", {{"ciphers", "+aes128-cbc"}}, true, &AlgorithmPreferences::kex,
       default_algorithm_lists({}, true, false).kex, ""},
      {"plain kex list keeps the extensions", {{"kexalgorithms", "curve25519-sha256"}}, false,
       &AlgorithmPreferences::kex, concat({"curve25519-sha256"}, kExtensions), ""},
      {"kex added from the legacy set", {{"kexalgorithms", "+diffie-hellman-group14-sha1"}}, false,
       &AlgorithmPreferences::kex,
       concat(Strings(modern.kex.begin(), modern.kex.end() - 4), concat({"diffie-hellman-group14-sha1"}, kExtensions)),
       ""},
      {"removal by pattern", {{"ciphers", "-aes*-ctr"}}, false, &AlgorithmPreferences::cipher,
       {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}, ""},
      {"move to the front", {{"macs", "^hmac-sha2-256"}}, false, &AlgorithmPreferences::mac,
       {"hmac-sha2-256", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512"}, ""},
      {"host keys from the current list", {{"hostkeyalgorithms", "ssh-rsa,ssh-ed25519"}}, false,
       &AlgorithmPreferences::host_key, {"ssh-rsa", "ssh-ed25519"}, ""},
      {"unknown cipher", {{"ciphers", "+blowfish-cbc"}}, false, nullptr, {}, "unsupported algorithm 'blowfish-cbc'"},
      {"DSA host keys are never offered", {{"hostkeyalgorithms", "+ssh-dss"}}, true, nullptr, {},
       "unsupported algorithm 'ssh-dss'"},
      {"option key in other letters", {{"Ciphers", "aes128-ctr"}}, false, nullptr, {},
       "unsupported algorithm option: Ciphers"},
      {"not an algorithm option", {{"compression", "yes"}}, false, nullptr, {},
       "unsupported algorithm option: compression"},
      {"keys in byte order", {{"macs", "+nope-mac"}, {"ciphers", "+nope-cipher"}}, false, nullptr, {},
       "unsupported algorithm 'nope-cipher'"},
      // What OpenSSH offers and libssh lacks is refused saying so.
      {"libssh lacks group17", {{"kexalgorithms", "+diffie-hellman-group17-sha512"}}, false, nullptr, {},
       "kexalgorithms diffie-hellman-group17-sha512 is not available: libssh 0.12, which pelk connects with, does not "
       "implement it"},
      {"libssh lacks group15", {{"kexalgorithms", "diffie-hellman-group15-sha512,curve25519-sha256"}}, false,
       nullptr, {},
       "kexalgorithms diffie-hellman-group15-sha512 is not available: libssh 0.12, which pelk connects with, does not "
       "implement it"},
      {"ML-KEM alone", {{"kexalgorithms", "mlkem768x25519-sha256"}}, false, &AlgorithmPreferences::kex,
       concat({"mlkem768x25519-sha256"}, kExtensions), ""},
      {"ML-KEM removed by pattern", {{"kexalgorithms", "-mlkem*"}}, false, &AlgorithmPreferences::kex,
       Strings(modern.kex.begin() + 1, modern.kex.end()), ""},
      {"no encryption is never offered", {{"ciphers", "none"}}, false, nullptr, {}, "unsupported ciphers: none"},
      {"no integrity is never offered", {{"macs", "+none"}}, false, nullptr, {}, "unsupported macs: none"},
      {"nothing left", {{"macs", "-hmac-sha2-*"}}, false, nullptr, {}, "algorithm expression leaves no usable algorithms"},
      {"empty expression", {{"ciphers", ""}}, false, nullptr, {}, "invalid algorithm expression ''"},
  };
  for (const auto& c : cases) {
    Host host;
    host.alias = "old";
    host.algorithms = c.algorithms;
    host.legacy_algos = c.legacy;
    auto built = build_algorithm_preferences(host, {}, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.what;
      EXPECT_EQ(built.error(), error_usage(c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(built) << c.what << ": " << built.error().message;
    EXPECT_EQ((*built).*(c.list), c.expected) << c.what;
  }
}

TEST(AlgorithmPolicy, HostWithConfigurationErrorsIsRefusedFirst) {
  Host host;
  host.alias = "imported";
  host.config_errors = {"ProxyJump: nested"};
  host.algorithms = {{"Bad", "x"}};
  auto built = build_algorithm_preferences(host, {}, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, ErrorCode::Usage);
  EXPECT_EQ(built.error().message, "host 'imported': unsupported SSH configuration: ProxyJump: nested");
}

TEST(AlgorithmPolicy, CompressionAndClientSettings) {
  struct Case {
    std::optional<bool> host;
    bool config;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false, false}, {std::nullopt, true, true}, {false, true, false}, {true, false, true}};
  for (const auto& c : cases) {
    Host host;
    host.compression = c.host;
    Config config;
    config.compression = c.config;
    EXPECT_EQ(effective_compression(host, config), c.on);
  }

  Config config;
  auto client = new_client_config(config, default_algorithm_lists({}, false, false));
  EXPECT_EQ(client.keepalive_secs, 30u);
  EXPECT_EQ(client.keepalive_count_max, 3u);
  EXPECT_EQ(client.rekey_data_bytes, 1073741824u);
  EXPECT_EQ(client.rekey_time_secs, 3600u);
  EXPECT_EQ(client.channel_window_bytes, 2097152u);
  EXPECT_EQ(client.max_packet_bytes, 32768u);
  config.keepalive_secs = 0;
  EXPECT_FALSE(new_client_config(config, {}).keepalive_secs);

  Host host;
  config.compression = true;
  host.legacy_algos = true;
  auto built = build_client_config(host, config, std::vector<std::string>{"ssh-rsa"});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->preferences, default_algorithm_lists(std::vector<std::string>{"ssh-rsa"}, true, true));
  EXPECT_FALSE(built->keepalive_secs);
  host.algorithms = {{"macs", "+none"}};
  EXPECT_FALSE(build_client_config(host, config, {}));
}

TEST(AlgorithmPolicy, LibsshTakesEveryNameWeOffer) {
  auto lists = default_algorithm_lists({}, true, true);
  const std::pair<ssh_options_e, const Strings*> offered[] = {
      {SSH_OPTIONS_KEY_EXCHANGE, &lists.kex},   {SSH_OPTIONS_HOSTKEYS, &lists.host_key},
      {SSH_OPTIONS_CIPHERS_C_S, &lists.cipher}, {SSH_OPTIONS_HMAC_C_S, &lists.mac},
      {SSH_OPTIONS_COMPRESSION_C_S, &lists.compression},
  };
  for (const auto& [option, names] : offered) {
    for (const auto& name : *names) {
      bool extension = std::find(kExtensions.begin(), kExtensions.end(), name) != kExtensions.end();
      // libssh adds the extension names by itself and refuses them in a list.
      EXPECT_EQ(libssh_accepts(option, name), !extension) << name;
    }
  }
  auto options = libssh_algorithm_options(lists);
  EXPECT_EQ(options.key_exchange.find("ext-info"), std::string::npos);
  EXPECT_TRUE(options.ciphers.starts_with("chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"));
  EXPECT_EQ(options.compression, "zlib@openssh.com,zlib,none");

  ssh_session session = ssh_new();
  auto applied = apply_client_config(session, new_client_config(Config{}, lists));
  ssh_free(session);
  EXPECT_TRUE(applied) << applied.error().message;
}

// Every name an expression may use either reaches libssh, which takes it, or is refused as
// unsupported, and then libssh does not take it either.
TEST(AlgorithmPolicy, UnsupportedMeansLibsshLacksIt) {
  const std::tuple<std::string, ssh_options_e, Strings> universes[] = {
      {"kexalgorithms", SSH_OPTIONS_KEY_EXCHANGE,
       {"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
        "diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group1-sha1",
        "diffie-hellman-group14-sha1", "diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512",
        "diffie-hellman-group16-sha512", "diffie-hellman-group17-sha512", "diffie-hellman-group18-sha512",
        "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "none"}},
      {"ciphers", SSH_OPTIONS_CIPHERS_C_S,
       {"clear", "none", "3des-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
        "aes256-gcm@openssh.com", "aes128-cbc", "aes192-cbc", "aes256-cbc", "chacha20-poly1305@openssh.com"}},
      {"macs", SSH_OPTIONS_HMAC_C_S,
       {"none", "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1-etm@openssh.com",
        "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"}},
  };
  for (const auto& [key, option, names] : universes) {
    for (const auto& name : names) {
      Host host;
      host.algorithms = {{key, name}};
      auto built = build_algorithm_preferences(host, {}, false);
      if (built) {
        EXPECT_TRUE(libssh_accepts(option, name)) << key << " " << name;
      } else {
        const std::string& message = built.error().message;
        EXPECT_TRUE(message == "unsupported " + key + ": " + name ||
                    message == key + " " + name + " is not available: libssh 0.12, which pelk connects with, does "
                                                  "not implement it")
            << message;
        EXPECT_FALSE(libssh_accepts(option, name)) << key << " " << name;
      }
    }
  }
}

// The policy's lists, as libssh options, reach an agreement with OpenSSH's sshd.
TEST(AlgorithmPolicy, ListsNegotiateWithSshd) {
  auto sshd = test::Sshd::start();
  ssh_session session = ssh_new();
  int no = 0;
  int port = sshd->port();
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_HOST, sshd->host().c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  auto applied = apply_client_config(session, new_client_config(Config{}, default_algorithm_lists({}, false, true)));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
  EXPECT_STREQ(ssh_get_cipher_in(session), "chacha20-poly1305@openssh.com");
  // ML-KEM first wherever the server has it (OpenSSH 9.9 on).
  const bool mlkem = sshd->version() >= test::SshdVersion{9, 9};
  EXPECT_STREQ(ssh_get_kex_algo(session), mlkem ? "mlkem768x25519-sha256" : "curve25519-sha256");
  ssh_disconnect(session);
  ssh_free(session);
}

}  // namespace
}  // namespace pelk
