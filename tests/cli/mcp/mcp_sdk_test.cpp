// `pelk mcp` driven by the official MCP TypeScript SDK's client over stdio, as agents run it. The
// SDK is installed by npm into the dependency cache (never into the tree) the first time; without
// node, npm or a reachable registry the test is skipped, never failed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/process.h"

namespace pelk::test {
namespace {

constexpr std::string_view kSdkPackage = "@modelcontextprotocol/sdk@1";

std::filesystem::path sdk_folder() {
  if (const char* deps = std::getenv("PELK_DEPS_DIR"); deps && *deps) return std::filesystem::path(deps) / "node-mcp-sdk";
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return std::filesystem::path(cache) / "pelk-deps" / "node-mcp-sdk";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache" / "pelk-deps" / "node-mcp-sdk";
}

bool on_path(const std::string& program) { return run_process({"sh", "-c", "command -v " + program}).exit_code == 0; }

constexpr std::string_view kInstalledMark = ".installed";

// Empty when the SDK is ready in `folder`, else why it is not. npm fills a folder of its own first
// and the folder is marked, then renamed into place: an install cut off half way (a killed run, two
// runs at once) never passes for a whole one, and a folder left unmarked is installed anew.
std::string install_sdk(const std::filesystem::path& folder) {
  if (std::filesystem::exists(folder / kInstalledMark)) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return "cannot create " + folder.parent_path().string() + ": " + ec.message();
  const std::string tag = std::to_string(::getpid());
  const auto fresh = folder.parent_path() / (folder.filename().string() + ".new-" + tag);
  std::filesystem::remove_all(fresh, ec);
  std::filesystem::create_directories(fresh, ec);
  if (ec) return "cannot create " + fresh.string() + ": " + ec.message();
  ProcessOptions options;
  options.cwd = fresh.string();
  auto r = run_process({"npm", "install", "--no-audit", "--no-fund", "--no-save", "--prefix", fresh.string(),
                        std::string(kSdkPackage)},
                       options);
  if (r.exit_code != 0) {
    std::filesystem::remove_all(fresh, ec);
    return "npm could not install the MCP SDK (registry unreachable?): " + r.err.substr(0, 400);
  }
  std::ofstream(fresh / kInstalledMark) << kSdkPackage << "\n";
  if (!std::filesystem::exists(folder / kInstalledMark)) {
    // A folder without the mark is a broken install: moved aside, then replaced.
    const auto broken = folder.parent_path() / (folder.filename().string() + ".broken-" + tag);
    std::filesystem::rename(folder, broken, ec);
    std::filesystem::remove_all(broken, ec);
    std::filesystem::rename(fresh, folder, ec);
  }
  // Another run may have put its own whole install in place first: that one serves.
  std::filesystem::remove_all(fresh, ec);
  if (!std::filesystem::exists(folder / kInstalledMark)) return "the MCP SDK could not be put in " + folder.string();
  return {};
}

// Prints one JSON line: what the server said to each step, and every protocol error the client saw.
constexpr std::string_view kScript = R"JS(
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const out = {};
const errors = [];
const transport = new StdioClientTransport({
  command: process.env.PELK_BIN,
  args: ["--home", process.env.PELK_TEST_HOME, "mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "pelk-test", version: "1.0.0" });
client.onerror = (e) => errors.push(String((e && e.message) || e));
await client.connect(transport);
out.server = client.getServerVersion();
const tools = await client.listTools();
out.sessionProperties = tools.tools.find((t) => t.name === "pelk_session").inputSchema.properties;

// A response to a request the server never sent, and blank lines: nothing may come back for them
// (an answer would reach the client as a response to an unknown id, or as a message it cannot read).
await transport.send({ jsonrpc: "2.0", id: 9, result: {} });
transport._process.stdin.write("\n \r\n");
await client.ping();

const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  return { isError: r.isError ?? false, content: r.structuredContent };
};
out.open = await call("pelk_session", { action: "open", host: "web", name: "sdk" });
const sid = out.open.content?.id;
out.run = await call("pelk_session", { action: "run", id: sid, command: "echo from-$((6*7))" });
out.close = await call("pelk_session", { action: "close", id: sid });
out.exec = await call("pelk_exec", { id: "sdk-sleep", host: "web", command: "sleep 3004" });
out.cancel = await call("pelk_operation", { action: "cancel", id: "sdk-sleep" });
out.wait = await call("pelk_operation", { action: "wait", id: "sdk-sleep", timeout_ms: 60000 });
out.errors = errors;
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
)JS";

TEST(McpSdkClient, OfficialClientOverStdio) {
  if (!on_path("node") || !on_path("npm")) GTEST_SKIP() << "node and npm are not installed (scripts/setup installs them)";
  const auto folder = sdk_folder();
  if (auto why = install_sdk(folder); !why.empty()) GTEST_SKIP() << why;

  RemotePelk p;
  // Bare imports resolve from the script's own folder, so the script sits beside node_modules.
  const auto script = folder / ("pelk-check-" + std::to_string(::getpid()) + ".mjs");
  std::ofstream(script) << kScript;
  ProcessOptions options;
  options.env = p.environment();
  options.env["PELK_BIN"] = pelk_binary();
  options.env["PELK_TEST_HOME"] = p.path().string();
  options.env["PELK_SECRET_BACKEND"] = "file";
  options.unset_env = {"PELK_JSON", "PELK_NO_DAEMON", "PELK_HOME", "PELK_AGENT", "PELK_MASTER_KEY", "PELK_SSH_CONFIG"};
  auto r = run_process({"node", script.string()}, options);
  std::filesystem::remove(script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  Json out = Json::parse(r.out, nullptr, false);  // not const: a missing member reads as null, never aborts
  ASSERT_TRUE(out.is_object()) << r.out;

  EXPECT_EQ(out["server"]["name"], "pelk");
  EXPECT_EQ(out["errors"], Json::array()) << out["errors"].dump();
  // The client sees the catalogue as written: a session's name and id are plain text properties.
  for (const char* property : {"name", "id"}) {
    EXPECT_EQ(out["sessionProperties"][property], Json({{"type", "string"}})) << out["sessionProperties"].dump();
  }
  // The session is addressed by the id its open answered with.
  for (const char* step : {"open", "run", "close"}) EXPECT_EQ(out[step]["isError"], false) << step << out[step].dump();
  EXPECT_NE(out["run"].dump().find("from-42"), std::string::npos) << out["run"].dump();
  // Cancelled right after it started: whether it was sent or not, the outcome is known.
  const Json& waited = out["wait"]["content"];
  EXPECT_NE(waited.value("state", ""), "unknown") << waited.dump();
  EXPECT_EQ(waited.dump().find("could not be verified"), std::string::npos) << waited.dump();
}

}  // namespace
}  // namespace pelk::test
