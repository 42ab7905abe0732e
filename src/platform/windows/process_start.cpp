/*
 * Builds what CreateProcessW needs and starts the process: a quoted command line, an environment
 * block with the caller's changes, and a limited set of inherited handles. Callers usually join
 * words with command_line first and put the result in a ProcessStart. start_process then adds the
 * environment and the handle list, and hands back open process and thread handles.
 */
#include "platform/windows/process_start.h"

#include <algorithm>
#include <cwctype>
#include <memory>

#include "platform/windows/wide_text.h"

namespace pelk::win {
namespace {

// Windows ignores case in variable names, so a change to "PATH" must also replace an inherited
// "Path".
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's variables with the command's changes, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environment_block(const ProcessStart& start) {
  // Set and dropped names are both left out of the inherited copy. Set ones are appended
  // afterwards, so a name in both lists ends up set.
  std::vector<std::wstring> names;
  for (const auto& [n, v] : start.set_env) names.push_back(wide(n));
  for (const auto& n : start.drop_env) names.push_back(wide(n));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\\" (per-drive folders) start with '=': keep them whole.
      const auto eq = entry.find(L'=', 1);
      // For "=C:=C:\\" the search from index 1 finds the second '=', and the name is "=C:". An
      // entry without one is its own name.
      std::wstring_view name = entry.substr(0, eq);
      if (std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return same_name(n, name); })) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [n, v] : start.set_env) {
    block += wide(n) + L"=" + wide(v);
    block.push_back(L'\0');
  }
  // An extra zero after the last entry's own ends the block.
  block.push_back(L'\0');
  return block;
}

struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  // Runs before `storage` is released, and only for a list that was initialized.
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

// Quotes a word so that the usual Windows argument parsing gives it back unchanged. Backslashes
// are special there only before a quote, so they are counted until the next character shows what
// they need. An empty word becomes "" and is not lost.
std::wstring quote_argument(std::wstring_view word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(word);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the pending backslashes and adds one for the quote itself: \" becomes \\\".
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::string>& words) {
  std::wstring line;
  for (const auto& w : words) {
    if (!line.empty()) line.push_back(L' ');
    line += quote_argument(wide(w));
  }
  return line;
}

HANDLE open_null_device(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  // Failure becomes null, which start_process treats as no handle. The caller closes a good one.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

Result<PROCESS_INFORMATION> start_process(const ProcessStart& start) {
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  std::vector<HANDLE> inherited;
  if (start.std_in || start.std_out || start.std_err) {
    info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = start.std_in;
    info.StartupInfo.hStdOutput = start.std_out;
    info.StartupInfo.hStdError = start.std_err;
    for (HANDLE h : {start.std_in, start.std_out, start.std_err}) {
      // One handle may serve as both output and error; it is listed once.
      if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    }
  }
  // Only the handles listed are inherited, even when another thread makes inheritable handles
  // for a child of its own at the same moment.
  AttributeList attributes;
  DWORD flags = start.flags | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    // The first call only reports the size to allocate.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.storage = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.get());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      attributes.list = list;
      // The list keeps a pointer to `inherited`, which therefore has to outlive it; being declared
      // earlier, it does.
      if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        info.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      }
    }
  }
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::wstring line = start.command_line;
  std::wstring env = environment_block(start);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(start.application.empty() ? nullptr : start.application.c_str(), line.data(), nullptr,
                        nullptr, inherited.empty() ? FALSE : TRUE, flags, env.data(),
                        start.cwd.empty() ? nullptr : start.cwd.c_str(), &info.StartupInfo,
                        &pi)) {
    return fail(ErrorCode::Io, last_error_text());
  }
  // The caller owns both handles, and must resume the thread if it asked for CREATE_SUSPENDED.
  return pi;
}

}  // namespace pelk::win
