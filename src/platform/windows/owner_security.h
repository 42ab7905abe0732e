// Owner-only access on Windows: the user's security identifier (SID), the owner of a handle, the
// security-descriptor texts (SDDL) for our files, folders and the daemon's pipe, and putting the
// owner-only access list on a path. SIDs travel as their string form ("S-1-5-21-...").
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelk::win {

// Trusted as owners of the daemon's pipe besides the user: LocalSystem and the built-in
// administrators group.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// The string form of a SID.
Result<std::string> sid_text(PSID sid);

// The SID of the user `process` runs as (callers pass GetCurrentProcess()).
Result<std::string> current_user_sid(HANDLE process = ::GetCurrentProcess());
// The owner SID of a kernel object (the daemon's pipe).
Result<std::string> handle_owner_sid(HANDLE handle);

struct OwnerTrust {
  bool trusted = false;
  std::string owner;
};
// Whether a pipe's owner is one a client may talk to: the user, LocalSystem or the administrators.
bool owner_sid_trusted(std::string_view owner, std::string_view me);
Result<OwnerTrust> handle_owner_trusted(HANDLE handle);

// A protected list of full access for the user, LocalSystem and the administrators; with `inherit`
// ("OICI") what is created inside a folder gets the same list.
std::string owner_only_file_sddl_for(std::string_view sid, bool inherit);
Result<std::string> owner_only_file_sddl(bool inherit);
// The pipe's list: generic full access for the user and LocalSystem only.
std::string owner_only_pipe_sddl_for(std::string_view sid);
Result<std::string> owner_only_sddl();

// A security descriptor made from SDDL text, freed with the owner.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(SecurityDescriptor&& other) noexcept;
  SecurityDescriptor& operator=(SecurityDescriptor&& other) noexcept;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();

  static Result<SecurityDescriptor> from_sddl(std::string_view sddl);
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  // For CreateFileW, CreateDirectoryW, CreateNamedPipeW: not inherited by child processes.
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// The owner-only descriptor for a new file (`inherit` false) or folder (true); what the creating
// calls pass so that the first byte is already private.
Result<SecurityDescriptor> owner_only_descriptor(bool inherit);

// The security attributes a creating call passes for a new file (`inherit` false) or folder
// (true): owner-only from its first byte. When the user's SID cannot be read the object takes its
// folder's inherited access, which inside the data folder is owner-only too.
class OwnerOnlyCreation {
 public:
  explicit OwnerOnlyCreation(bool inherit) {
    if (auto made = owner_only_descriptor(inherit)) {
      descriptor_ = std::move(*made);
      attributes_.lpSecurityDescriptor = descriptor_.get();
    }
  }
  OwnerOnlyCreation(const OwnerOnlyCreation&) = delete;
  OwnerOnlyCreation& operator=(const OwnerOnlyCreation&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  SecurityDescriptor descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// One entry of an access list, as data: what a descriptor built from our SDDL holds.
struct AccessEntry {
  std::uint8_t type = 0;   // ACCESS_ALLOWED_ACE_TYPE, ...
  std::uint8_t flags = 0;  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, ...
  std::uint32_t mask = 0;  // FILE_ALL_ACCESS, GENERIC_ALL, ...
  std::string sid;
  bool operator==(const AccessEntry&) const = default;
};
struct AccessList {
  bool is_protected = false;  // no entries inherited from the parent
  std::vector<AccessEntry> entries;
};
Result<AccessList> access_list_of(PSECURITY_DESCRIPTOR descriptor);

// Whether the list lets anyone but `me`, LocalSystem and the administrators change what a folder
// holds (add, delete or rename entries, or change the list itself). Entries that only pass on to
// new children, and denials, do not count; a missing list (everyone may do everything) does.
bool others_may_write(const AccessList& list, bool list_present, std::string_view me);

// Whether restrict_path_to_owner would end the write access `others_may_write` finds: only a list
// that is not protected (inherited from the parent, or none at all) is replaced.
bool owner_only_list_would_help(const AccessList& list, bool list_present, std::string_view me);

// Puts the owner-only list on `path` and cuts inheritance from its parent. A path whose list is
// already protected is left as it is: someone chose that list on purpose. Callers ignore the
// outcome: access restriction never stops the work that asked for it.
Result<void> restrict_path_to_owner(const std::filesystem::path& path, bool inherit);

}  // namespace pelk::win
