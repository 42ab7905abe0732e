// WinHTTP, synchronous: the update channel's few GETs run on a worker thread of their own.
#include "platform/system_http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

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

SystemHttpOutcome failed(DWORD code) { return SystemHttpOutcome{std::nullopt, false, http_error_text(code)}; }

std::vector<std::pair<std::string, std::string>> read_headers(HINTERNET request) {
  std::vector<std::pair<std::string, std::string>> out;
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
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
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

SystemHttpOutcome system_http_get(const SystemHttpGet& req, const SystemHttpBody& body) {
  const auto start = std::chrono::steady_clock::now();
  std::wstring url = win::wide(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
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
  const int stall_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(req.stall).count());
  ::WinHttpSetTimeouts(session.get(), 0, static_cast<int>(req.connect_timeout.count()), stall_ms, stall_ms);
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
  if (!::WinHttpSendRequest(request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    return failed(::GetLastError());
  }
  SystemHttpHead head;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(::GetLastError());
  }
  head.status = static_cast<long>(status);
  head.headers = read_headers(request.get());
  if (head.status >= 300 && head.status < 400 && head.status != 304) return SystemHttpOutcome{std::move(head), false, {}};

  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (req.total.count() > 0 && std::chrono::steady_clock::now() - start > req.total) {
      return SystemHttpOutcome{std::nullopt, false,
                               "Operation timed out after " + std::to_string(req.total.count()) + " milliseconds"};
    }
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) return failed(::GetLastError());
    if (got == 0) break;
    if (!body(head, std::string_view(buf.data(), got))) return SystemHttpOutcome{std::move(head), true, {}};
  }
  return SystemHttpOutcome{std::move(head), false, {}};
}

}  // namespace pelk
