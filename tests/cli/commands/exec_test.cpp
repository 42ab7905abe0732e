// From the exec and operation command lines to the requests they send, and the refusals that
// leave before anything is sent.
#include "cli/commands/exec.h"

#include <gtest/gtest.h>

#include "cli/commands/operation.h"
#include "core/protocol/request_json.h"
#include "parse_support.h"

namespace pelk::cli::test {
namespace {

// Fake inputs for planning an exec, which also record what was read. A test sets the fields, plans
// once, then looks at the records. The callbacks from get() hold a pointer to this object, so it
// must outlive them and must not be moved.
struct Sources {
  std::string file_text = "from file";
  std::string stdin_text = "piped\n";
  std::vector<std::string> files_read;
  bool stdin_read = false;
  std::optional<std::uint64_t> file_size;  // what the size source reports; none: unknown
  // Starts at the real limit. Tests of the limit lower it to 8, so that a few bytes are enough to
  // cross it.
  std::size_t max_input = kMaxExecInputBytes;

  // max_input is copied at this call, so it must be set before. The texts and the file size are
  // read through the pointer when a callback runs.
  ExecSources get() {
    return ExecSources{
        .read_file = [this](const std::filesystem::path& p, std::size_t max_bytes) -> Result<std::string> {
          // Noted before the failure below, so an attempt on a missing file counts as reading
          // input too.
          files_read.push_back(p.string());
          if (p == "missing.txt") return fail(ErrorCode::Io, "No such file or directory");
          // Hands back at most one byte more than allowed. That extra byte is how the caller
          // learns that the input is too large: with a limit of 8, nine bytes come back for a file
          // of nine or more.
          return file_text.substr(0, max_bytes + 1);
        },
        .read_stdin = [this](std::size_t max_bytes) -> Result<std::string> {
          stdin_read = true;
          return stdin_text.substr(0, max_bytes + 1);
        },
        .file_size = [this](const std::filesystem::path&) { return file_size; },
        .new_id = [] { return std::string("fresh"); },
        .max_input = max_input,
    };
  }
};

// Runs the real parser before planning, so the cases are written as a user types them. The word
// 'exec' is added here and left out of the cases.
Result<ExecPlan> plan(std::vector<std::string_view> args, Sources& sources) {
  args.insert(args.begin(), "exec");
  auto parsed = parse(args);
  // EXPECT records the failure and goes on, and the return below keeps the missing value from
  // being used. An ASSERT cannot stand here, because it returns nothing from a function that must
  // return a Result.
  EXPECT_TRUE(parsed) << joined(args) << ": " << (parsed ? "" : parsed.error().text);
  if (!parsed) return fail(ErrorCode::Internal, "parse");
  return plan_exec(std::get<ExecArgs>(parsed->command.value), sources.get());
}

TEST(ExecPlan, ArgumentsToTheRequest) {
  struct Case {
    std::vector<std::string_view> args;
    std::string request;
    std::optional<std::uint64_t> yield_ms;
  };
  // The parameters after 'command' when no option is given, in the order they are written. Rows
  // paste it in, so a new parameter with a default is added here and in the rows that spell out
  // their own.
  const std::string defaults = R"("timeout_ms":null,"sudo":false,"cwd":null,"env":[],"env_secrets":[],)"
                               R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null)";
  // '1m30s' becomes 90000 ms. The words after '--' are joined with single spaces, and a variable
  // splits at its first '=', so 'B=x=y' gives 'x=y'. Input is sent as base64: 'from file' is
  // 'ZnJvbSBmaWxl'. Either '--no-wait' or '--yield' turns exec into exec_start, which needs an id:
  // the given one, or 'fresh' from the fake. The yield time stays in the plan and is not part of
  // the request.
  const Case cases[] = {
      {{"web1", "--", "uptime"},
       R"({"method":"exec","params":{"host":"web1","command":"uptime",)" + defaults + "}}"},
      {{"@prod", "--", "df -h", "/", "|", "tail -1"},
       R"({"method":"exec","params":{"host":"@prod","command":"df -h / | tail -1",)" + defaults + "}}"},
      {{"web1", "--timeout", "1m30s", "--sudo", "--cwd", "/srv", "-e", "A=1", "--env", "B=x=y", "--env",
        "C=", "--env-secret", "TOKEN=api/token", "--stdin-file", "in.txt", "--max-output", "0", "--pty",
        "--encoding", "gbk", "--parallel", "4", "--", "cat"},
       R"({"method":"exec","params":{"host":"web1","command":"cat","timeout_ms":90000,"sudo":true,"cwd":"/srv",)"
       R"("env":[["A","1"],["B","x=y"],["C",""]],"env_secrets":[["TOKEN","api/token"]],)"
       R"("stdin_b64":"ZnJvbSBmaWxl","max_output":0,"pty":true,"encoding":"gbk","parallel":4}})"},
      {{"web1", "--stdin", "--", "cat"},
       R"({"method":"exec","params":{"host":"web1","command":"cat","timeout_ms":null,"sudo":false,"cwd":null,)"
       R"("env":[],"env_secrets":[],"stdin_b64":"cGlwZWQK","max_output":null,"pty":false,"encoding":null,)"
       R"("parallel":null}})"},
      {{"web1", "--no-wait", "--", "sleep 60"},
       R"({"method":"exec_start","params":{"id":"fresh","params":{"host":"web1","command":"sleep 60",)" + defaults +
           "}}}"},
      {{"web1", "--no-wait", "--id", "deploy-7", "--", "make"},
       R"({"method":"exec_start","params":{"id":"deploy-7","params":{"host":"web1","command":"make",)" + defaults +
           "}}}"},
      {{"web1", "--yield", "5s", "--id", "x", "--", "make"},
       R"({"method":"exec_start","params":{"id":"x","params":{"host":"web1","command":"make",)" + defaults + "}}}",
       5000},
      {{"web1", "--no-wait", "--yield", "1s", "--", "true"},
       R"({"method":"exec_start","params":{"id":"fresh","params":{"host":"web1","command":"true",)" + defaults +
           "}}}",
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sources sources;
    auto p = plan(c.args, sources);
    ASSERT_TRUE(p) << p.error().message;
    // Compares text, so the order of the keys counts as well as their values.
    EXPECT_EQ(request_to_json_text(exec_request(*p)), c.request);
    EXPECT_EQ(p->yield_ms, c.yield_ms);
  }
}

TEST(ExecPlan, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string_view> args;
    ErrorCode code;
    std::string message;
    bool reads_input;
  };
  // Rows with two mistakes fix the order of the checks. '--id' is judged before any input is read;
  // input is read before the timeout is parsed; '--env' comes before '--env-secret', and both come
  // before '--yield'. The missing file shows a translation too: the reader reports Io, and the
  // plan answers NotFound with the path in front.
  const Case cases[] = {
      {{"web1", "--id", "x", "--", "ls"}, ErrorCode::Usage, "--id requires --no-wait or --yield", false},
      {{"web1", "--id", "x", "--stdin", "--", "ls"}, ErrorCode::Usage, "--id requires --no-wait or --yield", false},
      {{"web1", "--stdin-file", "missing.txt", "--timeout", "soon", "--", "ls"}, ErrorCode::NotFound,
       "missing.txt: No such file or directory", true},
      {{"web1", "--stdin", "--timeout", "soon", "--", "ls"}, ErrorCode::Usage, "invalid duration 'soon': ", true},
      {{"web1", "--timeout", "8d", "--", "ls"}, ErrorCode::Usage, "duration '8d' is longer than 7 days", false},
      {{"web1", "--timeout", "1 9 0h", "--", "ls"}, ErrorCode::Usage,
       "invalid duration '1 9 0h': time unit needed, for example 1sec or 1ms", false},
      {{"web1", "--env", "A", "--env-secret", "=x", "--", "ls"}, ErrorCode::Usage, "--env must be KEY=VALUE: 'A'",
       false},
      {{"web1", "--env-secret", "A-B=x", "--", "ls"}, ErrorCode::Usage, "invalid variable name 'A-B'", false},
      {{"web1", "--yield", "later", "--env", "=1", "--", "ls"}, ErrorCode::Usage, "invalid variable name ''", false},
      {{"web1", "--yield", "later", "--", "ls"}, ErrorCode::Usage, "invalid duration 'later': ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Sources sources;
    auto p = plan(c.args, sources);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
    // Only the start is compared, since some messages go on with a detail from the duration
    // parser.
    EXPECT_TRUE(p.error().message.starts_with(c.message)) << p.error().message;
    EXPECT_FALSE(p.error().hint);
    // True when either input was touched, even if the read failed.
    EXPECT_EQ(sources.stdin_read || !sources.files_read.empty(), c.reads_input);
  }
}

// Input travels inside the request line: past the limit it is refused before anything is sent,
// with the roads for big data; at the limit it goes.
TEST(ExecPlan, InputAboveTheLimitIsRefusedWithTheRoadsForBigData) {
  for (std::string_view flag : {"--stdin-file", "--stdin"}) {
    // The two sizes on each side of the limit: 8 bytes pass and 9 are refused.
    for (std::size_t size : {8u, 9u}) {
      SCOPED_TRACE(std::string(flag) + " " + std::to_string(size));
      Sources sources;
      sources.max_input = 8;
      sources.file_text = std::string(size, 'f');
      sources.stdin_text = std::string(size, 's');
      std::vector<std::string_view> args{"web1", flag};
      // Only '--stdin-file' takes a value. After '--stdin' this word would be a stray argument.
      if (flag == "--stdin-file") args.push_back("big.bin");
      args.insert(args.end(), {"--", "cat"});
      auto p = plan(args, sources);
      if (size == 8) {
        ASSERT_TRUE(p) << p.error().message;
        // Base64 writes 4 characters for every 3 bytes begun, so 8 bytes take 3 groups, or 12
        // characters. The whole input was sent, not a shortened one.
        EXPECT_EQ(p->params.stdin_b64.value_or("").size(), 12u);
        continue;
      }
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, ErrorCode::Usage);
      EXPECT_EQ(p.error().message, "the input for the command is larger than 8 bytes, the most exec takes");
      EXPECT_NE(p.error().hint.value_or("").find("pelk cp FILE HOST:PATH"), std::string::npos);
    }
  }
}

TEST(ExecPlan, AFileKnownToBeTooLargeIsRefusedBeforeItIsRead) {
  // The first size is 2^40 bytes. The 1 is made 64 bits wide before the shift, because shifting a
  // 32-bit int by 40 is undefined.
  const std::pair<std::optional<std::uint64_t>, bool> cases[] = {
      {std::uint64_t{1} << 40, false},  // refused by its size: never read
      {8, true},                        // within the limit: read
      {std::nullopt, true},             // size unknown (a pipe): read, and the read decides
  };
  for (const auto& [size, read] : cases) {
    SCOPED_TRACE(size ? std::to_string(*size) : "unknown");
    Sources sources;
    sources.max_input = 8;
    sources.file_size = size;
    auto p = plan({"web1", "--stdin-file", "big.bin", "--", "cat"}, sources);
    // The rows that read the file ask only whether the reader was called. The outcome of the plan
    // is checked just for the refused one.
    EXPECT_EQ(!sources.files_read.empty(), read);
    if (!read) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, "the input for the command is larger than 8 bytes, the most exec takes");
    }
  }
}

