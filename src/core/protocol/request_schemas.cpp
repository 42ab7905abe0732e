// Keys, presence and writer rules of every request record, in declared order (the order of the array
// forms and of the writer).
#include "core/protocol/request_schemas.h"

#include "core/json/schema.h"

namespace pelk {

namespace {

// Fixes the enum name "Request" in one place, so the schemas below give only their variant's name.
// Shared records that are not variants of their own, such as ExecParams, use json_record instead.
template <class R>
JsonRecordSchema<R> request_variant(std::string_view name, std::initializer_list<JsonField<R>> fields) {
  return json_struct_variant<R>("Request", name, fields);
}

}  // namespace

// The argument is only a tag that picks the overload by record type; no record is needed to ask
// for its schema. No field has an omit rule, so all twelve keys are written each time, unset ones
// as null. The digest of an operation rests on that text: reordering, renaming or omitting a key
// would give the same operation another digest.
const JsonRecordSchema<ExecParams>& json_schema_of(std::type_identity<ExecParams>) {
  using P = ExecParams;
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. The lambda allows the schema to be adjusted after json_record() and still be
  // const from then on. The same static is what makes returning a reference sound.
  static const auto schema = [] {
    auto s = json_record<P>("ExecParams", {
        required_field<&P::host>("host"),
        required_field<&P::command>("command"),
        optional_field<&P::timeout_ms>("timeout_ms"),
        defaulted_field<&P::sudo>("sudo"),
        optional_field<&P::cwd>("cwd"),
        defaulted_field<&P::env>("env"),
        defaulted_field<&P::env_secrets>("env_secrets"),
        optional_field<&P::stdin_b64>("stdin_b64"),
        optional_field<&P::max_output>("max_output", kUsize),
        defaulted_field<&P::pty>("pty"),
        optional_field<&P::encoding>("encoding"),
        optional_field<&P::parallel>("parallel", kUsize),
    });
    // Its buffered reader names a null by the unit value it was kept as (the params of an exec or
    // exec_start sent before the method).
    s.unit_when_buffered = true;
    return s;
  }();
  return schema;
}

// Read as an element of OpenParams' responders. `enter` may be missing and then keeps the default
// the record gives it.
const JsonRecordSchema<ResponderRule>& json_schema_of(std::type_identity<ResponderRule>) {
  using R = ResponderRule;
  static const auto schema = json_record<R>("ResponderRule", {
      required_field<&R::pattern>("pattern"),
      required_field<&R::reply>("reply"),
      defaulted_field<&R::enter>("enter"),
  });
  return schema;
}

// Mixes two writer rules. The fields without a mark are written even when unset, as null, false or
// an empty list; `persist` and `agent` disappear at their defaults, so a request that uses neither
// has no trace of those two keys.
const JsonRecordSchema<OpenParams>& json_schema_of(std::type_identity<OpenParams>) {
  using P = OpenParams;
  static const auto schema = json_record<P>("OpenParams", {
      required_field<&P::host>("host"),
      optional_field<&P::name>("name"),
      optional_field<&P::cols>("cols"),
      optional_field<&P::rows>("rows"),
      defaulted_field<&P::responders>("responders"),
      optional_field<&P::encoding>("encoding"),
      optional_field<&P::term>("term"),
      defaulted_field<&P::no_autofill>("no_autofill"),
      defaulted_field<&P::busy_patterns>("busy_patterns"),
      defaulted_field<&P::persist>("persist", kOmitFalse),
      optional_field<&P::agent>("agent", kOmitNone),
  });
  return schema;
}

// With every field omitted at its default, a condition holds only what was asked for: stable_ms of
// 500 alone is {"stable_ms":500}, and the empty condition is {}.
const JsonRecordSchema<WaitSpec>& json_schema_of(std::type_identity<WaitSpec>) {
  using W = WaitSpec;
  static const auto schema = json_record<W>("WaitSpec", {
      optional_field<&W::until>("until", kOmitNone),
      optional_field<&W::gone>("gone", kOmitNone),
      optional_field<&W::stable_ms>("stable_ms", kOmitNone),
      defaulted_field<&W::run_end>("run_end", kOmitFalse),
  });
  return schema;
}

// Seven keys, each written whether set or not. Only host and command must be present when reading,
// so {"host":"h","command":"ls"} is a complete job start.
const JsonRecordSchema<JobStartParams>& json_schema_of(std::type_identity<JobStartParams>) {
  using P = JobStartParams;
  static const auto schema = json_record<P>("JobStartParams", {
      required_field<&P::host>("host"),
      required_field<&P::command>("command"),
      optional_field<&P::name>("name"),
      optional_field<&P::cwd>("cwd"),
      defaulted_field<&P::sudo>("sudo"),
      defaulted_field<&P::env>("env"),
      defaulted_field<&P::env_secrets>("env_secrets"),
  });
  return schema;
}

const JsonRecordSchema<Endpoint>& json_schema_of(std::type_identity<Endpoint>) {
  // A local side is written without a host key, never with a null.
  static const auto schema = json_record<Endpoint>("Endpoint", {
      optional_field<&Endpoint::host>("host", kOmitNone),
      required_field<&Endpoint::path>("path"),
  });
  return schema;
}

const JsonRecordSchema<CopyOptions>& json_schema_of(std::type_identity<CopyOptions>) {
  // Only the options that are set are written; with none set the object is {}.
  using O = CopyOptions;
  // A dry run with nothing else set is written as {"dry_run":true}. `exclude` is a list and so
  // needs kOmitEmpty where the flags have kOmitFalse.
  static const auto schema = json_record<O>("CopyOptions", {
      defaulted_field<&O::checksum>("checksum", kOmitFalse),
      defaulted_field<&O::exclude>("exclude", kOmitEmpty),
      defaulted_field<&O::delete_>("delete", kOmitFalse),
      defaulted_field<&O::dry_run>("dry_run", kOmitFalse),
      defaulted_field<&O::links>("links", kOmitFalse),
      defaulted_field<&O::verify>("verify", kOmitFalse),
      defaulted_field<&O::all>("all", kOmitFalse),
  });
  return schema;
}

namespace req {

// This overload and those after it live in req because argument-dependent lookup on
// std::type_identity<T> also searches the namespace of T. Records without members, such as Ping,
// have no schema here, since their params are null and are read without one.
const JsonRecordSchema<HostTest>& json_schema_of(std::type_identity<HostTest>) {
  static const auto schema = request_variant<HostTest>("HostTest", {required_field<&HostTest::host>("host")});
  return schema;
}

// An unset fingerprint leaves the key out, so the params are then just {"host":"h"}.
const JsonRecordSchema<HostTrust>& json_schema_of(std::type_identity<HostTrust>) {
  static const auto schema = request_variant<HostTrust>("HostTrust", {
      required_field<&HostTrust::host>("host"),
      optional_field<&HostTrust::fingerprint>("fingerprint", kOmitNone),
  });
  return schema;
}

// Used only for the object form. `force` may be missing, so {} reads as an unforced shutdown,
// equal to the unit form. The writer comes here only when `force` is true.
const JsonRecordSchema<Shutdown>& json_schema_of(std::type_identity<Shutdown>) {
  static const auto schema = request_variant<Shutdown>("Shutdown", {defaulted_field<&Shutdown::force>("force")});
  return schema;
}

const JsonRecordSchema<HostDisconnect>& json_schema_of(std::type_identity<HostDisconnect>) {
  static const auto schema = request_variant<HostDisconnect>("HostDisconnect", {required_field<&HostDisconnect::host>("host")});
  return schema;
}

const JsonRecordSchema<KeyDeploy>& json_schema_of(std::type_identity<KeyDeploy>) {
  static const auto schema = request_variant<KeyDeploy>("KeyDeploy", {
      required_field<&KeyDeploy::host>("host"),
      required_field<&KeyDeploy::key>("key"),
  });
  return schema;
}

// The nested params go through the ExecParams schema above, so an exec and an exec_start carry the
// same twelve keys for the same command.
const JsonRecordSchema<ExecStart>& json_schema_of(std::type_identity<ExecStart>) {
  static const auto schema = request_variant<ExecStart>("ExecStart", {
      required_field<&ExecStart::id>("id"),
      required_field<&ExecStart::params>("params"),
  });
  return schema;
}

const JsonRecordSchema<OperationStatus>& json_schema_of(std::type_identity<OperationStatus>) {
  static const auto schema = request_variant<OperationStatus>("OperationStatus", {required_field<&OperationStatus::id>("id")});
  return schema;
}

// The timeout has no default on the wire: a caller that wants 0 has to send it.
const JsonRecordSchema<OperationWait>& json_schema_of(std::type_identity<OperationWait>) {
  static const auto schema = request_variant<OperationWait>("OperationWait", {
      required_field<&OperationWait::id>("id"),
      required_field<&OperationWait::timeout_ms>("timeout_ms"),
  });
  return schema;
}

const JsonRecordSchema<OperationRead>& json_schema_of(std::type_identity<OperationRead>) {
  using R = OperationRead;
  // Both numbers are std::uint64_t in the record, but only `limit` carries kUsize, so the compiler
  // will not notice if the mark moves to the wrong field.
  static const auto schema = request_variant<R>("OperationRead", {
      required_field<&R::id>("id"),
      optional_field<&R::host>("host"),
      required_field<&R::stream>("stream"),
      required_field<&R::offset>("offset"),
      required_field<&R::limit>("limit", kUsize),
  });
  return schema;
}

const JsonRecordSchema<OperationCancel>& json_schema_of(std::type_identity<OperationCancel>) {
  static const auto schema = request_variant<OperationCancel>("OperationCancel", {required_field<&OperationCancel::id>("id")});
  return schema;
}

// Three keys when no agent is set, four with one; the key is left out rather than sent as null.
const JsonRecordSchema<SessionRun>& json_schema_of(std::type_identity<SessionRun>) {
  using R = SessionRun;
  static const auto schema = request_variant<R>("SessionRun", {
      required_field<&R::id>("id"),
      required_field<&R::command>("command"),
      required_field<&R::timeout_ms>("timeout_ms"),
      optional_field<&R::agent>("agent", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<SessionSend>& json_schema_of(std::type_identity<SessionSend>) {
  using S = SessionSend;
  // The shortest input that reads is {"id":"s","wait_ms":0,"timeout_ms":0}, which sends no text,
  // no keys and no Enter. `wait` has no omit rule of its own, so an empty condition is still
  // written, as "wait":{}.
  static const auto schema = request_variant<S>("SessionSend", {
      required_field<&S::id>("id"),
      optional_field<&S::text>("text"),
      optional_field<&S::keys>("keys"),
      defaulted_field<&S::enter>("enter"),
      required_field<&S::wait_ms>("wait_ms"),
      required_field<&S::timeout_ms>("timeout_ms"),
      optional_field<&S::if_prompt>("if_prompt"),
      defaulted_field<&S::paste>("paste"),
      defaulted_field<&S::wait>("wait"),
      optional_field<&S::agent>("agent", kOmitNone),
  });
  return schema;
}

// Takes the same two required times and optional condition as SessionSend, so a missing `wait`
// reads as the empty condition.
const JsonRecordSchema<SessionRead>& json_schema_of(std::type_identity<SessionRead>) {
  using R = SessionRead;
  static const auto schema = request_variant<R>("SessionRead", {
      required_field<&R::id>("id"),
      required_field<&R::wait_ms>("wait_ms"),
      required_field<&R::timeout_ms>("timeout_ms"),
      defaulted_field<&R::wait>("wait"),
      optional_field<&R::agent>("agent", kOmitNone),
  });
  return schema;
}

// The pattern is taken as a plain string; whether it is usable is not decided at this level.
const JsonRecordSchema<SessionExpect>& json_schema_of(std::type_identity<SessionExpect>) {
  using E = SessionExpect;
  static const auto schema = request_variant<E>("SessionExpect", {
      required_field<&E::id>("id"),
      required_field<&E::pattern>("pattern"),
      required_field<&E::timeout_ms>("timeout_ms"),
      optional_field<&E::agent>("agent", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<SessionScreen>& json_schema_of(std::type_identity<SessionScreen>) {
  static const auto schema = request_variant<SessionScreen>("SessionScreen", {required_field<&SessionScreen::id>("id")});
  return schema;
}

// The same single key as SessionScreen, but a record of its own: the type selects the method, so
// the two cannot share one.
const JsonRecordSchema<SessionPeek>& json_schema_of(std::type_identity<SessionPeek>) {
  static const auto schema = request_variant<SessionPeek>("SessionPeek", {required_field<&SessionPeek::id>("id")});
  return schema;
}

const JsonRecordSchema<SessionResize>& json_schema_of(std::type_identity<SessionResize>) {
  using R = SessionResize;
  // Neither size can be changed alone, as both keys are required.
  static const auto schema = request_variant<R>("SessionResize", {
      required_field<&R::id>("id"),
      required_field<&R::cols>("cols"),
      required_field<&R::rows>("rows"),
  });
  return schema;
}

const JsonRecordSchema<SessionClose>& json_schema_of(std::type_identity<SessionClose>) {
  static const auto schema = request_variant<SessionClose>("SessionClose", {required_field<&SessionClose::id>("id")});
  return schema;
}

// Inside this namespace the name means the request record, not the result record of the same name.
const JsonRecordSchema<JobStatus>& json_schema_of(std::type_identity<JobStatus>) {
  static const auto schema = request_variant<JobStatus>("JobStatus", {required_field<&JobStatus::id>("id")});
  return schema;
}

const JsonRecordSchema<JobLogs>& json_schema_of(std::type_identity<JobLogs>) {
  using L = JobLogs;
  // `tail` and `max_bytes` carry kUsize and `offset` does not. `max_bytes` is the one number a
  // caller must send.
  static const auto schema = request_variant<L>("JobLogs", {
      required_field<&L::id>("id"),
      optional_field<&L::offset>("offset"),
      optional_field<&L::tail>("tail", kUsize),
      required_field<&L::max_bytes>("max_bytes", kUsize),
  });
  return schema;
}

const JsonRecordSchema<JobWait>& json_schema_of(std::type_identity<JobWait>) {
  using W = JobWait;
  // `tail` is required here, while JobLogs lets it be left out.
  static const auto schema = request_variant<W>("JobWait", {
      required_field<&W::id>("id"),
      required_field<&W::timeout_ms>("timeout_ms"),
      required_field<&W::tail>("tail", kUsize),
  });
  return schema;
}

// The signal has no default and is taken as a plain string, so a request without one is refused
// and an odd name gets past this point.
const JsonRecordSchema<JobKill>& json_schema_of(std::type_identity<JobKill>) {
  static const auto schema = request_variant<JobKill>("JobKill", {
      required_field<&JobKill::id>("id"),
      required_field<&JobKill::signal>("signal"),
  });
  return schema;
}

const JsonRecordSchema<JobRm>& json_schema_of(std::type_identity<JobRm>) {
  static const auto schema = request_variant<JobRm>("JobRm", {required_field<&JobRm::id>("id")});
  return schema;
}

const JsonRecordSchema<JobList>& json_schema_of(std::type_identity<JobList>) {
  // No key is required: {} reads as no host with `all` false. When written, both keys are there,
  // the unset host as null.
  static const auto schema = request_variant<JobList>("JobList", {
      optional_field<&JobList::host>("host"),
      defaulted_field<&JobList::all>("all"),
  });
  return schema;
}

// As with JobList, {} is accepted; it reads as no host and an age of 0 seconds.
const JsonRecordSchema<JobPrune>& json_schema_of(std::type_identity<JobPrune>) {
  static const auto schema = request_variant<JobPrune>("JobPrune", {
      optional_field<&JobPrune::host>("host"),
      defaulted_field<&JobPrune::older_than_secs>("older_than_secs"),
  });
  return schema;
}

const JsonRecordSchema<FileRead>& json_schema_of(std::type_identity<FileRead>) {
  using F = FileRead;
  // `offset` carries kUsize here, unlike the offsets of OperationRead and JobLogs, so a field line
  // should not be copied between these schemas without checking its mark.
  static const auto schema = request_variant<F>("FileRead", {
      required_field<&F::host>("host"),
      required_field<&F::path>("path"),
      optional_field<&F::offset>("offset", kUsize),
      optional_field<&F::limit>("limit", kUsize),
      defaulted_field<&F::sudo>("sudo"),
      optional_field<&F::encoding>("encoding"),
  });
  return schema;
}

const JsonRecordSchema<FileWrite>& json_schema_of(std::type_identity<FileWrite>) {
  using F = FileWrite;
  // Three keys are required. An unset `mode` or `expect_sha256` is written as null, and the four
  // flags are written even when false.
  static const auto schema = request_variant<F>("FileWrite", {
      required_field<&F::host>("host"),
      required_field<&F::path>("path"),
      required_field<&F::content_b64>("content_b64"),
      optional_field<&F::mode>("mode"),
      defaulted_field<&F::backup>("backup"),
      defaulted_field<&F::mkdirs>("mkdirs"),
      defaulted_field<&F::sudo>("sudo"),
      optional_field<&F::expect_sha256>("expect_sha256"),
      defaulted_field<&F::secrets>("secrets"),
  });
  return schema;
}

const JsonRecordSchema<FileEdit>& json_schema_of(std::type_identity<FileEdit>) {
  using F = FileEdit;
  // Both texts are required, so replacing something with nothing takes an explicit "new":"" and
  // not a missing key.
  static const auto schema = request_variant<F>("FileEdit", {
      required_field<&F::host>("host"),
      required_field<&F::path>("path"),
      required_field<&F::old>("old"),
      required_field<&F::new_>("new"),
      defaulted_field<&F::replace_all>("replace_all"),
      defaulted_field<&F::backup>("backup"),
      defaulted_field<&F::sudo>("sudo"),
      defaulted_field<&F::secrets>("secrets"),
  });
  return schema;
}

const JsonRecordSchema<FileLs>& json_schema_of(std::type_identity<FileLs>) {
  static const auto schema = request_variant<FileLs>("FileLs", {
      required_field<&FileLs::host>("host"),
      required_field<&FileLs::path>("path"),
  });
  return schema;
}

// Shaped like FileLs; only the variant name and the record type tell them apart.
const JsonRecordSchema<FileStat>& json_schema_of(std::type_identity<FileStat>) {
  static const auto schema = request_variant<FileStat>("FileStat", {
      required_field<&FileStat::host>("host"),
      required_field<&FileStat::path>("path"),
  });
  return schema;
}

const JsonRecordSchema<Copy>& json_schema_of(std::type_identity<Copy>) {
  // Combines two writer styles. One local source and no options give
  // {"srcs":[{"path":"/a"}],"dst":{"host":"h","path":"/b"},"sudo":false,"mode":null,"opts":{}}:
  // the outer keys are all written, the nested records drop what is unset.
  static const auto schema = request_variant<Copy>("Copy", {
      required_field<&Copy::srcs>("srcs"),
      required_field<&Copy::dst>("dst"),
      defaulted_field<&Copy::sudo>("sudo"),
      optional_field<&Copy::mode>("mode"),
      defaulted_field<&Copy::opts>("opts"),
  });
  return schema;
}

const JsonRecordSchema<Status>& json_schema_of(std::type_identity<Status>) {
  // `top` is required between two fields that are not. The array form goes by position, so the
  // order of these lines is part of the format.
  static const auto schema = request_variant<Status>("Status", {
      required_field<&Status::host>("host"),
      defaulted_field<&Status::only>("only"),
      required_field<&Status::top>("top", kUsize),
      defaulted_field<&Status::sudo>("sudo"),
  });
  return schema;
}

// The four keys are all required, `series` included, so no field falls back to the record's
// initial value when read.
const JsonRecordSchema<Perf>& json_schema_of(std::type_identity<Perf>) {
  static const auto schema = request_variant<Perf>("Perf", {
      required_field<&Perf::host>("host"),
      required_field<&Perf::duration_ms>("duration_ms"),
      required_field<&Perf::interval_ms>("interval_ms"),
      required_field<&Perf::series>("series"),
  });
  return schema;
}

const JsonRecordSchema<Diag>& json_schema_of(std::type_identity<Diag>) {
  static const auto schema = request_variant<Diag>("Diag", {
      required_field<&Diag::host>("host"),
      defaulted_field<&Diag::sudo>("sudo"),
  });
  return schema;
}

const JsonRecordSchema<Logs>& json_schema_of(std::type_identity<Logs>) {
  // The five filters are written as null when unset, so the object has eight keys whatever was
  // asked for; the reader needs only `host` and `tail`.
  static const auto schema = request_variant<Logs>("Logs", {
      required_field<&Logs::host>("host"),
      optional_field<&Logs::unit>("unit"),
      optional_field<&Logs::file>("file"),
      optional_field<&Logs::since>("since"),
      optional_field<&Logs::grep>("grep"),
      optional_field<&Logs::priority>("priority"),
      required_field<&Logs::tail>("tail", kUsize),
      defaulted_field<&Logs::sudo>("sudo"),
  });
  return schema;
}

const JsonRecordSchema<ForwardAdd>& json_schema_of(std::type_identity<ForwardAdd>) {
  // A host alone is enough to pass this schema; the three optional keys are not checked against
  // each other.
  static const auto schema = request_variant<ForwardAdd>("ForwardAdd", {
      required_field<&ForwardAdd::host>("host"),
      optional_field<&ForwardAdd::local>("local"),
      optional_field<&ForwardAdd::remote>("remote"),
      optional_field<&ForwardAdd::dynamic>("dynamic"),
  });
  return schema;
}

// Takes only the id of the forward; its host is not part of the request.
const JsonRecordSchema<ForwardStop>& json_schema_of(std::type_identity<ForwardStop>) {
  static const auto schema = request_variant<ForwardStop>("ForwardStop", {required_field<&ForwardStop::id>("id")});
  return schema;
}

}  // namespace req

}  // namespace pelk
