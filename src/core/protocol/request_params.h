// The parameters of the local channel's methods, one record each (a few records are shared:
// `exec_start` carries an ExecParams). Which method takes which record is core/protocol/request.h.
// Each method's record also says what the audit trail names of it (`audit_fields()`; the longer
// ones are in request_audit.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/request_audit.h"
#include "core/protocol/responder_rule.h"

namespace pelk {

using EnvPair = std::pair<std::string, std::string>;
// Name/value pairs in the order given; a name may repeat.
using EnvPairs = std::vector<EnvPair>;

// The command of `exec` and `exec_start`. Its compact JSON text is canonical: the operations registry
// digests it to recognise a resubmitted operation, so it has exactly one writer.
struct ExecParams {
  // The wire order of the keys comes from the schema in request_schemas.cpp, not from this
  // declaration. A field added here stays off the wire until it has an entry there, and such an
  // entry changes the canonical text and with it the digest.
  std::string host;
  std::string command;
  // Unset and 0 are different requests: the first is written as null, the second as 0, and the two
  // texts have different digests.
  std::optional<std::uint64_t> timeout_ms;
  bool sudo = false;
  std::optional<std::string> cwd;
  // A vector rather than a map, so order and repeats survive. A=1 then B=2 is not equal to B=2
  // then A=1, and the two give different canonical texts.
  EnvPairs env;
  EnvPairs env_secrets;  // variable name, then the name of a stored secret
  // With the command, the part of the record that can grow large; request_text_size_hint() counts
  // both.
  std::optional<std::string> stdin_b64;
  std::optional<std::uint64_t> max_output;
  bool pty = false;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> parallel;
  // With sudo set, the command "ls" is recorded as "[sudo] ls". The environment and the input are
  // not passed on to the trail.
  AuditFields audit_fields() const;
  bool operator==(const ExecParams&) const = default;
};

// What opening a session takes. Only the host is required on the wire; a missing key leaves its
// field at the default shown here.
struct OpenParams {
  std::string host;
  std::optional<std::string> name;
  // At most 65535, as for `rows`. Unset is kept apart from 0, so the choice of a size can be left
  // to the receiver.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::vector<ResponderRule> responders;
  std::optional<std::string> encoding;
  std::optional<std::string> term;
  bool no_autofill = false;
  std::vector<std::string> busy_patterns;
  // This and `agent` are left out of the text at their defaults, while the other fields are
  // written even when unset.
  bool persist = false;
  std::optional<std::string> agent;
  // The responders carry replies to be typed, and none of them reaches the trail through here.
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const OpenParams&) const = default;
};

// The screen condition that ends a wait; all fields at their defaults is the empty condition.
struct WaitSpec {
  // Each field is left out of the text at its default, so the empty condition is written as {}.
  std::optional<std::string> until;
  std::optional<std::string> gone;
  // Unset means no such condition; a 0 is a set value and is written.
  std::optional<std::uint64_t> stable_ms;
  bool run_end = false;
  bool operator==(const WaitSpec&) const = default;
};

struct JobStartParams {
  std::string host;
  std::string command;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  bool sudo = false;
  EnvPairs env;
  EnvPairs env_secrets;
  // The name, the working directory and the environment stay out of the trail; the command is
  // passed raw, as AuditFields expects it.
  AuditFields audit_fields() const { return {.host = host, .command = command}; }
  bool operator==(const JobStartParams&) const = default;
};

// One side of a copy; no host is this machine.
struct Endpoint {
  // In the route of a copy, host "web" with path "/b" reads "web:/b", and without a host just
  // "/b".
  std::optional<std::string> host;
  std::string path;
  bool operator==(const Endpoint&) const = default;
};

// Each option is off or empty by default and is written only when it is set.
struct CopyOptions {
  bool checksum = false;
  std::vector<std::string> exclude;
  // The underscore is there because `delete` is a C++ keyword; the schema maps the field to the
  // plain key.
  bool delete_ = false;  // key "delete"
  bool dry_run = false;
  bool links = false;
  bool verify = false;
  bool all = false;
  bool operator==(const CopyOptions&) const = default;
};

