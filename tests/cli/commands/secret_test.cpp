// `pelk secret` through the real binary: piped values, names, listing without values, removal.
#include <gtest/gtest.h>

#include "cli/pelk_home.h"

namespace pelk::test {
namespace {

// `stored` counts only for rows with exit code 0; a refused row must leave the store without the
// name.
struct PipedCase {
  std::string input;
  int exit_code;
  std::string stored;  // what the store then holds
  std::string err;
};

// Line ends are stripped from the end first, however many there are, and only then is the rest
// judged. "s3cret\n\n\n" becomes "s3cret", "\r\n\n" becomes empty and is refused like no input,
// and a CR or LF still inside makes it more than one line. Blanks and tabs belong to the value.
// Bytes that are not UTF-8 count as a read failure (125), not as wrong usage (64).
TEST(SecretCommand, SetsAPipedValueByTheLineRules) {
  const PipedCase cases[] = {
      {"s3cret\r\n", 0, "s3cret", ""},
      {"s3cret\n\n\n", 0, "s3cret", ""},
      {" padded\t\n", 0, " padded\t", ""},
      {"two\nlines\n", 64, "", "error[USAGE]: secret values must be a single line\n"},
      {"two\rparts", 64, "", "error[USAGE]: secret values must be a single line\n"},
      {"\r\n\n", 64, "", "error[USAGE]: empty secret on stdin\n"},
      {"", 64, "", "error[USAGE]: empty secret on stdin\n"},
      {"bad\xff\n", 125, "", "error[IO]: stream did not contain valid UTF-8\n"},
  };
  for (const PipedCase& c : cases) {
    // Prints control characters and odd bytes in escaped form, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.input));
    // A new home for each row: a value stored by an earlier row would break the check that a
    // refused one stores nothing.
    PelkHome home;
    auto r = home.run({"secret", "set", "DB_PASS", "--stdin"}, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, "secret DB_PASS stored\n");
      EXPECT_EQ(home.stored_secret("DB_PASS"), c.stored);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(home.stored_secret("DB_PASS"), std::nullopt);
    }
  }
}

// The piped value is valid in each row, so only the name can cause a refusal. The limit is
// inclusive: 64 characters pass, 65 do not.
TEST(SecretCommand, RefusesABadNameBeforeAnyPrompt) {
  const std::pair<std::string, int> cases[] = {
      {"has blank", 64},
      {std::string(65, 'a'), 64},
      {std::string(64, 'a'), 0},
      {"ok.name_1-2", 0},
  };
  for (const auto& [name, exit_code] : cases) {
    SCOPED_TRACE(name);
    PelkHome home;
    auto r = home.run({"secret", "set", name, "--stdin"}, "v\n");
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    if (exit_code) {
      EXPECT_EQ(r.err, "error[USAGE]: invalid alias '" + name +
                           "': use letters, digits, '-', '_', '.' (max 64 chars)\n");
    }
  }
}

// The steps build on one home, so their order matters: the empty list has to be read before
// anything is stored.
TEST(SecretCommand, ListsUserSecretNamesOnly) {
  PelkHome home;
  EXPECT_EQ(home.run({"secret", "list"}).out, "no secrets\n");
  // The flag works before the subcommand here and after it further down.
  EXPECT_EQ(home.run({"--json", "secret", "list"}).out, "[]\n");
  {
    // A host password saved by the host commands stays out of the list.
    ScopedEnv backend("PELK_SECRET_BACKEND", "file");
    // Opens the store in this process, on the data directory that the binary is run with.
    auto store = open_secret_store(DataDir{home.path()});
    ASSERT_TRUE(store);
    ASSERT_TRUE(put_secret(*store, host_password_secret_name("web1"), "hunter2"));
  }
  ASSERT_EQ(home.run({"secret", "set", "B", "--stdin"}, "value-b\n").exit_code, 0);
  // Set after B, so the expected "A, B" shows sorting by name and not the order of storing.
  ASSERT_EQ(home.run({"secret", "set", "A", "--stdin"}, "value-a\n").exit_code, 0);
  // Setting a name again replaces its value and prints the same line.
  auto again = home.run({"secret", "set", "B", "--stdin"}, "value-b2\n");
  EXPECT_EQ(again.out, "secret B stored\n");
  EXPECT_EQ(home.stored_secret("B"), "value-b2");

  auto text = home.run({"secret", "list"});
  EXPECT_EQ(text.out, "A\nB\n");
  EXPECT_EQ(home.run({"secret", "list", "--json"}).out, "[\"A\",\"B\"]\n");
  // Each stored value begins with "value" and neither name contains it, so this one search would
  // catch a leak of either.
  EXPECT_EQ(text.out.find("value"), std::string::npos);
}

// One secret goes through the text output and the other through JSON. Both are gone at the end,
// which the closing list confirms.
TEST(SecretCommand, RemovesByName) {
  PelkHome home;
  ASSERT_EQ(home.run({"secret", "set", "TOKEN", "--stdin"}, "t\n").exit_code, 0);
  EXPECT_EQ(home.run({"--json", "secret", "set", "T2", "--stdin"}, "t\n").out, "{\"stored\":\"T2\"}\n");
  auto removed = home.run({"secret", "rm", "TOKEN"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "secret TOKEN removed\n");
  EXPECT_EQ(home.run({"secret", "rm", "T2", "--json"}).out, "{\"removed\":\"T2\"}\n");
  // Removing a name twice is an error with its own exit code, not a silent success.
  auto again = home.run({"secret", "rm", "TOKEN"});
  EXPECT_EQ(again.exit_code, 66);
  EXPECT_EQ(again.err, "error[NOT_FOUND]: no secret 'TOKEN'\n");
  EXPECT_EQ(home.run({"secret", "list"}).out, "no secrets\n");
}

// The home is empty, so `rm x` would otherwise end in not found (66). Code 64 shows that the back
// end is checked before the name is looked up.
TEST(SecretCommand, AnUnknownBackEndStopsEverySubcommand) {
  PelkHome home;
  // The first element spells out its type because the loop's list type is deduced from it; the
  // bare braces after it then convert.
  for (std::vector<std::string> args : {std::vector<std::string>{"secret", "list"}, {"secret", "rm", "x"},
                                        {"secret", "set", "x", "--stdin"}}) {
    auto r = home.run(args, "v\n", {{"PELK_SECRET_BACKEND", "vault"}});
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.err, "error[USAGE]: unknown PELK_SECRET_BACKEND 'vault' (use keyring|file)\n");
  }
}

}  // namespace
}  // namespace pelk::test
