// Every method's params as the daemon and the MCP server read them: each row is read on all four roads
// (JSON text with the method first or last, value tree with the method first or last) and must give the
// same request, which is then written back, or the same message.
#include <string>

#include "core/protocol/request_methods.h"
#include "core/protocol/request_test_support.h"

namespace pelk {
namespace {

using test::Road;

// One row of the table: a method, the params sent to it, and the single outcome that every road
// must give. The two views do not own their text, so they have to point at something that outlives
// the table, as the string literals in the rows do. The expected text is an owned string because
// some rows build it at start-up by joining kExecMinimal with other pieces.
struct Case {
  // The name as it stands in the request, for example host_test; error messages use the other
  // spelling, Request::HostTest. It has to be a name that request_method_index knows, or the
  // coverage test stops at this row, whether the row expects success or an error.
  std::string_view method;
  // Empty text and the text null are different inputs. For host_test the first gives "missing
  // field `params`" and the second "invalid type: null, expected struct variant
  // Request::HostTest", while ping accepts both. A string value needs its own JSON quotes inside
  // the raw literal, as in the host_test row that sends "web1" in place of an object.
  std::string_view params;  // JSON text; empty: no params key
  // Decides how expect is understood, and also whether the row counts towards the coverage test.
  // It is set through Ok and Err rather than by hand in the rows.
  bool ok;
  // In an ok row, empty text means that the request is written back with no params key, as for
  // shutdown with force set to false. The text is compared character by character, so member order
  // and spacing matter: host_trust sent with fingerprint first must still come back with host
  // first. An error is given here without the "error: " prefix, which expected_outcome adds.
  std::string expect;       // the params the encoder writes back (ok), else the error message
};

// A row that must be read successfully. The params may have any accepted shape, while the last
// argument is the one form the encoder writes. The two differ when defaults are filled in, unknown
// members are dropped or an array is turned into an object: session_open with ["web1"] and with
// {"host":"web1"} both expect kOpenMinimal. The expected text is taken by value and moved into the
// row, so literals and joined strings both work.
Case Ok(std::string_view m, std::string_view p, std::string e) { return {m, p, true, std::move(e)}; }
// A row that must be refused, with the reader's whole message. Only one fault is reported, so a
// row with several also pins which one wins. A wrong type is met while the members are being read,
// and missing members are looked for afterwards: key_deploy with {"key":7} complains about the
// integer and not about the absent host. When several members are missing, the one declared first
// is named, so exec with {} reports host and not command.
Case Err(std::string_view m, std::string_view p, std::string e) { return {m, p, false, std::move(e)}; }

// What the encoder writes for an exec that was given only a host and a command. All 12 members are
// spelled out, with null for unset options, false for flags and [] for lists, so a member added to
// the encoder's output changes this text. The object and array forms of exec share it, and
// exec_start nests it under its own params key. It has to stay above kCases: objects in one source
// file are initialised in the order of their definitions, and the table copies this string while
// it is being built.
const std::string kExecMinimal =
    R"({"host":"h","command":"c","timeout_ms":null,"sudo":false,"cwd":null,"env":[],"env_secrets":[],)"
    R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})";
// What the encoder writes for a session_open that was given only a host. It has nine keys although
// the struct has 11 elements, because persist and agent are written only when they carry
// something: persist when it is true, agent when it is set. A request with persist false therefore
// comes back without that key, while one with persist true and an agent gets both at the end. Like
// kExecMinimal, it must be defined before the table that copies it.
const std::string kOpenMinimal =
    R"({"host":"web1","name":null,"cols":null,"rows":null,"responders":[],"encoding":null,"term":null,)"
    R"("no_autofill":false,"busy_patterns":[]})";