// The parameters of each method, named after its variant. These live apart from the result records of
// the same names (a `req::JobStatus` asks, a result `JobStatus` answers).
namespace req {

// Having no data members is what makes this a unit variant: the writer leaves the params out and
// the reader takes only null. A member added here would switch both to an object and call for a
// schema.
struct Ping {
  AuditFields audit_fields() const { return {}; }
  bool operator==(const Ping&) const = default;
};
// `force`: once the stop's wait is up, what still runs is cancelled and answered with the stop;
// without it the daemon lets what it admitted finish and answer first. An unforced shutdown is a
// unit variant on the wire, as daemons of earlier builds know it.
struct Shutdown {
  // Decides the wire form: false is written without params, true as {"force":true}. Because of
  // this member the record is not an empty type, so request_json.cpp singles it out by name.
  bool force = false;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const Shutdown&) const = default;
};
struct DaemonStatus {
  AuditFields audit_fields() const { return {}; }
  bool operator==(const DaemonStatus&) const = default;
};
struct HostTest {
  std::string host;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const HostTest&) const = default;
};
struct HostTrust {
  std::string host;
  std::optional<std::string> fingerprint;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const HostTrust&) const = default;
};
struct HostDisconnect {
  std::string host;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const HostDisconnect&) const = default;
};
struct KeyDeploy {
  std::string host;
  std::string key;
  // The key stays out of the trail; only the host it goes to is named.
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const KeyDeploy&) const = default;
};
struct ExecStart {
  // Names the operation, and is the target in the trail beside the host and command of `params`.
  std::string id;
  // Nested under its own key, so the request's params look like
  // {"id":"x","params":{"host":"h","command":"ls"}}.
  ExecParams params;
  AuditFields audit_fields() const;
  bool operator==(const ExecStart&) const = default;
};
struct OperationStatus {
  std::string id;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const OperationStatus&) const = default;
};
struct OperationWait {
  std::string id;
  // The 0 is only the C++ initial value: the schema requires the key, so a request without it is
  // refused rather than read as zero.
  std::uint64_t timeout_ms = 0;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const OperationWait&) const = default;
};
// Asks for a piece of one stream of an operation's output. `stream`, `offset` and `limit` are
// required on the wire, `host` is not.
struct OperationRead {
  std::string id;
  std::optional<std::string> host;
  std::string stream;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const OperationRead&) const = default;
};
struct OperationCancel {
  std::string id;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const OperationCancel&) const = default;
};
struct OperationList {
  AuditFields audit_fields() const { return {}; }
  bool operator==(const OperationList&) const = default;
};
struct SessionRun {
  std::string id;
  std::string command;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> agent;
  AuditFields audit_fields() const { return {.target = id, .command = command}; }
  bool operator==(const SessionRun&) const = default;
};
// Input for a session. `text`, `keys` and `enter` are independent, and nothing in the record
// demands that one of them is set.
struct SessionSend {
  std::string id;
  // Unset and empty differ in the trail: an empty text is recorded as "[text: 0 chars]", an unset
  // one as an empty command.
  std::optional<std::string> text;
  std::optional<std::string> keys;
  bool enter = false;
  std::uint64_t wait_ms = 0;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> if_prompt;
  // Changes the label in the trail: a five-character text is "[paste: 5 chars]" instead of "[text:
  // 5 chars]".
  bool paste = false;
  // A condition on the screen, separate from `wait_ms`. It may be missing from the request, while
  // `wait_ms` and `timeout_ms` may not.
  WaitSpec wait;
  std::optional<std::string> agent;
  AuditFields audit_fields() const;
  bool operator==(const SessionSend&) const = default;
};
struct SessionRead {
  std::string id;
  std::uint64_t wait_ms = 0;
  std::uint64_t timeout_ms = 0;
  WaitSpec wait;
  std::optional<std::string> agent;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionRead&) const = default;
};
struct SessionExpect {
  std::string id;
  std::string pattern;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> agent;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionExpect&) const = default;
};
struct SessionScreen {
  std::string id;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionScreen&) const = default;
};
struct SessionPeek {
  std::string id;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionPeek&) const = default;
};
struct SessionResize {
  // Both sizes are required here, unlike in OpenParams, where they may be left unset.
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionResize&) const = default;
};
struct SessionClose {
  std::string id;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionClose&) const = default;
};
struct SessionList {
  AuditFields audit_fields() const { return {}; }
  bool operator==(const SessionList&) const = default;
};
struct JobStatus {
  std::string id;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const JobStatus&) const = default;
};
struct JobLogs {
  std::string id;
  // The record lets `offset` and `tail` both be set or both be missing; it gives neither
  // precedence.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> tail;
  std::uint64_t max_bytes = 0;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const JobLogs&) const = default;
};
struct JobWait {
  std::string id;
  std::uint64_t timeout_ms = 0;
  std::uint64_t tail = 0;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const JobWait&) const = default;
};
struct JobKill {
  std::string id;
  std::string signal;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const JobKill&) const = default;
};
struct JobRm {
  std::string id;
  AuditFields audit_fields() const { return {.target = id}; }
  bool operator==(const JobRm&) const = default;
};
struct JobList {
  std::optional<std::string> host;
  bool all = false;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const JobList&) const = default;
};
struct JobPrune {
  std::optional<std::string> host;
  // A missing key reads as 0, and a missing host stays unset, also in the trail.
  std::uint64_t older_than_secs = 0;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const JobPrune&) const = default;
};
struct FileRead {
  std::string host;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool sudo = false;
  std::optional<std::string> encoding;
  AuditFields audit_fields() const { return {.host = host, .target = path}; }
  bool operator==(const FileRead&) const = default;
};
struct FileWrite {
  std::string host;
  std::string path;
  // The whole content travels inside the request, so the size hint counts its length. The trail
  // gets only the host and path.
  std::string content_b64;
  std::optional<std::string> mode;
  bool backup = false;
  bool mkdirs = false;
  bool sudo = false;
  std::optional<std::string> expect_sha256;
  bool secrets = false;
  AuditFields audit_fields() const { return {.host = host, .target = path}; }
  bool operator==(const FileWrite&) const = default;
};
struct FileEdit {
  std::string host;
  std::string path;
  std::string old;
  // `new` is a C++ keyword, hence the underscore. Neither this text nor `old` goes to the trail.
  std::string new_;  // key "new"
  bool replace_all = false;
  bool backup = false;
  bool sudo = false;
  bool secrets = false;
  AuditFields audit_fields() const { return {.host = host, .target = path}; }
  bool operator==(const FileEdit&) const = default;
};
struct FileLs {
  std::string host;
  std::string path;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const FileLs&) const = default;
};
struct FileStat {
  std::string host;
  std::string path;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const FileStat&) const = default;
};
struct Copy {
  std::vector<Endpoint> srcs;
  Endpoint dst;
  bool sudo = false;
  std::optional<std::string> mode;
  CopyOptions opts;
  // The host is the first one found among the sources, else the target's. For sources /a and
  // web:/b copied to db:/c the trail gets host "web" and target "/a web:/b -> db:/c".
  AuditFields audit_fields() const;
  bool operator==(const Copy&) const = default;
};
struct Status {
  std::string host;
  std::vector<std::string> only;
  std::uint64_t top = 0;
  bool sudo = false;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const Status&) const = default;
};
struct Perf {
  std::string host;
  std::uint64_t duration_ms = 0;
  std::uint64_t interval_ms = 0;
  // Required on the wire although it is a flag; the `sudo` flags may be left out.
  bool series = false;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const Perf&) const = default;
};
struct Diag {
  std::string host;
  bool sudo = false;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const Diag&) const = default;
};
struct Logs {
  // The five optional filters are independent fields, and the record does not rule out any
  // combination.
  std::string host;
  std::optional<std::string> unit;
  std::optional<std::string> file;
  std::optional<std::string> since;
  std::optional<std::string> grep;
  std::optional<std::string> priority;
  std::uint64_t tail = 0;
  bool sudo = false;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const Logs&) const = default;
};
struct ForwardAdd {
  std::string host;
  // Nothing in the record or its schema ties `local`, `remote` and `dynamic` together, so code
  // that takes the record must cope with none or several being set.
  std::optional<std::string> local;
  std::optional<std::string> remote;
  std::optional<std::string> dynamic;
  AuditFields audit_fields() const { return {.host = host}; }
  bool operator==(const ForwardAdd&) const = default;
};
struct ForwardList {
  AuditFields audit_fields() const { return {}; }
  bool operator==(const ForwardList&) const = default;
};
struct ForwardStop {
  std::string id;
  AuditFields audit_fields() const { return {}; }
  bool operator==(const ForwardStop&) const = default;
};

}  // namespace req

}  // namespace pelk
