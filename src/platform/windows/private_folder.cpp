/*
 * Creates folders with an owner-only access list and judges whether an existing folder is private
 * enough to use. The judgement is a refusal text, or nothing when the folder passes. Claiming a
 * folder goes one step further: where the only trouble is an inherited or missing list, it puts
 * the owner-only list on and judges again.
 */
#include "platform/private_folder.h"

#include <windows.h>

#include <aclapi.h>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/windows/handle_status.h"
#include "platform/windows/owner_security.h"
#include "platform/windows/windows_text.h"

namespace pelk {

Result<void> create_private_folder(const std::filesystem::path& path) {
  auto refuse = [&](DWORD err) {
    return fail(ErrorCode::Io, fmt::format("create {}: {}", path_utf8(path), win::error_text(err)));
  };
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // An existing folder is accepted without a look at its access list; examine_folder is what
    // judges that.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Result<void>{} : refuse(ERROR_DIRECTORY);
  }
  // A root such as "C:\" is its own parent, which ends the climb. Missing parents are made with
  // ordinary inherited access; only the last folder gets the owner-only list.
  if (path.has_parent_path() && path.parent_path() != path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(ErrorCode::Io, fmt::format("create {}: {}", path_utf8(path.parent_path()),
                                             win::error_text(static_cast<DWORD>(ec.value()))));
    }
  }
  // Owner-only from the start, and passed on to everything made inside it.
  win::OwnerOnlyCreation security(true);
  // Another process may create the same name after the check above; that counts as success here,
  // and the attributes are read again below because the name may now be a file.
  if (!::CreateDirectoryW(path.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return refuse(::GetLastError());
  }
  attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(::GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse(ERROR_DIRECTORY);
  return {};
}

namespace {

struct FolderVerdict {
  std::optional<std::string> refusal;
  bool owner_only_list_helps = false;  // the refusal is others' write access an owner-only list ends
};

// Every question is put to one open handle, so the answers concern the same folder even if the
// path is renamed meanwhile. The early returns leave `owner_only_list_helps` false, so
// claim_private_folder attempts no repair for them.
FolderVerdict examine_folder(const std::filesystem::path& path, bool follow_links) {
  auto h = win::open_for_examining(path, follow_links, READ_CONTROL);
  if (!h) return {fmt::format("it cannot be examined: {}", win::error_text(::GetLastError()))};
  if (!follow_links && win::is_name_link(h.get())) return {std::string("it is a symbolic link")};
  auto st = win::status_of_handle(h.get());
  if (!st) return {fmt::format("it cannot be examined: {}", st.error().message)};
  if (st->kind != FileKind::Directory) return {std::string("it is not a folder")};

  // `owner` and `dacl` point into `descriptor`; it is freed once, after the last use of them.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return {fmt::format("it cannot be examined: {}", win::error_text(rc))};
  FolderVerdict verdict;
  auto me = win::current_user_sid();
  auto owner_text = win::sid_text(owner);
  auto list = win::access_list_of(descriptor);
  // The order matters: each branch dereferences only results that the branches before it found
  // present.
  if (!me) {
    verdict.refusal = fmt::format("it cannot be examined: {}", me.error().message);
  } else if (!owner_text) {
    verdict.refusal = fmt::format("it cannot be examined: {}", owner_text.error().message);
  } else if (!win::owner_sid_trusted(*owner_text, *me)) {
    // A folder the administrators own (made from an elevated prompt) is still this user's.
    verdict.refusal = "it belongs to another user";
  } else if (!list) {
    verdict.refusal = fmt::format("it cannot be examined: {}", list.error().message);
  } else if (win::others_may_write(*list, dacl != nullptr, *me)) {
    verdict.refusal = "other users can write to it";
    verdict.owner_only_list_helps = win::owner_only_list_would_help(*list, dacl != nullptr, *me);
  }
  ::LocalFree(descriptor);
  return verdict;
}

}  // namespace

std::optional<std::string> private_folder_refusal(const std::filesystem::path& path, bool follow_links) {
  return examine_folder(path, follow_links).refusal;
}

std::optional<std::string> claim_private_folder(const std::filesystem::path& path) {
  auto verdict = examine_folder(path, true);
  // Passes a good folder, and returns unchanged a refusal that a new list would not end, such as
  // another owner.
  if (!verdict.refusal || !verdict.owner_only_list_helps) return verdict.refusal;
  // The list it inherits is not one anybody chose for it: give it ours, and refuse only when
  // others can still write.
  (void)win::restrict_path_to_owner(path, true);
  // The outcome of the repair is ignored above, so this second look alone decides.
  return private_folder_refusal(path, true);
}

}  // namespace pelk
