// Keys for the host-key tests, made by OpenSSH's ssh-keygen so that its answers (-lf, -F) can
// be compared with ours.
#pragma once

#include <string>
#include <vector>

#include "engine/ssh/public_key_line.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelk::test {

// Makes `name` and `name`.pub in `dir` with ssh-keygen; returns the public key without comment.
inline PublicKeyLine ssh_keygen_key(const TempDir& dir, const std::string& name, const std::string& type,
                                    int bits = 0) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", (dir / name).string()};
  if (bits) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  }
  auto made = run_process(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  auto parsed = parse_public_key_line(read_file(dir / (name + ".pub")));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parsed.value_or(PublicKeyLine{});
}

// "type base64", the two words a known_hosts line carries after its host field.
inline std::string key_words(const PublicKeyLine& key) { return format_public_key_line(key.algorithm, key.blob, ""); }

// The fingerprint ssh-keygen -lf prints for a public-key file ("256 SHA256:... comment (TYPE)").
inline std::string ssh_keygen_fingerprint(const std::filesystem::path& pub) {
  auto listed = run_process({"ssh-keygen", "-l", "-f", pub.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  auto start = listed.out.find(' ') + 1;
  return listed.out.substr(start, listed.out.find(' ', start) - start);
}

}  // namespace pelk::test
