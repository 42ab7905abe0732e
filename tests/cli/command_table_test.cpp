#include "cli/command_table.h"

#include <gtest/gtest.h>

namespace pelk::cli {
namespace {

// The parser finds a command's row by the name its definition gives: a row that borrowed another
// command's definition would read and run the wrong command under that name, or never be reached.
TEST(CommandTable, EachCommandNameFindsItsOwnRow) {
  for (const CommandRow& row : kCommandRows) {
    ASSERT_TRUE(row.spec && row.read && row.run);
    EXPECT_EQ(find_command_row(row.spec->name), &row) << row.spec->name;
  }
  EXPECT_EQ(find_command_row("nonesuch"), nullptr);
}

}  // namespace
}  // namespace pelk::cli
