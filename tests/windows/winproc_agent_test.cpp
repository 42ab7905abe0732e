#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/agent_socket.h"
#include "platform/windows/pageant.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using win::UniqueHandle;

// Writes the highest byte first, as the agent protocol has it: 258 becomes 00 00 01 02.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The length goes in front and no terminator follows: "ab" becomes 00 00 00 02 61 62.
void put_string(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
// The length counts the body only, not its own four bytes.
Bytes framed(const Bytes& body) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const Bytes kListRequest = framed({11});  // SSH2_AGENTC_REQUEST_IDENTITIES

// SSH2_AGENT_IDENTITIES_ANSWER with one key, framed.
Bytes identities_answer(std::string_view comment) {
  Bytes body{12};
  put_u32(body, 1);
  // The key blob is itself made of two strings, 4 + 11 and 4 + 32 bytes, so 51 in total. It is
  // then added to the body as one string with a length of its own.
  Bytes blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, std::string(32, '\x07'));
  put_string(body, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  put_string(body, comment);
  return framed(body);
}

// One framed message through the platform calls, as the agent client sends and reads it.
Result<Bytes> round_trip(AgentHandle agent, const Bytes& request) {
  if (auto sent = agent_write_all(agent, request, std::chrono::seconds(60)); !sent) return fail(sent.error());
  Bytes head(4);
  // The last argument takes the place of a stop handle; without one, the read ends with data, a
  // closed connection or the time-out.
  if (auto r = agent_read_exact(agent, head.data(), 4, std::chrono::seconds(60), kNoAgentHandle); !r) {
    return fail(r.error());
  }
  // Each byte is widened before the shift, since head[0] as a plain int could overflow at 24 bits.
  // A header of 00 00 00 48 gives 72.
  const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                             (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  Bytes body(size);
  if (auto r = agent_read_exact(agent, body.data(), size, std::chrono::seconds(60), kNoAgentHandle); !r) {
    return fail(r.error());
  }
  // The header goes back in front of the body so that the result compares equal to a framed
  // answer.
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

// The process id separates test runs going on at the same time, the counter separates calls within
// one run.
std::string unique_pipe_name(std::string_view what) {
  static std::atomic<int> counter{0};
  return fmt::format(R"(\\.\pipe\pelk-winproc-{}-{}-{})", what, ::GetCurrentProcessId(), counter++);
}

// An agent on a named pipe: answers every identity list with one key, for one client; with
// `hang_up`, closes the connection after the first request instead.
class FakePipeAgent {
 public:
  explicit FakePipeAgent(bool hang_up = false) : name_(unique_pipe_name("agent")) {
    // The pipe is created here and not on the thread, so it exists once the constructor returns
    // and a client can connect at once. It allows a single instance and carries plain bytes, so
    // only the length prefix marks where a message ends.
    pipe_.reset(::CreateNamedPipeW(win::wide(name_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr));
    server_ = std::thread([this, hang_up] {
      // A client may connect between the pipe's creation and this call. The call then returns
      // false with ERROR_PIPE_CONNECTED, although the connection is good.
      if (!::ConnectNamedPipe(pipe_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      for (;;) {
        std::uint8_t request[5];
        DWORD n = 0;
        // Reads one list request of five bytes. When the client closes its end the read fails,
        // which is the normal way out of the loop.
        if (!::ReadFile(pipe_.get(), request, sizeof request, &n, nullptr) || n != sizeof request) break;
        // Counted before the answer is written, so a client that holds its answer also sees the
        // request in the count.
        ++requests;
        if (hang_up) break;
        const Bytes answer = identities_answer("pipe key");
        if (!::WriteFile(pipe_.get(), answer.data(), static_cast<DWORD>(answer.size()), &n, nullptr)) break;
      }
      ::FlushFileBuffers(pipe_.get());
      ::DisconnectNamedPipe(pipe_.get());
    });
  }
  // If a client has already connected, the open below may fail, which does no harm because the
  // thread is past its wait. The join still lasts until that client has closed its handle.
  ~FakePipeAgent() {
    // A client that never came: connect one so the server thread's wait ends.
    UniqueHandle unblock(::CreateFileW(win::wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    // Closed before the join: the server thread would otherwise sit in ReadFile on this connection
    // and the join would never return.
    unblock.reset();
    server_.join();
  }
  const std::string& name() const { return name_; }
  std::atomic<int> requests{0};

 private:
  std::string name_;
  UniqueHandle pipe_;
  std::thread server_;
};

// Closes the handle on every way out of a test, including the early return of a failed ASSERT.
// Declare it after the agent, so that it is destroyed first.
struct AgentGuard {
  AgentHandle h;
  ~AgentGuard() { close_agent_handle(h); }
};

TEST(WinAgentPipe, ListsTheIdentitiesOfAnAgentOnANamedPipe) {
  FakePipeAgent agent;
  auto connected = connect_agent(agent.name());
  ASSERT_TRUE(connected) << connected.error().message;
  AgentGuard guard{*connected};
  // Two rounds on one connection show that the first answer was read to its exact end; a leftover
  // byte would spoil the second header.
  for (int i = 0; i < 2; ++i) {
    auto answer = round_trip(*connected, kListRequest);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, identities_answer("pipe key"));
  }
  EXPECT_EQ(agent.requests, 2);
}

TEST(WinAgentPipe, AnAgentThatHangsUpEndsTheRead) {
  FakePipeAgent agent(/*hang_up=*/true);
  auto connected = connect_agent(agent.name());
  ASSERT_TRUE(connected) << connected.error().message;
  AgentGuard guard{*connected};
  auto answer = round_trip(*connected, kListRequest);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::Io);
  EXPECT_EQ(answer.error().message, "the connection closed");
  // The request did arrive, so the error comes from the missing answer and not from a failed send.
  EXPECT_EQ(agent.requests, 1);
}

// Nothing creates this pipe, and the error has to name it. The default path behaves differently:
// connecting to it can succeed without its pipe, by way of Pageant's window.
TEST(WinAgentPipe, AMissingPipeOtherThanTheOpenSshAgentsIsAnError) {
  const auto name = unique_pipe_name("absent");
  auto connected = connect_agent(name);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, ErrorCode::Io);
  EXPECT_TRUE(connected.error().message.starts_with(name + ": ")) << connected.error().message;
}

TEST(WinAgentPipe, TheDefaultIsTheOpenSshAgentsPipe) {
  EXPECT_EQ(default_agent_path(), std::optional<std::string>(R"(\\.\pipe\openssh-ssh-agent)"));
}

TEST(WinPageant, ThePipeNameIsPerUserAndStable) {
  const auto name = win::pageant_pipe_name();
  ASSERT_TRUE(name.starts_with(R"(\\.\pipe\pageant.)")) << name;
  // Searched from the end, because a user name may contain dots itself.
  const auto dot = name.rfind('.');
  const auto digest = name.substr(dot + 1);
  EXPECT_EQ(digest.size(), 64u) << name;
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  // The prefix is 17 characters long. With an empty user name the next dot would sit at index 17,
  // so a greater index proves there is at least one character between them.
  EXPECT_GT(dot, std::string_view(R"(\\.\pipe\pageant.)").size()) << "no user name: " << name;
  EXPECT_EQ(win::pageant_pipe_name(), name);
}

// Neither the OpenSSH agent nor Pageant runs here: the connection opens (to Pageant's window
// interface) and its first request fails.
TEST(WinPageant, WithoutAnyAgentTheFirstRequestFails) {
  // A precondition: with a Pageant window open the request below could be answered, so the test
  // stops here.
  ASSERT_EQ(::FindWindowW(win::kPageantWindowClass, win::kPageantWindowClass), nullptr);
  auto connected = connect_agent(*default_agent_path());
  ASSERT_TRUE(connected) << connected.error().message;
  AgentGuard guard{*connected};
  auto answer = round_trip(*connected, kListRequest);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::Io);
  EXPECT_EQ(answer.error().message, "Pageant is not running");
}

// Plays Pageant's window: a window of its class and title on a thread of its own, answering
// each WM_COPYDATA request in the shared block it names.
class FakePageantWindow {
 public:
  FakePageantWindow() {
    // Started in the body and not in the initializer list, because thread_ is declared before the
    // mutex, the condition variable and the flag that run() uses.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Waits until run() has either made the window or recorded why not. After that, window_ and
    // failure can be read without the lock. The predicate also covers a notification sent before
    // the wait begins.
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~FakePageantWindow() {
    // Posted and not destroyed directly, since only the thread that made a window may destroy it.
    // WM_CLOSE leads to WM_DESTROY and then to the quit message, which ends the loop in run() and
    // lets the join return.
    if (window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  // Why the window could not be made; empty when it was.
  std::string failure;
  std::atomic<int> requests{0};
  std::atomic<bool> wrong_id{false};

 private:
  static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    // Null until run() has stored the pointer, so messages sent while the window is being created
    // fall through to the default handling.
    auto* self = reinterpret_cast<FakePageantWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (msg == WM_COPYDATA && self) return self->answer(reinterpret_cast<COPYDATASTRUCT*>(lp));
    if (msg == WM_CLOSE) {
      ::DestroyWindow(w);
      return 0;
    }
    if (msg == WM_DESTROY) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  // Runs on the window's thread while the sender waits in its SendMessage call, so the shared
  // block is not used by both sides at once. Returning 0 tells the sender that there is no answer.
  LRESULT answer(const COPYDATASTRUCT* copy) {
    if (copy->dwData != win::kPageantCopyDataId) {
      wrong_id = true;
      return 0;
    }
    // The size sent includes the terminating zero, which is left out of the string.
    const std::string name(static_cast<const char*>(copy->lpData), copy->cbData - 1);
    UniqueHandle mapping(::OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()));
    if (!mapping) return 0;
    auto* block = static_cast<std::uint8_t*>(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!block) return 0;
    // Compares the whole frame, length included, so any other request is left unanswered.
    const bool is_list = std::memcmp(block, kListRequest.data(), kListRequest.size()) == 0;
    if (is_list) {
      const Bytes a = identities_answer("window key");
      // The answer overwrites the request at the start of the same block, where the client then
      // reads it.
      std::memcpy(block, a.data(), a.size());
      ++requests;
    }
    ::UnmapViewOfFile(block);
    return is_list ? 1 : 0;
  }

  // Creating the window and pumping its messages must happen on one thread, because Windows
  // delivers a window's messages to the thread that created it.
  void run() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = win::kPageantWindowClass;
    ::RegisterClassW(&cls);
    // Class and title are the same text, matching a FindWindowW call that asks for both. Without a
    // visible style the window never shows.
    window_ = ::CreateWindowW(win::kPageantWindowClass, win::kPageantWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr,
                              cls.hInstance, nullptr);
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    } else {
      failure = win::last_error_text();
    }
    {
      // Set under the lock, so the constructor cannot miss the change between testing the flag and
      // going to sleep. This runs after a failure too, or the constructor would wait forever.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    MSG msg;
    while (window_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    ::UnregisterClassW(win::kPageantWindowClass, cls.hInstance);
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

TEST(WinPageant, TheWindowInterfaceCarriesRequests) {
  FakePageantWindow pageant;
  // Wine without a display makes no windows (and says nothing about why).
  if (!pageant.failure.empty()) GTEST_SKIP() << "cannot make a window here: " << pageant.failure;
  // Uses the same default path as the test without any agent; here the window is what makes the
  // requests succeed.
  auto connected = connect_agent(*default_agent_path());
  ASSERT_TRUE(connected) << connected.error().message;
  AgentGuard guard{*connected};
  for (int i = 0; i < 2; ++i) {
    auto answer = round_trip(*connected, kListRequest);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, identities_answer("window key"));
  }
  EXPECT_EQ(pageant.requests, 2);
  EXPECT_FALSE(pageant.wrong_id);
}

// libssh reaches the stand-in agent through a Unix-domain socket, which Windows 10 has and Wine
// 8.0 does not: this one runs on a real Windows machine only.
TEST(WinAgentListener, ServesAConnectionOfThisUser) {
  auto listener = AgentListener::open();
  ASSERT_TRUE(listener) << listener.error().message;
  std::thread client_side;
  // Written by the client thread and read here only after the join, so it needs no lock.
  Result<Bytes> answer = fail(ErrorCode::Io, "not run");
  // The client needs a thread of its own because this one is about to wait in accept_own_user.
  client_side = std::thread([&] {
    auto connected = connect_agent(listener->path());
    if (!connected) {
      answer = fail(connected.error());
      return;
    }
    AgentGuard guard{*connected};
    answer = round_trip(*connected, kListRequest);
  });
  auto served = listener->accept_own_user();
  ASSERT_TRUE(served);
  AgentGuard guard{*served};
  std::uint8_t request[5];
  // Passing the stop handle lets a stop of the listener end this read as well as the time-out.
  ASSERT_TRUE(agent_read_exact(*served, request, 5, std::chrono::seconds(60), listener->stop_handle()));
  ASSERT_TRUE(agent_write_all(*served, identities_answer("listener key"), std::chrono::seconds(60)));
  client_side.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, identities_answer("listener key"));
  listener->stop();
  // After stop, accepting gives no connection instead of waiting for another client.
  EXPECT_FALSE(listener->accept_own_user());
}

}  // namespace
}  // namespace pelk
