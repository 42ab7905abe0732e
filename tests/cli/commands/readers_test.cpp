// The record readers on matches that a consistent definition never produces: their errors are the
// safety net between a definition and its reader.
#include <gtest/gtest.h>

#include "cli/commands/cli.h"

namespace pelk::cli {
namespace {

// Hands hand-built Matches straight to the readers, without the parser, to reach errors that a
// parsed command line would not give. with_sub and with_values build the match tree, a reader
// looks its values up by the ids of these specs, and message_of checks the error code and returns
// the text. Reading takes values out of the Matches, so the cases build their own.
constexpr ArgSpec kAlias{.id = "alias"};
constexpr ArgSpec kHost{.id = "host"};
constexpr ArgSpec kForce{.id = "force", .kind = ValueKind::Flag};
constexpr ArgSpec kDir{.id = "dir", .kind = ValueKind::Path};

// With no second argument the subcommand is named but holds no values, which is how a missing
// argument is staged.
Matches with_sub(std::string name, Matches sub = {}) {
  Matches m;
  m.subcommand = std::make_unique<Matches::Subcommand>();
  m.subcommand->name = std::move(name);
  m.subcommand->matches = std::move(sub);
  return m;
}

// Entries store a pointer to the spec, not a copy, so a spec must outlive the Matches; the
// constants above do.
Matches with_values(std::initializer_list<std::pair<const ArgSpec*, std::string>> values) {
  Matches m;
  for (const auto& [spec, value] : values) m.args.push_back({spec, ValueSource::CommandLine, {value}});
  return m;
}

// Returns a copy, since the error it is given belongs to a temporary result that ends with the
// calling expression.
std::string message_of(const Error& e) {
  EXPECT_EQ(e.code, ErrorCode::Usage);
  return e.message;
}

TEST(CliReaders, MissingAndUnknownSubcommands) {
  Matches none;
  EXPECT_EQ(message_of(host_from_matches(none).error()), "a subcommand is required but one was not provided");
  Matches none2;
  EXPECT_EQ(message_of(daemon_from_matches(none2).error()), "a subcommand is required but one was not provided");
  Matches none3;
  EXPECT_EQ(message_of(session_cmd_from_arg_matches(none3).error()), "a subcommand is required but one was not provided");
  Matches none4;
  EXPECT_EQ(message_of(config_cmd_from_matches(none4).error()), "a subcommand is required but one was not provided");
  Matches bogus = with_sub("bogus");
  EXPECT_EQ(message_of(forward_from_matches(bogus).error()), "the subcommand 'bogus' wasn't recognized");
  Matches top = with_sub("nope");
  EXPECT_EQ(message_of(commands_from_arg_matches(top).error()), "the subcommand 'nope' wasn't recognized");
  // The canonical name only: an alias never reaches a reader.
  Matches ls = with_sub("ls");
  EXPECT_EQ(message_of(host_from_matches(ls).error()), "the subcommand 'ls' wasn't recognized");
}

TEST(CliReaders, MissingValuesNameTheirId) {
  Matches show = with_sub("show");
  EXPECT_EQ(message_of(host_from_matches(show).error()), "the following required argument was not provided: alias");
  Matches stop = with_sub("stop");
  // A flag without an entry is an error, not false: the reader expects the match to hold a value
  // for it, as the "true" given for force further down.
  EXPECT_EQ(message_of(daemon_from_matches(stop).error()), "the following required argument was not provided: force");
  Matches logs = with_sub("logs");
  EXPECT_EQ(message_of(daemon_from_matches(logs).error()), "the following required argument was not provided: tail");
  Matches import = with_sub("import");
  EXPECT_EQ(message_of(config_cmd_from_matches(import).error()), "the following required argument was not provided: dir");
  // With dir present the reader gets as far as dry_run. The message gives the id with its
  // underscore, not the option's spelling.
  Matches import_dir = with_sub("import", with_values({{&kDir, "/old"}}));
  EXPECT_EQ(message_of(config_cmd_from_matches(import_dir).error()),
            "the following required argument was not provided: dry_run");
  Matches no_flags;
  EXPECT_EQ(message_of(copy_opts_from_matches(no_flags).error()), "the following required argument was not provided: sudo");
  // An entry under another id does not help: values are found by id, not by position.
  Matches run = with_sub("run", with_values({{&kAlias, "unused"}}));
  EXPECT_EQ(message_of(session_cmd_from_arg_matches(run).error()), "the following required argument was not provided: id");
  Matches add = with_sub("add");
  EXPECT_EQ(message_of(forward_from_matches(add).error()), "the following required argument was not provided: host");
}

TEST(CliReaders, ValuesAreMovedIntoTheRecord) {
  Matches stop = with_sub("stop", with_values({{&kForce, "true"}}));
  auto d = daemon_from_matches(stop);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(*d == DaemonCmd{DaemonCmd::Stop{true}});
  // A second read of the same Matches would therefore find no subcommand.
  EXPECT_FALSE(stop.subcommand) << "the reader takes the subcommand out";

  // Without the parser's rule, a bare `forward add` reads as a forward with no specification.
  Matches add = with_sub("add", with_values({{&kHost, "h"}}));
  auto f = forward_from_matches(add);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE((*f == ForwardCmd{ForwardCmd::Add{"h", std::nullopt, std::nullopt, std::nullopt}}));

  Matches alias = with_values({{&kAlias, "web"}});
  EXPECT_EQ(alias.take_text("alias"), "web");
  EXPECT_FALSE(alias.take_text("alias").has_value()) << "a value is read once";
}

TEST(CliReaders, ConfigWithoutImportCarriesNoSubcommand) {
  Matches plain;
  EXPECT_TRUE(config_from_matches(plain) == Config{});
  // A subcommand other than import is passed over here without an error, unlike in the readers
  // above that reject unknown names.
  Matches other = with_sub("help");
  EXPECT_TRUE(config_from_matches(other) == Config{});
}

}  // namespace
}  // namespace pelk::cli
