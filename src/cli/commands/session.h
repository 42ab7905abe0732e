// `pelk session`: the client side of the eleven session subcommands. Nine build one request for the
// daemon (starting it when needed) and print its Observation, screen or closing line; `list` and
// `log` ask only a daemon that already runs and otherwise read the data folder.
#pragma once

#include <asio/awaitable.hpp>

#include "cli/command_context.h"
#include "cli/commands/session_args.h"
#include "cli/commands/subcommand_table.h"
#include "core/error.h"
#include "core/protocol/request.h"
#include "engine/daemon/client.h"

namespace pelk::cli {

// "REGEX=>TEXT" values as responders (Enter after each reply); USAGE on the first bad one.
Result<std::vector<ResponderRule>> parse_respond_rules(const std::vector<std::string>& values);
// USAGE "invalid regex: {}" for a bad --until (or --gone without --until), or a bad --stable.
Result<WaitSpec> build_wait_spec(const WaitArgs& args, bool run_end);
// A session arm: the subcommand's request for the calling agent, worked out before the run time
// starts (a bad argument sends nothing), and what sends it and prints the answer. `list` and `log`
// ask only a daemon that already runs and otherwise read the data folder, so their run leaves the
// request (`session_list`) aside.
struct SessionArm {
  Result<Request> (*request)(const SessionCmd& cmd, const std::optional<std::string>& agent);
  asio::awaitable<Result<int>> (*run)(const SessionCmd& cmd, Request request, ClientContext& client, bool json);
};

// The session subcommands, one row each in help order (cli/commands/session_args.cpp).
extern const SubcommandTable<SessionCmd, SessionArm> kSessionRows;

Result<Request> session_open_request(const SessionCmd::Open& open, const std::optional<std::string>& agent);
Result<Request> session_run_request(const SessionCmd::Run& run, const std::optional<std::string>& agent);
Result<Request> session_send_request(const SessionCmd::Send& send, const std::optional<std::string>& agent);
Result<Request> session_read_request(const SessionCmd::Read& read, const std::optional<std::string>& agent);
Result<Request> session_wait_request(const SessionCmd::Wait& wait, const std::optional<std::string>& agent);
Result<Request> session_expect_request(const SessionCmd::Expect& expect, const std::optional<std::string>& agent);
Result<Request> session_screen_request(const SessionCmd::Screen& screen, const std::optional<std::string>& agent);
Result<Request> session_resize_request(const SessionCmd::Resize& resize, const std::optional<std::string>& agent);
Result<Request> session_list_request(const SessionCmd::List& list, const std::optional<std::string>& agent);
Result<Request> session_close_request(const SessionCmd::Close& close, const std::optional<std::string>& agent);
Result<Request> session_log_request(const SessionCmd::Log& log, const std::optional<std::string>& agent);

// Each prints the Observation (with its exit code), the screen or the closing line.
asio::awaitable<Result<int>> run_session_open(const SessionCmd::Open& open, Request request, ClientContext& client,
                                              bool json);
asio::awaitable<Result<int>> run_session_run(const SessionCmd::Run& run, Request request, ClientContext& client,
                                             bool json);
asio::awaitable<Result<int>> run_session_send(const SessionCmd::Send& send, Request request, ClientContext& client,
                                              bool json);
asio::awaitable<Result<int>> run_session_read(const SessionCmd::Read& read, Request request, ClientContext& client,
                                              bool json);
asio::awaitable<Result<int>> run_session_wait(const SessionCmd::Wait& wait, Request request, ClientContext& client,
                                              bool json);
asio::awaitable<Result<int>> run_session_expect(const SessionCmd::Expect& expect, Request request,
                                                ClientContext& client, bool json);
asio::awaitable<Result<int>> run_session_screen(const SessionCmd::Screen& screen, Request request,
                                                ClientContext& client, bool json);
asio::awaitable<Result<int>> run_session_resize(const SessionCmd::Resize& resize, Request request,
                                                ClientContext& client, bool json);
asio::awaitable<Result<int>> run_session_list(const SessionCmd::List& list, Request request, ClientContext& client,
                                              bool json);
asio::awaitable<Result<int>> run_session_close(const SessionCmd::Close& close, Request request, ClientContext& client,
                                               bool json);
asio::awaitable<Result<int>> run_session_log(const SessionCmd::Log& log, Request request, ClientContext& client,
                                             bool json);

// The request of the command's row; a bad argument sends nothing.
Result<Request> session_request(const SessionArgs& args);

// The runner's row.
Result<int> run_session_arm(SessionArgs& args, CommandContext& ctx);

}  // namespace pelk::cli
