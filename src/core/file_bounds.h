// How large each file the program reads whole may be. The bounds sit far above anything an honest
// file reaches, so they only stop a file that was damaged, filled by mistake or grown on purpose:
// read whole, such a file would take a daemon's memory and hold a request (or a handshake) for as
// long as it takes to scan it.
#pragma once

#include <cstdint>

#include "platform/bounded_file.h"

namespace pelk {

inline constexpr std::uint64_t kFileBoundMiB = 1024 * 1024;

// Settings, saved hosts and remotes, records and small marks: a few kilobytes each, a host list
// of tens of thousands of hosts a few megabytes.
inline constexpr std::uint64_t kStoreFileMaxBytes = 16 * kFileBoundMiB;
// known_hosts gathers a line per host ever met; a fleet of a hundred thousand hosts with three
// keys each stays under it.
inline constexpr std::uint64_t kKnownHostsMaxBytes = 64 * kFileBoundMiB;
// An operation's record holds two previews of 16,000 bytes per host, escaped as JSON: a run on
// thousands of hosts stays under it.
inline constexpr std::uint64_t kOperationRecordMaxBytes = 256 * kFileBoundMiB;

inline constexpr FileBound kHostsFileBound{kStoreFileMaxBytes, "a hosts", ErrorCode::Io};
inline constexpr FileBound kRemotesFileBound{kStoreFileMaxBytes, "a remotes", ErrorCode::Io};
inline constexpr FileBound kConfigFileBound{kStoreFileMaxBytes, "a config", ErrorCode::Io};
inline constexpr FileBound kSecretIndexBound{kStoreFileMaxBytes, "a secrets index", ErrorCode::Io};
inline constexpr FileBound kSealedSecretsBound{kStoreFileMaxBytes, "a secrets", ErrorCode::Secret};
inline constexpr FileBound kMasterKeyBound{kStoreFileMaxBytes, "a master key", ErrorCode::Secret};
inline constexpr FileBound kInstanceIdBound{kStoreFileMaxBytes, "an instance id", ErrorCode::Io};
inline constexpr FileBound kJobRecordBound{kStoreFileMaxBytes, "a job record", ErrorCode::Internal};
inline constexpr FileBound kOperationRecordBound{kOperationRecordMaxBytes, "an operation record", ErrorCode::Internal};
inline constexpr FileBound kRecentCopiesBound{kStoreFileMaxBytes, "a recent copies", ErrorCode::Io};
inline constexpr FileBound kSessionListBound{kStoreFileMaxBytes, "a session list", ErrorCode::Io};
inline constexpr FileBound kDaemonTokenBound{kStoreFileMaxBytes, "a daemon token", ErrorCode::Daemon};
inline constexpr FileBound kKnownHostsBound{kKnownHostsMaxBytes, "a known_hosts", ErrorCode::Io};
inline constexpr FileBound kKeyFileBound{kStoreFileMaxBytes, "a key", ErrorCode::Auth};
inline constexpr FileBound kSshConfigBound{kStoreFileMaxBytes, "an OpenSSH config", ErrorCode::Io};
inline constexpr FileBound kLoginScriptBound{kStoreFileMaxBytes, "a login script", ErrorCode::Io};

}  // namespace pelk
