/*
 * Turns owners and access lists into SID text and plain entries, judges who may change an object,
 * and builds the descriptors that keep others out. Queries copy what they need out of
 * system-allocated descriptors before freeing them, so results hold no pointers into freed memory.
 * The judging functions work on those copies alone and call nothing in the system. In the other
 * direction, the current user's SID goes into an SDDL string, which becomes a descriptor and
 * finally the list set on a path.
 */
#include "platform/windows/owner_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/windows/unique_handle.h"
#include "platform/windows/windows_text.h"

namespace pelk::win {

Result<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return fail(last_windows_error());
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The process handle must allow its token to be opened; the result is the user the token stands
// for, not the owner of the process object.
Result<std::string> current_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return fail(last_windows_error());
  UniqueHandle owned(token);
  DWORD size = 0;
  // Asked without a buffer only to learn the size; that call fails by design.
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Whole 8-byte words, so the TOKEN_USER record at the start is aligned.
  std::vector<std::uint64_t> buffer((std::max<DWORD>(size, 64) + 7) / 8, 0);
  // The size is rounded up to whole words with a floor of 64 bytes: 70 gives (70 + 7) / 8 = 9
  // words, or 72 bytes.
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
    return fail(last_windows_error());
  }
  // The SID lies inside buffer, so it is turned into text before the buffer goes.
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// For kernel objects such as processes; a file's owner is asked for with SE_FILE_OBJECT instead.
Result<std::string> handle_owner_sid(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return fail(windows_error(rc));
  auto text = sid_text(owner);
  ::LocalFree(descriptor);
  return text;
}

bool owner_sid_trusted(std::string_view owner, std::string_view me) {
  return owner == me || owner == kLocalSystemSid || owner == kAdministratorsSid;
}

Result<OwnerTrust> handle_owner_trusted(HANDLE handle) {
  auto owner = handle_owner_sid(handle);
  if (!owner) return fail(owner.error());
  auto me = current_user_sid();
  if (!me) return fail(me.error());
  // Braces evaluate from left to right, so the owner is compared before it is moved from.
  return OwnerTrust{owner_sid_trusted(*owner, *me), std::move(*owner)};
}

std::string owner_only_file_sddl_for(std::string_view sid, bool inherit) {
  // P shuts out entries inherited from the parent, and OICI hands these on to new files and
  // subfolders. With inherit set, the user's entry reads (A;OICI;FA;;;SID); without it,
  // (A;;FA;;;SID).
  return fmt::format("D:P(A;{0};FA;;;{1})(A;{0};FA;;;SY)(A;{0};FA;;;BA)", inherit ? "OICI" : "", sid);
}

Result<std::string> owner_only_file_sddl(bool inherit) {
  auto sid = current_user_sid();
  if (!sid) return fail(sid.error());
  return owner_only_file_sddl_for(*sid, inherit);
}

// Unlike the file list, this one has no entry for the administrators group.
std::string owner_only_pipe_sddl_for(std::string_view sid) { return fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)", sid); }

Result<std::string> owner_only_sddl() {
  auto sid = current_user_sid();
  if (!sid) return fail(sid.error());
  return owner_only_pipe_sddl_for(*sid);
}

SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)) {}

SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&& other) noexcept {
  // Without this test, assigning an object to itself would free the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (descriptor_) ::LocalFree(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, nullptr);
  }
  return *this;
}

SecurityDescriptor::~SecurityDescriptor() {
  if (descriptor_) ::LocalFree(descriptor_);
}

Result<SecurityDescriptor> SecurityDescriptor::from_sddl(std::string_view sddl) {
  SecurityDescriptor out;
  const std::wstring text = wide(sddl);
  // The system allocates the descriptor with LocalAlloc, so the destructor releases it with
  // LocalFree.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &out.descriptor_,
                                                              nullptr)) {
    return fail(last_windows_error());
  }
  return out;
}

Result<SecurityDescriptor> owner_only_descriptor(bool inherit) {
  auto sddl = owner_only_file_sddl(inherit);
  if (!sddl) return fail(sddl.error());
  return SecurityDescriptor::from_sddl(*sddl);
}

Result<AccessList> access_list_of(PSECURITY_DESCRIPTOR descriptor) {
  AccessList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) return fail(last_windows_error());
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return fail(last_windows_error());
  // No list and a null list both come back without entries, though they grant everyone full access
  // while an empty list grants nobody any. Callers must therefore pass others_may_write a separate
  // flag.
  if (!present || !acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) return fail(last_windows_error());
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Entries of other types keep a zero mask and an empty SID.
    AccessEntry entry{header->AceType, header->AceFlags, 0, {}};
    // Allowed and denied entries share one layout: header, mask, then the SID.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      auto sid = sid_text(&allowed->SidStart);
      if (!sid) return fail(sid.error());
      entry.sid = std::move(*sid);
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

bool others_may_write(const AccessList& list, bool list_present, std::string_view me) {
  // Without a list Windows lets everyone do everything.
  if (!list_present) return true;
  constexpr std::uint32_t kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  // CREATOR OWNER and OWNER RIGHTS stand for whoever owns the object, which is checked apart.
  constexpr std::string_view kCreatorOwner = "S-1-3-0";
  constexpr std::string_view kOwnerRights = "S-1-3-4";
  for (const auto& entry : list.entries) {
    // Inherit-only entries act on children, not on this object. Denials are not weighed against
    // grants, so a grant to others counts even where an earlier entry denies it.
    if (entry.type != ACCESS_ALLOWED_ACE_TYPE || (entry.flags & INHERIT_ONLY_ACE)) continue;
    // Read access alone passes: FILE_GENERIC_READ (0x120089) shares no bit with kChanges, while a
    // mask with FILE_WRITE_DATA (0x2) does.
    if ((entry.mask & kChanges) == 0) continue;
    if (owner_sid_trusted(entry.sid, me) || entry.sid == kCreatorOwner || entry.sid == kOwnerRights) continue;
    return true;
  }
  return false;
}

bool owner_only_list_would_help(const AccessList& list, bool list_present, std::string_view me) {
  // restrict_path_to_owner leaves a protected list as it is, so it could change nothing there.
  return others_may_write(list, list_present, me) && !list.is_protected;
}

Result<void> restrict_path_to_owner(const std::filesystem::path& path, bool inherit) {
  PSECURITY_DESCRIPTOR current = nullptr;
  PACL current_acl = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current_acl,
                              nullptr, &current) == ERROR_SUCCESS &&
      current) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A protected list is kept whatever its entries say. If the list or its control bits cannot be
    // read, the code goes on to set a new one.
    bool already = ::GetSecurityDescriptorControl(current, &control, &revision) && (control & SE_DACL_PROTECTED);
    ::LocalFree(current);
    if (already) return {};
  }
  auto descriptor = owner_only_descriptor(inherit);
  if (!descriptor) return fail(descriptor.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  // acl points into descriptor, which must outlive the call that sets it.
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &acl, &defaulted)) return fail(last_windows_error());
  // SetNamedSecurityInfoW takes a writable name.
  std::wstring name = path.native();
  // Only the list itself is passed, not the descriptor's control bits, so the protected flag has
  // to be asked for again here; without it the parent's inheritable entries could be merged in.
  DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     acl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(windows_error(rc));
  return {};
}

}  // namespace pelk::win
