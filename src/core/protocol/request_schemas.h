// The JSON schemas of the request records, for code that reads or writes them (or records that nest
// them, such as the configuration's responders) with the schema engine of core/json/schema.h.
#pragma once

#include <type_traits>

#include "core/json/schema_fwd.h"
#include "core/protocol/request.h"

namespace pelk {

// The tag argument carries only a type, since C++ cannot overload on return type alone. One
// type_identity does not convert to another, so the overload for a base or similar record is never
// picked by accident. A caller needs no instance of the record to ask for its schema.
const JsonRecordSchema<ExecParams>& json_schema_of(std::type_identity<ExecParams>);
// Callers get a reference, so the definition has to return an object that outlives the call, such
// as a function-local static.
const JsonRecordSchema<ResponderRule>& json_schema_of(std::type_identity<ResponderRule>);
const JsonRecordSchema<OpenParams>& json_schema_of(std::type_identity<OpenParams>);
const JsonRecordSchema<WaitSpec>& json_schema_of(std::type_identity<WaitSpec>);
const JsonRecordSchema<JobStartParams>& json_schema_of(std::type_identity<JobStartParams>);
const JsonRecordSchema<Endpoint>& json_schema_of(std::type_identity<Endpoint>);
// CopyOptions and req::Copy are separate types with separate tags, so each needs its own overload
// and neither schema stands in for the other.
const JsonRecordSchema<CopyOptions>& json_schema_of(std::type_identity<CopyOptions>);

namespace req {
// These overloads sit in req because argument-dependent lookup searches the namespace of the tag's
// template argument. For a record defined in req, that search covers req but not the enclosing
// pelk, so generic code that relies on it would miss an overload moved outward. Inside req,
// ordinary lookup stops at these declarations, yet a tag for a record defined in pelk, such as
// ResponderRule, still reaches its overload through the same search.
const JsonRecordSchema<Shutdown>& json_schema_of(std::type_identity<Shutdown>);
const JsonRecordSchema<HostTest>& json_schema_of(std::type_identity<HostTest>);
const JsonRecordSchema<HostTrust>& json_schema_of(std::type_identity<HostTrust>);
const JsonRecordSchema<HostDisconnect>& json_schema_of(std::type_identity<HostDisconnect>);
const JsonRecordSchema<KeyDeploy>& json_schema_of(std::type_identity<KeyDeploy>);
const JsonRecordSchema<ExecStart>& json_schema_of(std::type_identity<ExecStart>);
const JsonRecordSchema<OperationStatus>& json_schema_of(std::type_identity<OperationStatus>);
const JsonRecordSchema<OperationWait>& json_schema_of(std::type_identity<OperationWait>);
const JsonRecordSchema<OperationRead>& json_schema_of(std::type_identity<OperationRead>);
const JsonRecordSchema<OperationCancel>& json_schema_of(std::type_identity<OperationCancel>);
const JsonRecordSchema<SessionRun>& json_schema_of(std::type_identity<SessionRun>);
const JsonRecordSchema<SessionSend>& json_schema_of(std::type_identity<SessionSend>);
const JsonRecordSchema<SessionRead>& json_schema_of(std::type_identity<SessionRead>);
const JsonRecordSchema<SessionExpect>& json_schema_of(std::type_identity<SessionExpect>);
const JsonRecordSchema<SessionScreen>& json_schema_of(std::type_identity<SessionScreen>);
const JsonRecordSchema<SessionPeek>& json_schema_of(std::type_identity<SessionPeek>);
const JsonRecordSchema<SessionResize>& json_schema_of(std::type_identity<SessionResize>);
const JsonRecordSchema<SessionClose>& json_schema_of(std::type_identity<SessionClose>);
const JsonRecordSchema<JobStatus>& json_schema_of(std::type_identity<JobStatus>);
const JsonRecordSchema<JobLogs>& json_schema_of(std::type_identity<JobLogs>);
const JsonRecordSchema<JobWait>& json_schema_of(std::type_identity<JobWait>);
const JsonRecordSchema<JobKill>& json_schema_of(std::type_identity<JobKill>);
const JsonRecordSchema<JobRm>& json_schema_of(std::type_identity<JobRm>);
const JsonRecordSchema<JobList>& json_schema_of(std::type_identity<JobList>);
const JsonRecordSchema<JobPrune>& json_schema_of(std::type_identity<JobPrune>);
const JsonRecordSchema<FileRead>& json_schema_of(std::type_identity<FileRead>);
const JsonRecordSchema<FileWrite>& json_schema_of(std::type_identity<FileWrite>);
const JsonRecordSchema<FileEdit>& json_schema_of(std::type_identity<FileEdit>);
const JsonRecordSchema<FileLs>& json_schema_of(std::type_identity<FileLs>);
const JsonRecordSchema<FileStat>& json_schema_of(std::type_identity<FileStat>);
const JsonRecordSchema<Copy>& json_schema_of(std::type_identity<Copy>);
// Each definition must be in this same namespace with the same tag. One written in pelk, or with
// another record in the tag, declares a different function, and a caller of this one then fails at
// link time.
const JsonRecordSchema<Status>& json_schema_of(std::type_identity<Status>);
const JsonRecordSchema<Perf>& json_schema_of(std::type_identity<Perf>);
const JsonRecordSchema<Diag>& json_schema_of(std::type_identity<Diag>);
const JsonRecordSchema<Logs>& json_schema_of(std::type_identity<Logs>);
const JsonRecordSchema<ForwardAdd>& json_schema_of(std::type_identity<ForwardAdd>);
const JsonRecordSchema<ForwardStop>& json_schema_of(std::type_identity<ForwardStop>);
}  // namespace req

}  // namespace pelk