// Rules that hold across the rows: member names are case-sensitive and unknown ones are ignored,
// so "Host" never stands in for "host". A null equals absence for an optional member such as cwd,
// but is refused for a flag, list or nested struct that merely has a default, such as sudo, env or
// wait. Whole params may be an array only for exec, session_open and job_start. Integers are
// neither rounded nor clamped: 1.0 is refused for timeout_ms, and cols takes 65535 but not 65536.
// Only rows with the same outcome on all four roads belong here.
const Case kCases[] = {
    // Methods without params.
    Ok("ping", "", ""),
    Ok("ping", "null", ""),
    Err("ping", "{}", "invalid type: map, expected unit variant Request::Ping"),
    Err("ping", "[]", "invalid type: sequence, expected unit variant Request::Ping"),
    Ok("shutdown", "", ""),
    Ok("daemon_status", "null", ""),
    Ok("operation_list", "", ""),
    Err("shutdown", "false", "invalid type: boolean `false`, expected unit variant Request::Shutdown"),
    // A forced shutdown carries params; without force it is the unit variant again.
    Ok("shutdown", R"({"force":true})", R"({"force":true})"),
    Ok("shutdown", R"({"force":false})", ""),
    Ok("shutdown", "{}", ""),
    Err("shutdown", R"({"force":1})", "invalid type: integer `1`, expected a boolean"),
    Err("daemon_status", "0", "invalid type: integer `0`, expected unit variant Request::DaemonStatus"),
    Err("operation_list", R"("x")", "invalid type: string \"x\", expected unit variant Request::OperationList"),
    Ok("session_list", "null", ""),
    Ok("forward_list", "", ""),
    Err("forward_list", "{}", "invalid type: map, expected unit variant Request::ForwardList"),

    // Host and key.
    Ok("host_test", R"({"host":"web1"})", R"({"host":"web1"})"),
    Err("host_test", "", "missing field `params`"),
    Err("host_test", "null", "invalid type: null, expected struct variant Request::HostTest"),
    Err("host_test", R"(["web1"])", "invalid type: sequence, expected struct variant Request::HostTest"),
    Err("host_test", R"("web1")", "invalid type: string \"web1\", expected struct variant Request::HostTest"),
    Err("host_test", "{}", "missing field `host`"),
    Err("host_test", R"({"host":["web1"]})", "invalid type: sequence, expected a string"),
    Err("host_test", R"({"host":null})", "invalid type: null, expected a string"),
    Ok("host_test", R"({"host":"web1","port":22,"user":"root","x":{"y":[1,{}]}})", R"({"host":"web1"})"),
    Err("host_test", R"({"Host":"web1"})", "missing field `host`"),
    Ok("host_trust", R"({"host":"web1"})", R"({"host":"web1"})"),
    Ok("host_trust", R"({"host":"web1","fingerprint":null})", R"({"host":"web1"})"),
    Ok("host_trust", R"({"fingerprint":"SHA256:x","host":"web1"})", R"({"host":"web1","fingerprint":"SHA256:x"})"),
    Err("host_trust", R"({"host":"web1","fingerprint":5})", "invalid type: integer `5`, expected a string"),
    Ok("host_disconnect", R"({"host":"web1"})", R"({"host":"web1"})"),
    Err("host_disconnect", "{}", "missing field `host`"),
    Ok("key_deploy", R"({"host":"web1","key":"k1"})", R"({"host":"web1","key":"k1"})"),
    Err("key_deploy", R"({"host":"web1"})", "missing field `key`"),
    Err("key_deploy", R"({"key":"k1"})", "missing field `host`"),
    Err("key_deploy", R"({"host":7,"key":"k1"})", "invalid type: integer `7`, expected a string"),
    Err("key_deploy", R"({"key":7})", "invalid type: integer `7`, expected a string"),

    // Exec and operations.
    Ok("exec", R"({"host":"h","command":"c"})", kExecMinimal),
    Ok("exec", R"(["h","c"])", kExecMinimal),
    Ok("exec", R"(["h","c",5000,true])",
       R"({"host":"h","command":"c","timeout_ms":5000,"sudo":true,"cwd":null,"env":[],"env_secrets":[],)"
       R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})"),
    Ok("exec", R"({"host":"h","command":"c","timeout_ms":null,"cwd":null,"max_output":null,"parallel":null})",
       kExecMinimal),
    Ok("exec", R"({"host":"h","Host":"b","command":"c","timeout":9,"stdin":"x"})", kExecMinimal),
    Ok("exec", R"({"host":"h","command":"c","env":[["A","1"],["A","2"]],"env_secrets":[["V","s1"]]})",
       R"({"host":"h","command":"c","timeout_ms":null,"sudo":false,"cwd":null,"env":[["A","1"],["A","2"]],)"
       R"("env_secrets":[["V","s1"]],"stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null})"),
    Ok("exec", R"({"host":"","command":"","timeout_ms":0,"stdin_b64":"not base64"})",
       R"({"host":"","command":"","timeout_ms":0,"sudo":false,"cwd":null,"env":[],"env_secrets":[],)"
       R"("stdin_b64":"not base64","max_output":null,"pty":false,"encoding":null,"parallel":null})"),
    Err("exec", R"(["h"])", "invalid length 1, expected struct ExecParams with 12 elements"),
    Err("exec", "[]", "invalid length 0, expected struct ExecParams with 12 elements"),
    // A null in an exec's params is named by each road (RequestFrame.WhatEachRoadNamesOnItsOwn).
    Err("exec", R"({"command":"c"})", "missing field `host`"),
    Err("exec", "{}", "missing field `host`"),
    Err("exec", R"({"host":"h"})", "missing field `command`"),
    Err("exec", R"("uptime")", "invalid type: string \"uptime\", expected struct ExecParams"),
    Err("exec", R"({"host":"h","command":"c","pty":"true"})", "invalid type: string \"true\", expected a boolean"),
    Err("exec", R"({"host":"h","command":"c","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"),
    Err("exec", R"({"host":"h","command":"c","timeout_ms":1e3})", "invalid type: floating point `1000.0`, expected u64"),
    Err("exec", R"({"host":"h","command":"c","timeout_ms":1.0})", "invalid type: floating point `1.0`, expected u64"),
    Err("exec", R"({"host":"h","command":"c","max_output":-1})", "invalid value: integer `-1`, expected usize"),
    Err("exec", R"({"host":"h","command":"c","parallel":1.5})", "invalid type: floating point `1.5`, expected usize"),
    Err("exec", R"({"host":"h","command":"c","env":{"A":"1"}})", "invalid type: map, expected a sequence"),
    Err("exec", R"({"host":"h","command":"c","env":["A=1"]})", "invalid type: string \"A=1\", expected a tuple of size 2"),
    Err("exec", R"({"host":"h","command":"c","env":[["A"]]})", "invalid length 1, expected a tuple of size 2"),
    Err("exec", R"({"host":"h","command":"c","env":[["A",1]]})", "invalid type: integer `1`, expected a string"),
    Ok("exec_start", R"({"id":"op1","params":{"host":"h","command":"c"}})",
       R"({"id":"op1","params":)" + std::string(kExecMinimal) + "}"),
    Ok("exec_start", R"({"params":["h","c"],"id":"op1"})", R"({"id":"op1","params":)" + std::string(kExecMinimal) + "}"),
    Err("exec_start", R"({"params":{"host":"h","command":"c"}})", "missing field `id`"),
    Err("exec_start", "{}", "missing field `id`"),
    Err("exec_start", R"({"id":"op1"})", "missing field `params`"),
    Err("exec_start", R"(["op1",{"host":"h","command":"c"}])", "invalid type: sequence, expected struct variant Request::ExecStart"),
    Err("exec_start", R"({"id":7,"params":["h","c"]})", "invalid type: integer `7`, expected a string"),
    Err("exec_start", R"({"id":"op1","params":["h"]})", "invalid length 1, expected struct ExecParams with 12 elements"),
    Ok("operation_status", R"({"id":"op1","host":"web1"})", R"({"id":"op1"})"),
    Err("operation_status", R"({"id":7})", "invalid type: integer `7`, expected a string"),
    Err("operation_status", R"(["op1"])", "invalid type: sequence, expected struct variant Request::OperationStatus"),
    Ok("operation_wait", R"({"id":"op1","timeout_ms":0})", R"({"id":"op1","timeout_ms":0})"),
    Err("operation_wait", R"({"id":"op1"})", "missing field `timeout_ms`"),
    Err("operation_wait", R"({"id":"op1","timeout_ms":null})", "invalid type: null, expected u64"),
    Err("operation_wait", R"({"timeout_ms":0})", "missing field `id`"),
    Ok("operation_read", R"({"id":"op1","stream":"stdout","offset":0,"limit":4096})",
       R"({"id":"op1","host":null,"stream":"stdout","offset":0,"limit":4096})"),
    Ok("operation_read", R"({"id":"op1","host":null,"stream":"both","offset":1,"limit":2})",
       R"({"id":"op1","host":null,"stream":"both","offset":1,"limit":2})"),
    Ok("operation_read", R"({"id":"op1","host":"h","stream":"stderr","offset":1,"limit":2})",
       R"({"id":"op1","host":"h","stream":"stderr","offset":1,"limit":2})"),
    Err("operation_read", R"({"id":"op1","stream":"stdout","limit":1})", "missing field `offset`"),
    Err("operation_read", R"({"id":"op1","offset":1})", "missing field `stream`"),
    Err("operation_read", R"({"id":"op1","stream":"s","offset":1})", "missing field `limit`"),
    Err("operation_read", R"({"id":"o","stream":"s","offset":-1,"limit":1})", "invalid value: integer `-1`, expected u64"),
    Err("operation_read", R"({"id":"o","stream":"s","offset":1,"limit":-1})", "invalid value: integer `-1`, expected usize"),
    Err("operation_read", R"({"id":"o","host":5})", "invalid type: integer `5`, expected a string"),
    Ok("operation_cancel", R"({"id":"op1"})", R"({"id":"op1"})"),

    // Sessions.
    Ok("session_open", R"({"host":"web1"})", kOpenMinimal),
    Ok("session_open", R"(["web1"])", kOpenMinimal),
    Ok("session_open", R"({"host":"web1","colour":"red","Host":"x","name":null,"cols":null,"term":null,"agent":null})",
       kOpenMinimal),
    Ok("session_open", R"(["h","n",120,40])",
       R"({"host":"h","name":"n","cols":120,"rows":40,"responders":[],"encoding":null,"term":null,)"
       R"("no_autofill":false,"busy_patterns":[]})"),
    Ok("session_open",
       R"({"host":"h","cols":65535,"rows":0,"responders":[{"pattern":"[Pp]assword:","reply":"{sudo_password}"},)"
       R"(["y/n","y",false]],"persist":true,"agent":"a","no_autofill":true,"busy_patterns":["b"],"encoding":"gbk",)"
       R"("term":"vt100"})",
       R"({"host":"h","name":null,"cols":65535,"rows":0,"responders":[{"pattern":"[Pp]assword:",)"
       R"("reply":"{sudo_password}","enter":true},{"pattern":"y/n","reply":"y","enter":false}],"encoding":"gbk",)"
       R"("term":"vt100","no_autofill":true,"busy_patterns":["b"],"persist":true,"agent":"a"})"),
    Ok("session_open", R"({"host":"h","persist":false})",
       R"({"host":"h","name":null,"cols":null,"rows":null,"responders":[],"encoding":null,"term":null,)"
       R"("no_autofill":false,"busy_patterns":[]})"),
    Err("session_open", "{}", "missing field `host`"),
    Err("session_open", R"({"name":"x"})", "missing field `host`"),
    Err("session_open", "[]", "invalid length 0, expected struct OpenParams with 11 elements"),
    Err("session_open", R"("h")", "invalid type: string \"h\", expected struct OpenParams"),
    Err("session_open", "null", "invalid type: null, expected struct OpenParams"),
    Err("session_open", R"({"host":"h","cols":65536})", "invalid value: integer `65536`, expected u16"),
    Err("session_open", R"({"host":"h","rows":-1})", "invalid value: integer `-1`, expected u16"),
    Err("session_open", R"({"host":"h","cols":1.5})", "invalid type: floating point `1.5`, expected u16"),
    Err("session_open", R"({"host":"h","no_autofill":1})", "invalid type: integer `1`, expected a boolean"),
    Err("session_open", R"({"host":"h","persist":null})", "invalid type: null, expected a boolean"),
    Err("session_open", R"({"host":"h","responders":null})", "invalid type: null, expected a sequence"),
    Err("session_open", R"({"host":"h","responders":{}})", "invalid type: map, expected a sequence"),
    Err("session_open", R"({"host":"h","responders":[5]})", "invalid type: integer `5`, expected struct ResponderRule"),
    Err("session_open", R"({"host":"h","responders":[["x"]]})", "invalid length 1, expected struct ResponderRule with 3 elements"),
    Err("session_open", R"({"host":"h","responders":[[]]})", "invalid length 0, expected struct ResponderRule with 3 elements"),
    Err("session_open", R"({"host":"h","responders":[{"reply":"y"}]})", "missing field `pattern`"),
    Err("session_open", R"({"host":"h","responders":[{"pattern":"p"}]})", "missing field `reply`"),
    Err("session_open", R"({"host":"h","busy_patterns":["a",1]})", "invalid type: integer `1`, expected a string"),
    Err("session_open", R"({"host":"h","busy_patterns":null})", "invalid type: null, expected a sequence"),
    Ok("session_run", R"({"id":"s1","command":"ls -la","timeout_ms":90000})",
       R"({"id":"s1","command":"ls -la","timeout_ms":90000})"),
    Ok("session_run", R"({"id":"s1","command":"ls","timeout_ms":0,"agent":"claude"})",
       R"({"id":"s1","command":"ls","timeout_ms":0,"agent":"claude"})"),
    Err("session_run", R"({"id":"s1","command":"ls"})", "missing field `timeout_ms`"),
    Err("session_run", R"({"command":"ls"})", "missing field `id`"),
    Err("session_run", R"({"id":"s1","command":"ls","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"),
    Err("session_run", R"({"id":"s1","command":"ls","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"),
    Err("session_run", R"(["s1","ls",1000])", "invalid type: sequence, expected struct variant Request::SessionRun"),
    Ok("session_send", R"({"id":"s1","wait_ms":500,"timeout_ms":15000})",
       R"({"id":"s1","text":null,"keys":null,"enter":false,"wait_ms":500,"timeout_ms":15000,"if_prompt":null,)"
       R"("paste":false,"wait":{}})"),
    Ok("session_send", R"({"id":"s1","text":null,"wait_ms":1,"timeout_ms":1,"wait":[]})",
       R"({"id":"s1","text":null,"keys":null,"enter":false,"wait_ms":1,"timeout_ms":1,"if_prompt":null,)"
       R"("paste":false,"wait":{}})"),
    Ok("session_send",
       R"({"id":"s1","text":"y","keys":"enter,down*3","enter":true,"wait_ms":1,"timeout_ms":2,"if_prompt":"any",)"
       R"("paste":true,"wait":["done",null,2000,true],"agent":"a"})",
       R"({"id":"s1","text":"y","keys":"enter,down*3","enter":true,"wait_ms":1,"timeout_ms":2,"if_prompt":"any",)"
       R"("paste":true,"wait":{"until":"done","stable_ms":2000,"run_end":true},"agent":"a"})"),
    Ok("session_send", R"({"id":"s","wait_ms":1,"timeout_ms":1,"wait":{"until":"a","Until":"b","stable_ms":0,"run_end":false}})",
       R"({"id":"s","text":null,"keys":null,"enter":false,"wait_ms":1,"timeout_ms":1,"if_prompt":null,)"
       R"("paste":false,"wait":{"until":"a","stable_ms":0}})"),
    Ok("session_send", R"({"id":"s","wait_ms":1,"timeout_ms":1,"wait":{"stable_ms":null,"gone":"x"}})",
       R"({"id":"s","text":null,"keys":null,"enter":false,"wait_ms":1,"timeout_ms":1,"if_prompt":null,)"
       R"("paste":false,"wait":{"gone":"x"}})"),
    Err("session_send", R"({"id":"s1","text":"y","enter":true})", "missing field `wait_ms`"),
    Err("session_send", R"({"id":"s1","text":"y","enter":true,"wait_ms":1})", "missing field `timeout_ms`"),
    Err("session_send", R"({"id":"s1","keys":["enter"],"wait_ms":1,"timeout_ms":1})", "invalid type: sequence, expected a string"),
    Err("session_send", R"({"id":"s1","enter":null,"wait_ms":1,"timeout_ms":1})", "invalid type: null, expected a boolean"),
    Err("session_send", R"({"id":"s1","wait_ms":1,"timeout_ms":1,"wait":null})", "invalid type: null, expected struct WaitSpec"),
    Err("session_send", R"({"id":"s1","wait_ms":1,"timeout_ms":1,"wait":"x"})", "invalid type: string \"x\", expected struct WaitSpec"),
    Err("session_send", R"({"id":"s1","wait_ms":1,"timeout_ms":1,"wait":{"run_end":1}})", "invalid type: integer `1`, expected a boolean"),
    Ok("session_read", R"({"id":"s1","wait_ms":0,"timeout_ms":0})", R"({"id":"s1","wait_ms":0,"timeout_ms":0,"wait":{}})"),
    Ok("session_read", R"({"id":"s1","wait_ms":0,"timeout_ms":0,"wait":{},"agent":null})",
       R"({"id":"s1","wait_ms":0,"timeout_ms":0,"wait":{}})"),
    Err("session_read", R"({"id":"s1","wait_ms":0,"timeout_ms":0,"wait":null})", "invalid type: null, expected struct WaitSpec"),
    Err("session_read", R"({"id":"s1","wait_ms":0,"timeout_ms":0,"agent":5})", "invalid type: integer `5`, expected a string"),
    Err("session_read", "{}", "missing field `id`"),
    Err("session_read", R"({"id":"s1"})", "missing field `wait_ms`"),
    Err("session_read", R"({"id":"s1","wait_ms":10,"timeout_ms":"x"})", "invalid type: string \"x\", expected u64"),
    Ok("session_expect", R"({"id":"s","pattern":"\\$ $","timeout_ms":5})", R"({"id":"s","pattern":"\\$ $","timeout_ms":5})"),
    Err("session_expect", R"({"id":"s","timeout_ms":5,"agent":"a"})", "missing field `pattern`"),
    Err("session_expect", R"({"timeout_ms":5})", "missing field `id`"),
    Ok("session_screen", R"({"id":"s","extra":[1]})", R"({"id":"s"})"),
    Err("session_screen", R"(["s"])", "invalid type: sequence, expected struct variant Request::SessionScreen"),
    Ok("session_peek", R"({"id":""})", R"({"id":""})"),
    Ok("session_resize", R"({"id":"s","cols":65535,"rows":0})", R"({"id":"s","cols":65535,"rows":0})"),
    Err("session_resize", R"({"id":"s","cols":1})", "missing field `rows`"),
    Err("session_resize", R"({"id":"s","cols":null,"rows":1})", "invalid type: null, expected u16"),
    Err("session_resize", R"({"id":"s","cols":65536,"rows":1})", "invalid value: integer `65536`, expected u16"),
    Err("session_resize", R"({"id":"s","cols":-1,"rows":1})", "invalid value: integer `-1`, expected u16"),
    Ok("session_close", R"({"id":"s","host":"x"})", R"({"id":"s"})"),
    Err("session_close", R"(["s"])", "invalid type: sequence, expected struct variant Request::SessionClose"),

    // Jobs.
    Ok("job_start", R"({"host":"web1","command":"make all"})",
       R"({"host":"web1","command":"make all","name":null,"cwd":null,"sudo":false,"env":[],"env_secrets":[]})"),
    Ok("job_start", R"(["web1","make all"])",
       R"({"host":"web1","command":"make all","name":null,"cwd":null,"sudo":false,"env":[],"env_secrets":[]})"),
    Ok("job_start", R"(["web1","uptime",null,"/srv",true,[["A","1"]],[]])",
       R"({"host":"web1","command":"uptime","name":null,"cwd":"/srv","sudo":true,"env":[["A","1"]],"env_secrets":[]})"),
    Ok("job_start", R"({"host":"web1","command":"c","timeout_ms":5000,"Host":"x","name":null,"cwd":null})",
       R"({"host":"web1","command":"c","name":null,"cwd":null,"sudo":false,"env":[],"env_secrets":[]})"),
    Err("job_start", R"(["web1"])", "invalid length 1, expected struct JobStartParams with 7 elements"),
    Err("job_start", "[]", "invalid length 0, expected struct JobStartParams with 7 elements"),
    Err("job_start", R"({"command":"make"})", "missing field `host`"),
    Err("job_start", R"({"host":"web1"})", "missing field `command`"),
    Err("job_start", R"({"host":"w","command":"c","sudo":null})", "invalid type: null, expected a boolean"),
    Err("job_start", R"({"host":"w","command":"c","sudo":"true"})", "invalid type: string \"true\", expected a boolean"),
    Err("job_start", R"({"host":"w","sudo":5})", "invalid type: integer `5`, expected a boolean"),
    Err("job_start", R"({"host":"w","command":"c","env":{"A":"1"}})", "invalid type: map, expected a sequence"),
    Err("job_start", R"("make")", "invalid type: string \"make\", expected struct JobStartParams"),
    Err("job_start", "null", "invalid type: null, expected struct JobStartParams"),
    Ok("job_status", R"({"id":"j1"})", R"({"id":"j1"})"),
    Err("job_status", "{}", "missing field `id`"),
    Err("job_status", R"({"id":7})", "invalid type: integer `7`, expected a string"),
    Err("job_status", R"(["j1"])", "invalid type: sequence, expected struct variant Request::JobStatus"),
    Err("job_status", "null", "invalid type: null, expected struct variant Request::JobStatus"),
    Ok("job_logs", R"({"id":"j1","max_bytes":65536})", R"({"id":"j1","offset":null,"tail":null,"max_bytes":65536})"),
    Ok("job_logs", R"({"id":"j1","offset":null,"tail":null,"max_bytes":1})", R"({"id":"j1","offset":null,"tail":null,"max_bytes":1})"),
    Ok("job_logs", R"({"id":"j1","offset":7,"tail":20,"max_bytes":1})", R"({"id":"j1","offset":7,"tail":20,"max_bytes":1})"),
    Err("job_logs", R"({"id":"j1"})", "missing field `max_bytes`"),
    Err("job_logs", R"({"max_bytes":1})", "missing field `id`"),
    Err("job_logs", R"({"id":"j1","offset":-1,"max_bytes":1})", "invalid value: integer `-1`, expected u64"),
    Err("job_logs", R"({"id":"j1","tail":-1,"max_bytes":1})", "invalid value: integer `-1`, expected usize"),
    Err("job_logs", R"({"id":"j1","max_bytes":2.5})", "invalid type: floating point `2.5`, expected usize"),
    Ok("job_wait", R"({"id":"j1","timeout_ms":90000,"tail":20})", R"({"id":"j1","timeout_ms":90000,"tail":20})"),
    Err("job_wait", R"({"id":"j1","timeout_ms":90000})", "missing field `tail`"),
    Err("job_wait", R"({"id":"j1","tail":20})", "missing field `timeout_ms`"),
    Err("job_wait", R"({"id":"j1","timeout_ms":1,"tail":null})", "invalid type: null, expected usize"),
    Err("job_wait", R"({"timeout_ms":"90s"})", "invalid type: string \"90s\", expected u64"),
    Ok("job_kill", R"({"id":"j1","signal":"KILL"})", R"({"id":"j1","signal":"KILL"})"),
    Err("job_kill", R"({"id":"j1"})", "missing field `signal`"),
    Err("job_kill", "{}", "missing field `id`"),
    Err("job_kill", R"({"id":"j1","signal":9})", "invalid type: integer `9`, expected a string"),
    Ok("job_rm", R"({"id":"j1","extra":{"x":[1,2]}})", R"({"id":"j1"})"),
    Ok("job_list", "{}", R"({"host":null,"all":false})"),
    Ok("job_list", R"({"host":null,"all":true})", R"({"host":null,"all":true})"),
    Ok("job_list", R"({"host":"web1"})", R"({"host":"web1","all":false})"),
    Err("job_list", R"({"all":null})", "invalid type: null, expected a boolean"),
    Err("job_list", R"({"all":1})", "invalid type: integer `1`, expected a boolean"),
    Err("job_list", "null", "invalid type: null, expected struct variant Request::JobList"),
    Ok("job_prune", "{}", R"({"host":null,"older_than_secs":0})"),
    Ok("job_prune", R"({"older_than_secs":604800,"host":"web1"})", R"({"host":"web1","older_than_secs":604800})"),
    Err("job_prune", R"({"older_than_secs":null})", "invalid type: null, expected u64"),

    // Files.
    Ok("file_read", R"({"host":"web1","path":"/etc/hosts"})",
       R"({"host":"web1","path":"/etc/hosts","offset":null,"limit":null,"sudo":false,"encoding":null})"),
    Ok("file_read", R"({"host":"w","path":"p","offset":0,"limit":null,"sudo":true,"encoding":"gbk","follow":1})",
       R"({"host":"w","path":"p","offset":0,"limit":null,"sudo":true,"encoding":"gbk"})"),
    Err("file_read", R"({"host":"w","path":"p","offset":-1})", "invalid value: integer `-1`, expected usize"),
    Err("file_read", R"({"host":"w","path":"p","offset":2.5})", "invalid type: floating point `2.5`, expected usize"),
    Err("file_read", R"({"host":"w","path":"p","limit":"10"})", "invalid type: string \"10\", expected usize"),
    Err("file_read", R"({"host":"w"})", "missing field `path`"),
    Ok("file_write", R"({"host":"w","path":"p","content_b64":""})",
       R"({"host":"w","path":"p","content_b64":"","mode":null,"backup":false,"mkdirs":false,"sudo":false,)"
       R"("expect_sha256":null,"secrets":false})"),
    Ok("file_write",
       R"({"host":"w","path":"p","content_b64":"eA==","mode":"rwx","backup":true,"mkdirs":true,"sudo":true,)"
       R"("expect_sha256":"ab","secrets":true})",
       R"({"host":"w","path":"p","content_b64":"eA==","mode":"rwx","backup":true,"mkdirs":true,"sudo":true,)"
       R"("expect_sha256":"ab","secrets":true})"),
    Err("file_write", R"({"host":"w","path":"p","content_b64":"","mode":644})", "invalid type: integer `644`, expected a string"),
    Err("file_write", R"({"host":"w","path":"p","content_b64":"","backup":null})", "invalid type: null, expected a boolean"),
    Err("file_write", R"({"host":"w","path":"p","content_b64":"","backup":"true"})", "invalid type: string \"true\", expected a boolean"),
    Err("file_write", R"({"host":"w","path":"p","content_b64":"","secrets":["a"]})", "invalid type: sequence, expected a boolean"),
    Err("file_write", R"({"host":"w","path":"p","content":"eA=="})", "missing field `content_b64`"),
    Err("file_write", R"({"content_b64":""})", "missing field `host`"),
    Ok("file_edit", R"({"host":"w","path":"p","old":"","new":"b"})",
       R"({"host":"w","path":"p","old":"","new":"b","replace_all":false,"backup":false,"sudo":false,"secrets":false})"),
    Err("file_edit", R"({"host":"w","path":"p","old":"a"})", "missing field `new`"),
    Err("file_edit", R"(["w","p"])", "invalid type: sequence, expected struct variant Request::FileEdit"),
    Ok("file_ls", R"({"path":"/p","host":"h","recursive":true})", R"({"host":"h","path":"/p"})"),
    Err("file_ls", "{}", "missing field `host`"),
    Err("file_ls", R"({"host":"h"})", "missing field `path`"),
    Err("file_ls", R"({"Host":"h","path":"p"})", "missing field `host`"),
    Ok("file_stat", R"({"host":"","path":"","sudo":true})", R"({"host":"","path":""})"),
    Err("file_stat", R"({"host":"h","path":null})", "invalid type: null, expected a string"),
    Err("file_stat", R"(["h","/p"])", "invalid type: sequence, expected struct variant Request::FileStat"),

    // Copy.
    Ok("copy", R"({"srcs":[{"host":"web1","path":"/var/log/app.log"}],"dst":{"host":null,"path":"C:/tmp/"}})",
       R"({"srcs":[{"host":"web1","path":"/var/log/app.log"}],"dst":{"path":"C:/tmp/"},"sudo":false,"mode":null,"opts":{}})"),
    Ok("copy", R"({"srcs":[],"dst":["web1","/srv/app/"],"mode":"644","opts":[true,["*.tmp"]]})",
       R"({"srcs":[],"dst":{"host":"web1","path":"/srv/app/"},"sudo":false,"mode":"644",)"
       R"("opts":{"checksum":true,"exclude":["*.tmp"]}})"),
    Ok("copy", R"({"srcs":[[null,"/a"]],"dst":{"path":"/b"},"sudo":true,"opts":{"exclude":["*.log"],"delete":true,"dry-run":true}})",
       R"({"srcs":[{"path":"/a"}],"dst":{"path":"/b"},"sudo":true,"mode":null,"opts":{"exclude":["*.log"],"delete":true}})"),
    Ok("copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":{"exclude":[],"dry_run":true,"links":true,"verify":true,"all":true}})",
       R"({"srcs":[],"dst":{"path":"/b"},"sudo":false,"mode":null,"opts":{"dry_run":true,"links":true,"verify":true,"all":true}})"),
    Ok("copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":[]})", R"({"srcs":[],"dst":{"path":"/b"},"sudo":false,"mode":null,"opts":{}})"),
    Err("copy", R"({"dst":{"path":"/tmp"}})", "missing field `srcs`"),
    Err("copy", R"({"srcs":[]})", "missing field `dst`"),
    Err("copy", "{}", "missing field `srcs`"),
    Err("copy", R"({"srcs":null})", "invalid type: null, expected a sequence"),
    Err("copy", R"({"srcs":{"path":"/a"}})", "invalid type: map, expected a sequence"),
    Err("copy", R"({"srcs":[],"dst":"web1:/tmp"})", "invalid type: string \"web1:/tmp\", expected struct Endpoint"),
    Err("copy", R"({"srcs":[],"dst":["web1"]})", "invalid length 1, expected struct Endpoint with 2 elements"),
    Err("copy", R"({"srcs":[],"dst":[]})", "invalid length 1, expected struct Endpoint with 2 elements"),
    Err("copy", R"({"srcs":[],"dst":{"host":"web1"}})", "missing field `path`"),
    Err("copy", R"({"srcs":[],"dst":{"path":5}})", "invalid type: integer `5`, expected a string"),
    Err("copy", R"({"srcs":[],"dst":{"path":"/"},"mode":644})", "invalid type: integer `644`, expected a string"),
    Err("copy", R"({"srcs":[],"dst":{"path":"/"},"opts":null})", "invalid type: null, expected struct CopyOptions"),
    Err("copy", R"({"srcs":[],"dst":{"path":"/"},"opts":{"verify":1}})", "invalid type: integer `1`, expected a boolean"),
    Err("copy", R"({"srcs":[],"dst":{"path":"/"},"opts":{"exclude":"*.log"}})", "invalid type: string \"*.log\", expected a sequence"),
    Err("copy", R"({"srcs":[],"dst":{"path":"/"},"sudo":null})", "invalid type: null, expected a boolean"),
    Err("copy", R"({"srcs":[{"path":"/a"},5]})", "invalid type: integer `5`, expected struct Endpoint"),
    Err("copy", R"(["a",{}])", "invalid type: sequence, expected struct variant Request::Copy"),

    // Probes.
    Ok("status", R"({"host":"h","top":10})", R"({"host":"h","only":[],"top":10,"sudo":false})"),
    Ok("status", R"({"host":"h","only":["cpu","mem"],"top":0,"sudo":true})", R"({"host":"h","only":["cpu","mem"],"top":0,"sudo":true})"),
    Err("status", R"({"host":"h","only":[],"sudo":true})", "missing field `top`"),
    Err("status", "{}", "missing field `host`"),
    Err("status", R"({"host":"h","only":"cpu,mem","top":1})", "invalid type: string \"cpu,mem\", expected a sequence"),
    Err("status", R"({"host":"h","only":null,"top":1})", "invalid type: null, expected a sequence"),
    Err("status", R"({"host":"h","only":[1],"top":1})", "invalid type: integer `1`, expected a string"),
    Ok("perf", R"({"host":"h","duration_ms":1000,"interval_ms":100,"series":false})",
       R"({"host":"h","duration_ms":1000,"interval_ms":100,"series":false})"),
    Err("perf", R"({"host":"h","duration_ms":1,"interval_ms":1})", "missing field `series`"),
    Err("perf", R"({"host":"h","series":true})", "missing field `duration_ms`"),
    Err("perf", R"({"host":"h","duration_ms":-1})", "invalid value: integer `-1`, expected u64"),
    Err("perf", R"({"host":"h","duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"),
    Ok("diag", R"({"host":"h","extra":{}})", R"({"host":"h","sudo":false})"),
    Ok("logs", R"({"host":"h","tail":50})",
       R"({"host":"h","unit":null,"file":null,"since":null,"grep":null,"priority":null,"tail":50,"sudo":false})"),
    Ok("logs", R"({"host":"h","unit":"nginx","file":"/f","since":"2h","grep":"err","priority":"err","tail":0,"sudo":true})",
       R"({"host":"h","unit":"nginx","file":"/f","since":"2h","grep":"err","priority":"err","tail":0,"sudo":true})"),
    Err("logs", R"({"host":"h","tail":50,"priority":3})", "invalid type: integer `3`, expected a string"),
    Err("logs", R"({"host":"h","tail":-1})", "invalid value: integer `-1`, expected usize"),
    Err("logs", R"({"host":"h"})", "missing field `tail`"),
    Err("logs", R"({"host":"h","tail":1,"sudo":null})", "invalid type: null, expected a boolean"),

    // Forwards.
    Ok("forward_add", R"({"host":"h","dynamic":"1080"})", R"({"host":"h","local":null,"remote":null,"dynamic":"1080"})"),
    Ok("forward_add", R"({"host":"h","local":null,"remote":"8080:db:5432","dynamic":null})",
       R"({"host":"h","local":null,"remote":"8080:db:5432","dynamic":null})"),
    Ok("forward_add", R"({"host":"h","local":"","remote":"r"})", R"({"host":"h","local":"","remote":"r","dynamic":null})"),
    Err("forward_add", "{}", "missing field `host`"),
    Err("forward_add", R"({"local":5})", "invalid type: integer `5`, expected a string"),
    Err("forward_add", R"({"host":null})", "invalid type: null, expected a string"),
    Err("forward_add", R"({"Host":"h"})", "missing field `host`"),
    Err("forward_add", R"(["h",null,null,"1080"])", "invalid type: sequence, expected struct variant Request::ForwardAdd"),
    Ok("forward_stop", R"({"id":"f1","host":"x"})", R"({"id":"f1"})"),
    Err("forward_stop", "{}", "missing field `id`"),
    Err("forward_stop", R"({"id":5})", "invalid type: integer `5`, expected a string"),
    Err("forward_stop", R"(["f1"])", "invalid type: sequence, expected struct variant Request::ForwardStop"),
};

