// The writing half of hosts.toml and remotes.toml.
#include "store/hosts_file.h"
#include "store/record_writer.h"
#include "store/remotes_file.h"

namespace pelk {
namespace {

// Writes one table per record, with the fields in the order of `fields`. The first field that
// fails ends the call, and no partial text is returned.
template <class R, std::size_t N>
Result<std::string> write_records(const std::vector<R>& records, std::string_view array_key,
                                  const std::array<RecordField<R>, N>& fields) {
  TomlDocument doc;
  // With no records the loop below would open no table and the key would be missing from the text,
  // so an empty list is written out as a value.
  if (records.empty()) {
    doc.append_field(array_key, "[]");
    return doc.finish();
  }
  for (const auto& record : records) {
    doc.open_array_element(array_key);
    if (auto written = write_record_fields<R>(doc, record, fields); !written) return std::unexpected(written.error());
    doc.close_table();
  }
  return doc.finish();
}

}  // namespace

Result<std::string> write_hosts_toml(const std::vector<Host>& hosts) { return write_records(hosts, "hosts", kHostFields); }

Result<std::string> write_remotes_toml(const std::vector<Remote>& remotes) {
  return write_records(remotes, "remotes", kRemoteFields);
}

}  // namespace pelk
