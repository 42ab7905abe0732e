// WinHTTP, synchronous: the update channel's few GETs run on a worker thread of their own.
#include "platform/system_http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

// unique_ptr skips the deleter for null, so a failed open needs no cleanup.
struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// WinHTTP's codes (12000 and up) have their texts in winhttp.dll, not in the system's table.
std::string http_error_text(DWORD code) {
  if (code >= 12000 && code < 13000) {
    std::string text;
    if (HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll")) text = win::system_message(code, winhttp);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    if (code == ERROR_WINHTTP_TIMEOUT && text.empty()) text = "the operation timed out";
    if (text.empty()) text = "WinHTTP error";
    return text + " (os error " + std::to_string(code) + ")";
  }
  return win::error_text(code);
}

SystemHttpOutcome failed(DWORD code) {
  SystemHttpOutcome out;
  out.error = http_error_text(code);
  return out;
}

using Clock = std::chrono::steady_clock;

// The tighter of a step's own limit and the whole request's, as WinHTTP's receive time-out for
// the next call (at least 1 ms: 0 would mean no limit), and which of the two it is.
struct StepLimit {
  DWORD ms = 0;  // 0: no limit
  SystemHttpLate which = SystemHttpLate::No;
};
// Starts from the step's own deadline and lets the whole request's replace it when that comes no
// later, so a tie counts as Whole. With own_by 5 s away and end_by 3 s away the result is about
// 3000 ms and Whole; with neither set it is 0 ms and No.
StepLimit step_limit(std::optional<Clock::time_point> own_by, SystemHttpLate own, std::optional<Clock::time_point> end_by) {
  std::optional<Clock::time_point> by;
  StepLimit limit;
  if (own_by) {
    by = own_by;
    limit.which = own;
  }
  if (end_by && (!by || *end_by <= *by)) {
    by = end_by;
    limit.which = SystemHttpLate::Whole;
  }
  if (!by) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*by - Clock::now()).count();
  // A deadline already past gives a negative count, and less than a millisecond left truncates to
  // 0; both become 1, so the next call times out almost at once instead of waiting without limit.
  limit.ms = static_cast<DWORD>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
  return limit;
}

// Sets one limit on sending, on the wait for the response and on each receive. These are
// durations, not deadlines, so the caller must work them out afresh as time passes.
void apply_limit(HINTERNET request, const StepLimit& limit) {
  DWORD ms = limit.ms;
  ::WinHttpSetOption(request, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

// A call that failed: its limit when WinHTTP says the time ran out, else the system's text.
SystemHttpOutcome failed_step(DWORD code, const StepLimit& limit) {
  // With no deadline in force a time-out can still come from the connect limit; it then goes out
  // as error text.
  if (code == ERROR_WINHTTP_TIMEOUT && limit.which != SystemHttpLate::No) {
    SystemHttpOutcome out;
    out.late = limit.which;
    return out;
  }
  return failed(code);
}

// Fetches the whole header block as text and splits it into name and value pairs in the order
// received; a repeated name keeps an entry for each line. A failed query gives an empty list, the
// same as a response without headers.
std::vector<std::pair<std::string, std::string>> read_headers(HINTERNET request) {
  std::vector<std::pair<std::string, std::string>> out;
  // The first call passes no buffer: it is expected to fail and leave the needed size, in bytes,
  // in `size`.
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return out;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return out;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = win::narrow(raw);
  std::string_view rest(text);
  bool status_line = true;
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    auto line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    auto colon = line.find(':');
    // The blank line that ends the block has no colon and is dropped here.
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Only ASCII letters change, whatever the locale, so names can be compared in lower case.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::move(name), std::string(value));
  }
  return out;
}

}  // namespace

bool system_http_available() { return true; }

// Sends the request, reads the head, then hands the content to `body` piece by piece on the
// calling thread. The handles are declared session, connection, request, so each return closes
// them in the reverse order, children before parents.
SystemHttpOutcome system_http_get(const SystemHttpGet& req, const SystemHttpBody& body) {
  std::wstring url = win::wide(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks for pointers into `url` instead of copies, so `url` must outlive `parts`;
  // the pieces are not NUL-terminated and are copied out by length.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failed(::GetLastError());
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Internet session(::WinHttpOpen(win::wide(req.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed(::GetLastError());
  // Send and receive limits are set per call below, from the request's own limits.
  ::WinHttpSetTimeouts(session.get(), 0, static_cast<int>(req.connect_timeout.count()), 0, 0);
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed(::GetLastError());
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed(::GetLastError());
  // The caller judges each redirect against the channel's origin.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  std::wstring extra;
  for (const auto& [name, value] : req.headers) extra += win::wide(name) + L": " + win::wide(value) + L"\r\n";
  const StepLimit head_limit = step_limit(req.head_by, SystemHttpLate::Head, req.end_by);
  apply_limit(request.get(), head_limit);
  // The header length of -1 has WinHTTP count up to the NUL. The response is awaited only once the
  // send has succeeded.
  if (!::WinHttpSendRequest(request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    return failed_step(::GetLastError(), head_limit);
  }
  SystemHttpHead head;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(::GetLastError());
  }
  head.status = static_cast<long>(status);
  head.headers = read_headers(request.get());
  // A redirect goes back with its head alone and `body` is not called; 304 is not treated as one
  // and carries on below.
  if (head.status >= 300 && head.status < 400 && head.status != 304) {
    SystemHttpOutcome out;
    out.head = std::move(head);
    return out;
  }

  if (req.head_only) {
    SystemHttpOutcome out;
    out.head = std::move(head);
    out.stopped = true;
    return out;
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // Each read gets a new chunk deadline while end_by stays put: with chunk_within at 10 s and 4
    // s left of the whole, the limit is about 4000 ms and Whole.
    std::optional<Clock::time_point> chunk_by;
    if (req.chunk_within.count() > 0) chunk_by = Clock::now() + req.chunk_within;
    const StepLimit chunk_limit = step_limit(chunk_by, SystemHttpLate::Chunk, req.end_by);
    apply_limit(request.get(), chunk_limit);
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      return failed_step(::GetLastError(), chunk_limit);
    }
    if (got == 0) break;
    // The view points into `buf`, which the next read overwrites, so `body` must copy what it
    // keeps.
    if (!body(head, std::string_view(buf.data(), got))) {
      SystemHttpOutcome out;
      out.head = std::move(head);
      out.stopped = true;
      return out;
    }
  }
  SystemHttpOutcome out;
  out.head = std::move(head);
  return out;
}

}  // namespace pelk