// Turns a row into the full text that a road must produce. The rows hold just the part that
// varies, params or message, and this adds the frame around it, so the format of an outcome is
// kept in one place. It takes no road, which is what makes the four roads answer to the same text.
std::string expected_outcome(const Case& c) {
  // For host_test with {} this gives "error: missing field `host`". The prefix keeps the two kinds
  // of outcome apart: a request that was read successfully is written as an object and starts with
  // a brace, so a refusal cannot match an ok row, or the reverse.
  if (!c.ok) return "error: " + c.expect;
  // This has to come before the general case, which would otherwise end in "params": with no value
  // after it. It covers methods without params, so ping sent with null comes back as
  // {"method":"ping"}, and also shutdown with {} or with force false, where the encoder falls back
  // to the form without params.
  if (c.expect.empty()) return "{\"method\":\"" + std::string(c.method) + "\"}";
  // The method is written first even when the road read it last, because the text describes the
  // request written back and not the input. The expected params are already JSON and are pasted in
  // unquoted: host_disconnect gives {"method":"host_disconnect","params":{"host":"web1"}}. The
  // view is copied into a std::string so that it can be joined with +.
  return "{\"method\":\"" + std::string(c.method) + "\",\"params\":" + c.expect + "}";
}

// The order of method and params, and whether the input is text or a value tree, must not show in
// the result. The hard case is the method coming last: the params are then met before the name
// that says how to read them, and still the same member has to be blamed in the same words. A row
// whose message rightly depends on the road would fail here; such cases, like a null among the
// exec params, are kept in the RequestFrame test that the table mentions.
TEST(RequestConformance, EveryRowGivesTheSameOutcomeOnEveryRoad) {
  // One row traced: exec with ["h","c",5000,true] fills host, command, timeout_ms and sudo by
  // position, and the other eight members take their defaults. The expected text is therefore
  // kExecMinimal with 5000 in place of null and true in place of false. The array ["h"] stops one
  // element short of the required command, so it gives "invalid length 1", counting the elements
  // that were there, not those that were missing.
  for (const auto& c : kCases) {
    // Each row runs on all the roads before the next row starts, so the failures of one row stand
    // together in the output. A row that fails on one road points to that road's reading; a row
    // that fails on all of them in the same way points to something they share, or to the row
    // itself.
    for (Road road : test::kAllRoads) {
      // A mismatch is recorded without ending the test, so one run shows every failing row and
      // road. The input and the road are added to the message because many rows share an expected
      // text: "missing field `host`" alone would not tell which one failed. The comparison covers
      // the exact wording, including how a number is echoed: a timeout_ms of 1e3 is reported as
      // `1000.0`.
      EXPECT_EQ(test::outcome_on(road, c.method, c.params), expected_outcome(c))
          << c.method << " " << c.params << " (" << test::road_name(road) << ")";
    }
  }
}

