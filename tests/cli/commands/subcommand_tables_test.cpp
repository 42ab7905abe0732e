// The subcommand tables of the command families: the family's definition lists its rows'
// definitions, and the parser's name finds each row (an alias never reaches a reader).
#include <gtest/gtest.h>

#include "cli/commands/config.h"
#include "cli/commands/file.h"
#include "cli/commands/forward.h"
#include "cli/commands/host_arms.h"
#include "cli/commands/job.h"
#include "cli/commands/key.h"
#include "cli/commands/operation.h"
#include "cli/commands/secret.h"
#include "cli/commands/session.h"
#include "cli/daemon_command.h"

namespace pelk::cli {
namespace {

// A row that borrowed another subcommand's definition would read and run the wrong subcommand under
// that name, or never be reached.
template <class Family, class Arm, std::size_t N>
void expect_rows_of(const CommandSpec& family, const std::array<SubcommandRow<Family, Arm>, N>& rows) {
  SCOPED_TRACE(family.name);
  ASSERT_EQ(family.subcommands.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& row = rows[i];
    ASSERT_TRUE(row.spec && row.read);
    EXPECT_EQ(family.subcommands[i], row.spec) << row.spec->name;
    EXPECT_EQ(find_subcommand_row(rows, row.spec->name), &row) << row.spec->name;
    if (!row.spec->alias.empty()) {
      EXPECT_EQ(find_subcommand_row(rows, row.spec->alias), nullptr);
    }
  }
  EXPECT_EQ(find_subcommand_row(rows, "nonesuch"), nullptr);
}

TEST(SubcommandTables, EachFamilyListsItsRowsAndEachNameFindsItsOwnRow) {
  expect_rows_of(kHostCommand, kHostRows);
  expect_rows_of(kSecretCommand, kSecretRows);
  expect_rows_of(kKeyCommand, kKeyRows);
  expect_rows_of(kOperationCommand, kOperationRows);
  expect_rows_of(kSessionCommand, kSessionRows);
  expect_rows_of(kJobCommand, kJobRows);
  expect_rows_of(kFileCommand, kFileRows);
  expect_rows_of(kForwardCommand, kForwardRows);
  expect_rows_of(kDaemonCommand, kDaemonRows);
  expect_rows_of(kConfigCommand, kConfigRows);
}

TEST(SubcommandTables, EveryRowHasItsArm) {
  for (const auto& row : kHostRows) EXPECT_TRUE(row.arm) << row.spec->name;
  for (const auto& row : kSecretRows) EXPECT_TRUE(row.arm) << row.spec->name;
  for (const auto& row : kKeyRows) EXPECT_TRUE(row.arm) << row.spec->name;
  for (const auto& row : kOperationRows) EXPECT_TRUE(row.arm.request && row.arm.print) << row.spec->name;
  for (const auto& row : kSessionRows) EXPECT_TRUE(row.arm.request && row.arm.run) << row.spec->name;
  for (const auto& row : kJobRows) EXPECT_TRUE(row.arm.request && row.arm.print) << row.spec->name;
  for (const auto& row : kFileRows) EXPECT_TRUE(row.arm.request && row.arm.print) << row.spec->name;
  for (const auto& row : kForwardRows) EXPECT_TRUE(row.arm) << row.spec->name;
  for (const auto& row : kDaemonRows) EXPECT_TRUE(row.arm) << row.spec->name;
  for (const auto& row : kConfigRows) EXPECT_TRUE(row.arm) << row.spec->name;
}

}  // namespace
}  // namespace pelk::cli
