// The request's one set of secret values: what it keeps, the order it masks in, and its sources.
#include <gtest/gtest.h>

#include <thread>

#include "core/text/secret_mask.h"

namespace pelk {
namespace {

TEST(SecretMask, MasksEveryValueItKeeps) {
  SecretMask mask;
  EXPECT_TRUE(mask.empty());
  mask.add("ab");  // too short to mask anything sensibly
  mask.add("");
  mask.add("pass");
  mask.add(std::vector<std::string>{"password123", "pass", "tok"});
  EXPECT_EQ(mask.values(), (std::vector<std::string>{"pass", "password123", "tok"}));
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {"x password123 y", "x ****** y"},  // the longer value first: no "******word123"
      {"pass tok ab", "****** ****** ab"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask.apply(c.text), c.masked) << c.text;
    std::string in_place = c.text;
    mask.apply_in_place(in_place);
    EXPECT_EQ(in_place, c.masked) << c.text;
  }
}

TEST(SecretMask, EachSourceIsTakenOnce) {
  SecretMask mask;
  EXPECT_FALSE(mask.has_source("host:web"));
  EXPECT_TRUE(mask.add_source("host:web"));
  EXPECT_FALSE(mask.add_source("host:web"));
  EXPECT_TRUE(mask.has_source("host:web"));
  EXPECT_TRUE(mask.add_source("host:db"));
}

// The hosts of a fan-out add their values from several threads at once.
TEST(SecretMask, TakesValuesFromSeveralThreads) {
  SecretMask mask;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mask, t] {
      for (int i = 0; i < 100; ++i) {
        mask.add("value-" + std::to_string(i % 50));
        mask.add_source("host:" + std::to_string(t));
        (void)mask.apply("value-1 value-49");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mask.values().size(), 50u);
  EXPECT_EQ(mask.apply("value-7 value-49"), "****** ******");
}

}  // namespace
}  // namespace pelk