TEST(OperationRequest, EachSubcommand) {
  // Shows the defaults filled in when an option is left out: a wait of 30000 ms, and a read of
  // stdout from offset 0 with a limit of 16000. 'op' and 'operation' lead to the same command, and
  // a list has no 'params' key.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"op", "status", "op1"}, R"({"method":"operation_status","params":{"id":"op1"}})"},
      {{"operation", "list"}, R"({"method":"operation_list"})"},
      {{"op", "wait", "op1"}, R"({"method":"operation_wait","params":{"id":"op1","timeout_ms":30000}})"},
      {{"op", "wait", "op1", "--timeout", "2m"}, R"({"method":"operation_wait","params":{"id":"op1","timeout_ms":120000}})"},
      {{"op", "cancel", "op1"}, R"({"method":"operation_cancel","params":{"id":"op1"}})"},
      {{"op", "read", "op1"},
       R"({"method":"operation_read","params":{"id":"op1","host":null,"stream":"stdout","offset":0,"limit":16000}})"},
      {{"op", "read", "op1", "--host", "db", "--stream", "stderr", "--offset", "100", "--limit", "5"},
       R"({"method":"operation_read","params":{"id":"op1","host":"db","stream":"stderr","offset":100,"limit":5}})"},
  };
  for (const auto& [args, json] : cases) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse(args);
    ASSERT_TRUE(parsed);
    auto request = operation_request(std::get<OperationCmd>(parsed->command.value));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request_to_json_text(*request), json);
  }

  // The parser takes any text as a timeout. The duration is read when the request is built, so the
  // refusal comes from operation_request.
  auto parsed = parse({"op", "wait", "op1", "--timeout", "soon"});
  ASSERT_TRUE(parsed);
  auto refused = operation_request(std::get<OperationCmd>(parsed->command.value));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Usage);
  EXPECT_TRUE(refused.error().message.starts_with("invalid duration 'soon'")) << refused.error().message;
}

}  // namespace
}  // namespace pelk::cli::test