// Keeps the table complete as methods are added: a method that is counted in kRequestMethodCount
// but has no successful row fails here by name. It looks only at the rows and the method list and
// reads no request, so it says nothing about whether the rows themselves hold; that is left to the
// test above.
TEST(RequestConformance, TheTableCoversEveryMethod) {
  // One counter for each method, starting at zero and addressed by the method's index. The indexes
  // must therefore run from 0 to kRequestMethodCount - 1, as the increment below does no range
  // check.
  std::vector<int> seen(kRequestMethodCount, 0);
  for (const auto& c : kCases) {
    // The lookup is done for error rows too, although they are not counted. This way a misspelt
    // method name is caught in any row, including one that expects a refusal.
    auto index = request_method_index(c.method);
    // Ends the test at the first unknown name, because the index is dereferenced just below and
    // there would be no counter to raise. The counts would be incomplete from then on, so checking
    // them further would only add misleading failures.
    ASSERT_TRUE(index) << c.method;
    // Only successful rows count, since a method with nothing but refusals would never show that
    // its params can be read and written back. key_deploy has one ok row and four error rows, so
    // its counter ends at 1, which is enough. Ping ends at 2, from the row without params and the
    // one with null.
    if (c.ok) ++seen[*index];
  }
  // Checks every counter even after a failure, so one run lists all the methods that still need an
  // ok row. The name is taken from request_method_names by the same position, which relies on that
  // list having the same order as the indexes from request_method_index; with a different order
  // the wrong method would be named.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0) << request_method_names()[i];
}

}  // namespace
}  // namespace pelk
