/*
 * Describes the updater's records as JSON and carries the whole state between memory and its file.
 * Each schema is built on first use and then shared, and the one for State reaches the others
 * through its nested members. Loading turns text into a State or falls back to a fresh one, and
 * saving renders the state as indented text and replaces the file. A fresh state, new identity
 * included, exists only in memory until a caller saves it.
 */
#include "update/state.h"

#include <sodium.h>

#include "core/json/schema.h"
#include "update/durable_file.h"
#include "update/pretty_json.h"
#include "update/release_codec.h"

namespace pelk {

using namespace update;

const JsonRecordSchema<Failures>& json_schema_of(std::type_identity<Failures>) {
  // A local static is initialised once, even when threads race for it, and the returned reference
  // stays valid until the program ends. The key texts here and below are the file format, so
  // renaming one changes what existing files mean.
  static const auto schema = json_record<Failures>("Failures", {
      required_field<&Failures::bundle>("bundle"),
      required_field<&Failures::download>("download"),
      required_field<&Failures::install>("install"),
      nullable_field<&Failures::tripped_at>("tripped_at"),
  });
  return schema;
}

const JsonRecordSchema<ProcessStamp>& json_schema_of(std::type_identity<ProcessStamp>) {
  // Both members are required, because the system can give an ended process's id to another one.
  static const auto schema = json_record<ProcessStamp>("ProcessStamp", {
      required_field<&ProcessStamp::pid>("pid"),
      required_field<&ProcessStamp::start>("start"),
  });
  return schema;
}

const JsonRecordSchema<PendingFile>& json_schema_of(std::type_identity<PendingFile>) {
  // A file may be listed without an old digest or a backup, so users of the record must test both
  // before reading them.
  static const auto schema = json_record<PendingFile>("PendingFile", {
      required_field<&PendingFile::name>("name"),
      required_field<&PendingFile::new_sha256>("new_sha256"),
      optional_field<&PendingFile::old_sha256>("old_sha256"),
      optional_field<&PendingFile::backup>("backup"),
  });
  return schema;
}

const JsonRecordSchema<Pending>& json_schema_of(std::type_identity<Pending>) {
  // The self-test result, the crash count and the exit flag are declared as defaulted; in a new
  // record they start as false, 0 and false.
  static const auto schema = json_record<Pending>("Pending", {
      required_field<&Pending::bundle>("bundle"),
      required_field<&Pending::epoch>("epoch"),
      required_field<&Pending::version>("version"),
      required_field<&Pending::files>("files"),
      defaulted_field<&Pending::self_test_passed>("self_test_passed"),
      defaulted_field<&Pending::crashes>("crashes"),
      optional_field<&Pending::last_start>("last_start"),
      defaulted_field<&Pending::last_exit_clean>("last_exit_clean"),
      required_field<&Pending::at>("at"),
  });
  return schema;
}

const JsonRecordSchema<Seen>& json_schema_of(std::type_identity<Seen>) {
  static const auto schema = json_record<Seen>("Seen", {
      required_field<&Seen::epoch>("epoch"),
      required_field<&Seen::issued>("issued"),
  });
  return schema;
}

const JsonRecordSchema<Installed>& json_schema_of(std::type_identity<Installed>) {
  static const auto schema = json_record<Installed>("Installed", {
      required_field<&Installed::bundle>("bundle"),
      required_field<&Installed::epoch>("epoch"),
      required_field<&Installed::version>("version"),
      required_field<&Installed::display>("display"),
      required_field<&Installed::at>("at"),
      defaulted_field<&Installed::notes>("notes"),
  });
  return schema;
}

const JsonRecordSchema<State>& json_schema_of(std::type_identity<State>) {
  // Only the identity is required, which fits default_update_state, where it is the one member
  // filled in.
  static const auto schema = json_record<State>("State", {
      required_field<&State::machine_id>("machine_id"),
      optional_field<&State::failures>("failures"),
      defaulted_field<&State::blocked>("blocked"),
      optional_field<&State::pending>("pending"),
      optional_field<&State::seen>("seen"),
      optional_field<&State::installed>("installed"),
  });
  return schema;
}

}  // namespace pelk

namespace pelk::update {

State default_update_state() {
  unsigned char id[16];
  // Random bytes make the identity practically unique without asking the machine for anything.
  randombytes_buf(id, sizeof id);
  State s;
  s.machine_id = hex_lower(id, sizeof id);
  return s;
}

State load_update_state(const std::filesystem::path& path) {
  std::string text;
  {
    std::error_code ec;
    // With an error code the query does not throw, so a missing file, a folder and a failed query
    // all take the same way out.
    if (!std::filesystem::is_regular_file(path, ec)) return default_update_state();
    auto bytes = read_update_file(path);
    // The file can still vanish or fail to open after the check above.
    if (!bytes) return default_update_state();
    text = std::move(*bytes);
  }
  auto state = from_json_text<State>(text);
  // Nothing is salvaged from text that does not fit the schema: failure counts, blocked releases
  // and the old identity all give way to the fresh state.
  if (!state) return default_update_state();
  return std::move(*state);
}

std::string update_state_text(const State& state) { return pretty_json_text(to_json_value(state)); }

Result<void> save_update_state(const State& state, const std::filesystem::path& path) {
  // The full text is built before the file is touched, and a failure goes back to the caller, who
  // has to look at the result.
  return durable_replace_file(path, update_state_text(state));
}

}  // namespace pelk::update
