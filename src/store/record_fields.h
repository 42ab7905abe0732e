// The stored records as rows of field tables: key, in declaration order, and the member it
// holds. The TOML writer and reader both walk these rows, so the two can never disagree about
// names, order or positions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/host.h"
#include "store/remote.h"

namespace pelk {

// A pointer to a member of `R`, in one of the types a stored field may have. A table row picks its
// alternative by the member's type alone, so the types must stay distinct. A new field type needs
// an alternative here and a branch in both `read_member` and `write_record_fields`; their closing
// static_asserts stop the build if one is forgotten.
template <class R>
using FieldMember =
    std::variant<std::string R::*, std::optional<std::string> R::*, std::uint16_t R::*, bool R::*,
                 std::optional<bool> R::*, std::optional<std::int64_t> R::*, std::vector<std::string> R::*,
                 std::map<std::string, std::string> R::*, std::optional<Facts> R::*, std::optional<RemoteFacts> R::*>;

// One row of a table. `key` is a view, so it must point at text that outlives the table, as the
// literals below do.
template <class R>
struct RecordField {
  std::string_view key;
  FieldMember<R> member;
};

// Row order is part of the stored form: a host may be an array read by position, where element 0
// is `alias` and element 2 is `port`. A row put in the middle shifts the meaning of all later
// elements.
inline constexpr std::array<RecordField<Host>, kHostFieldCount> kHostFields{{
    {"alias", &Host::alias},
    {"host", &Host::host},
    {"port", &Host::port},
    {"user", &Host::user},
    {"key", &Host::key},
    {"key_name", &Host::key_name},
    {"jump", &Host::jump},
    {"group", &Host::group},
    {"tags", &Host::tags},
    {"note", &Host::note},
    {"encoding", &Host::encoding},
    {"facts", &Host::facts},
    {"proxy_command", &Host::proxy_command},
    {"identity_files", &Host::identity_files},
    {"certificate", &Host::certificate},
    {"identities_only", &Host::identities_only},
    {"host_key_alias", &Host::host_key_alias},
    {"host_key_policy", &Host::host_key_policy},
    {"known_hosts_files", &Host::known_hosts_files},
    {"legacy_algos", &Host::legacy_algos},
    {"algorithms", &Host::algorithms},
    {"config_errors", &Host::config_errors},
    {"config_warnings", &Host::config_warnings},
    {"compression", &Host::compression},
    {"expires", &Host::expires},
}};

// The size is written by hand. A tenth row without raising it does not compile, while raising it
// without a row leaves one with an empty key and a null member pointer.
inline constexpr std::array<RecordField<Facts>, 9> kFactsFields{{
    {"os", &Facts::os},
    {"os_pretty", &Facts::os_pretty},
    {"kernel", &Facts::kernel},
    {"arch", &Facts::arch},
    {"hostname", &Facts::hostname},
    {"last_ok", &Facts::last_ok},
    {"last_addr", &Facts::last_addr},
    {"charmap", &Facts::charmap},
    {"utf8_locale", &Facts::utf8_locale},
}};

// Read by position too, so its order is as fixed as the hosts'. `read_only` is a plain flag and
// `path_style` an optional one, so only the second can tell false from not set.
inline constexpr std::array<RecordField<Remote>, kRemoteFieldCount> kRemoteFields{{
    {"alias", &Remote::alias},
    {"provider", &Remote::provider},
    {"endpoint", &Remote::endpoint},
    {"region", &Remote::region},
    {"account_id", &Remote::account_id},
    {"access_key_id", &Remote::access_key_id},
    {"bucket", &Remote::bucket},
    {"path_style", &Remote::path_style},
    {"public_url", &Remote::public_url},
    {"read_only", &Remote::read_only},
    {"protect", &Remote::protect},
    {"group", &Remote::group},
    {"tags", &Remote::tags},
    {"note", &Remote::note},
    {"expires", &Remote::expires},
    {"facts", &Remote::facts},
}};

// Reached through the `facts` row of `kRemoteFields`, whose type leads `read_member` to the reader
// that uses this table.
inline constexpr std::array<RecordField<RemoteFacts>, 4> kRemoteFactsFields{{
    {"last_ok", &RemoteFacts::last_ok},
    {"last_endpoint", &RemoteFacts::last_endpoint},
    {"conditional_write", &RemoteFacts::conditional_write},
    {"clock_skew_secs", &RemoteFacts::clock_skew_secs},
}};

}  // namespace pelk
