/*
 * Ties the members of the manifest's JSON records to the struct fields, one schema per record.
 * Each schema is a function-local static: built on the first call, then shared by reference until
 * the program ends. A member's kind decides what its absence means: an error, an empty optional or
 * the field's default.
 */
#include "update/manifest_records.h"

#include "core/json/schema.h"

namespace pelk {

using update::FileEntry;
using update::ManifestEnvelope;
using update::Notes;
using update::Payload;
using update::SignatureEntry;

const JsonRecordSchema<SignatureEntry>& json_schema_of(std::type_identity<SignatureEntry>) {
  static const auto schema = json_record<SignatureEntry>("SignatureEntry", {
      required_field<&SignatureEntry::kid>("kid"),
      required_field<&SignatureEntry::sig>("sig"),
  });
  return schema;
}

const JsonRecordSchema<FileEntry>& json_schema_of(std::type_identity<FileEntry>) {
  // A missing url is valid and stays empty; check_manifest_files then derives the address from the
  // MD5.
  static const auto schema = json_record<FileEntry>("FileEntry", {
      required_field<&FileEntry::name>("name"),
      required_field<&FileEntry::sha256>("sha256"),
      required_field<&FileEntry::md5>("md5"),
      required_field<&FileEntry::size>("size"),
      optional_field<&FileEntry::url>("url"),
  });
  return schema;
}

const JsonRecordSchema<Notes>& json_schema_of(std::type_identity<Notes>) {
  // A language left out gives an empty list.
  static const auto schema = json_record<Notes>("Notes", {
      defaulted_field<&Notes::en>("en"),
      defaulted_field<&Notes::zh>("zh"),
  });
  return schema;
}

const JsonRecordSchema<ManifestEnvelope>& json_schema_of(std::type_identity<ManifestEnvelope>) {
  // The record and member names here are those of the JSON; `signed` is a C++ keyword, so the
  // field needs another name.
  static const auto schema = json_record<ManifestEnvelope>("Envelope", {
      required_field<&ManifestEnvelope::signed_payload>("signed"),
      required_field<&ManifestEnvelope::signatures>("signatures"),
  });
  return schema;
}

const JsonRecordSchema<Payload>& json_schema_of(std::type_identity<Payload>) {
  // Only the notes may be left out. Ranges and accepted values are checked later, in
  // parse_manifest.
  static const auto schema = json_record<Payload>("Payload", {
      required_field<&Payload::schema>("schema"),
      required_field<&Payload::product>("product"),
      required_field<&Payload::channel>("channel"),
      required_field<&Payload::target>("target"),
      required_field<&Payload::epoch>("epoch"),
      required_field<&Payload::version>("version"),
      required_field<&Payload::display>("display"),
      required_field<&Payload::issued>("issued"),
      required_field<&Payload::expires>("expires"),
      required_field<&Payload::rollout>("rollout"),
      required_field<&Payload::paused>("paused"),
      required_field<&Payload::files>("files"),
      defaulted_field<&Payload::notes>("notes"),
  });
  return schema;
}

}  // namespace pelk
