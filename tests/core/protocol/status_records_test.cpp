// Host status reports and their parts: writers, the report and part readers, figures that are not
// available, and the diag result's status member.
#include "core/protocol/status_records.h"

#include <cmath>
#include <limits>

#include "core/protocol/result_test_support.h"

namespace pelk {
namespace {

using test::expect_reads;
using test::expect_written_as;
using test::ReadCase;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The members stand in the order the writer gives them and without spaces, because this one text
// serves both as input and as the exact output to compare with. It has no name member: the reader
// accepts that, and the writer then leaves the key out.
const std::string kOs = R"({"kind":"linux","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":9})";

// The os values repeat those in kOs and must change together with it, since the expected texts are
// put together from kOs. Whatever is not set here keeps its default: empty lists, absent optional
// parts and services_checked false.
HostStatus minimal() {
  return HostStatus{.host = "web1", .os = {.kind = "linux", .kernel = "6.1", .arch = "x86_64", .hostname = "h", .uptime_secs = 9},
                    .collected_at = "2026-01-02T03:04:05.006+01:00", .duration_ms = 812};
}

// Empty lists and absent parts give no key at all. services_checked is written even when it is
// false, which makes it the fifth key beside the four values that minimal() sets.
TEST(StatusRecords, SmallestReportHasFiveKeys) {
  expect_written_as(minimal(), R"({"host":"web1","os":)" + kOs +
                                   R"(,"services_checked":false,"collected_at":"2026-01-02T03:04:05.006+01:00","duration_ms":812})");
}

TEST(StatusRecords, FullReportInDeclaredOrder) {
  HostStatus s = minimal();
  s.os.name = "Debian 12";
  // Whole numbers in floating-point members are written with a decimal, so user_pct 10 becomes
  // 10.0, while the integer cores stays 4. An optional figure set to 0 is still written
  // (iowait_pct gives 0.0), but steal_pct, left unset, gets no key.
  s.cpu = Cpu{.cores = 4, .usage_pct = 12.5, .user_pct = 10, .system_pct = 2.5, .iowait_pct = 0, .idle_pct = 87.5};
  s.load = LoadAverages{0.5, 1, 2.25};
  s.mem = Mem{.total_mb = 8000, .used_mb = 2000, .available_mb = 6000, .used_pct = 25, .swap_total_mb = 0, .swap_used_mb = 0};
  s.disks = {{.mount = "/", .fs = "/dev/sda1", .size_gb = 20, .used_gb = 5, .avail_gb = 15, .used_pct = 25}};
  s.disk_io = {{.device = "sda", .read_kbs = 1, .write_kbs = 2, .util_pct = 0.5}};
  s.net = {{.iface = "eth0", .rx_kbs = 1, .tx_kbs = 2, .rx_total_mb = 3, .tx_total_mb = 4}};
  s.top_cpu = {{.pid = 42, .user = "root", .cpu_pct = 1.5, .mem_pct = 0.2, .rss_mb = 12, .elapsed_secs = 3600, .stat = "S", .command = "sshd"}};
  s.proc_states = {{"S", 120}};
  // The second port has no process, so its object ends after port instead of carrying a null.
  s.ports = {{.addr = "0.0.0.0", .port = 22, .process = "sshd"}, {.addr = "::", .port = 80}};
  s.failed_units = {"x.service"};
  s.services_checked = true;
  s.containers = {{.name = "a", .status = "Up 2 hours", .image = "nginx"}};
  s.pressure = {"cpu some avg10=0.00"};
  s.oom_events = {"Out of memory: Killed process 1"};
  s.oom_window = "24h";
  // Severities are written as lower-case names, and the second finding, without a suggestion,
  // leaves that key out.
  s.findings = {{.severity = Severity::Warning, .message = "disk / at 91%", .suggestion = "pelk exec web1 -- du"},
                {.severity = Severity::Info, .message = "ok"}};
  s.notes = {"ports need root"};
  // The text is compared as a whole, so the order of keys counts as much as the values:
  // services_checked comes between failed_units and containers, and collected_at and duration_ms
  // close the report.
  expect_written_as(
      s, R"({"host":"web1","os":{"kind":"linux","name":"Debian 12","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":9},)"
         R"("cpu":{"cores":4,"usage_pct":12.5,"user_pct":10.0,"system_pct":2.5,"iowait_pct":0.0,"idle_pct":87.5},"load":[0.5,1.0,2.25],)"
         R"("mem":{"total_mb":8000,"used_mb":2000,"available_mb":6000,"used_pct":25.0,"swap_total_mb":0,"swap_used_mb":0},)"
         R"("disks":[{"mount":"/","fs":"/dev/sda1","size_gb":20.0,"used_gb":5.0,"avail_gb":15.0,"used_pct":25.0}],)"
         R"("disk_io":[{"device":"sda","read_kbs":1.0,"write_kbs":2.0,"util_pct":0.5}],)"
         R"("net":[{"iface":"eth0","rx_kbs":1.0,"tx_kbs":2.0,"rx_total_mb":3.0,"tx_total_mb":4.0}],)"
         R"("top_cpu":[{"pid":42,"user":"root","cpu_pct":1.5,"mem_pct":0.2,"rss_mb":12.0,"elapsed_secs":3600,"stat":"S","command":"sshd"}],)"
         R"("proc_states":{"S":120},"ports":[{"addr":"0.0.0.0","port":22,"process":"sshd"},{"addr":"::","port":80}],)"
         R"("failed_units":["x.service"],"services_checked":true,"containers":[{"name":"a","status":"Up 2 hours","image":"nginx"}],)"
         R"("pressure":["cpu some avg10=0.00"],"oom_events":["Out of memory: Killed process 1"],"oom_window":"24h",)"
         R"("findings":[{"severity":"warning","message":"disk / at 91%","suggestion":"pelk exec web1 -- du"},)"
         R"({"severity":"info","message":"ok"}],"notes":["ports need root"],)"
         R"("collected_at":"2026-01-02T03:04:05.006+01:00","duration_ms":812})");
}

TEST(StatusRecords, FiguresThatAreNotAvailableTravelAsNullAndReadBack) {
  // Three outcomes meet in one object: usage_pct is NaN and becomes null, user_pct and system_pct
  // keep their default and become 0.0, and the optional iowait_pct and steal_pct are unset and get
  // no key.
  Cpu odd{.cores = 1, .usage_pct = kNan, .idle_pct = 100};
  EXPECT_EQ(result_json_text(odd), R"({"cores":1,"usage_pct":null,"user_pct":0.0,"system_pct":0.0,"idle_pct":100.0})");
  auto back = result_from_value<Cpu>(result_to_value(odd));
  ASSERT_TRUE(back);
  // NaN compares unequal to itself, so an equality check could not confirm the round trip.
  EXPECT_TRUE(std::isnan(back->usage_pct));
  // Infinity is written as the same null as NaN, so the difference between the two is lost on the
  // wire.
  EXPECT_EQ(json_to_compact_text(load_to_value(LoadAverages{0.5, std::numeric_limits<double>::infinity(), 1})), "[0.5,null,1.0]");
  HostStatus s = minimal();
  // A null inside the array is not the same as a null in place of it: [null,1.0,1.0] reads back as
  // a present load whose first figure is NaN, while "load":null means there is no load at all.
  s.load = LoadAverages{kNan, 1, 1};
  auto status = decode_result<HostStatus>(result_to_value(s));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(std::isnan((*status->load)[0]));
  EXPECT_EQ(finite_or_zero(0.0 / 0.0), 0.0);
  EXPECT_EQ(finite_or_zero(2.5), 2.5);
}

// Written on their own, absent parts become an explicit null and an empty list becomes [], unlike
// in a report, where the same values drop their key.
TEST(StatusRecords, HealthCheckParts) {
  EXPECT_EQ(json_to_compact_text(cpu_to_value(std::nullopt)), "null");
  EXPECT_EQ(json_to_compact_text(load_to_value(std::nullopt)), "null");
  EXPECT_EQ(json_to_compact_text(mem_to_value(std::nullopt)), "null");
  EXPECT_EQ(json_to_compact_text(result_list_to_value(std::vector<Disk>{})), "[]");
  EXPECT_EQ(json_to_compact_text(result_to_value(minimal().os)), kOs);
}

TEST(StatusRecords, ReportReader) {
  // The required members come without braces, so that a case can append one more member and close
  // the object itself. The timestamp is plain "t" because the reader takes it as text and does not
  // check its form.
  const std::string req = R"("host":"h","os":)" + kOs + R"(,"collected_at":"t","duration_ms":1)";
  // What req turns into when read and written again: the missing services_checked falls back to
  // false and is then written out.
  const std::string out = R"({"host":"h","os":)" + kOs + R"(,"services_checked":false,"collected_at":"t","duration_ms":1})";
  // Each case pairs an input with the text it gives when read and written back, or with its error.
  // Unknown keys are skipped, and "Host" counts as unknown because case matters. Null is accepted
  // for the optional parts but refused for lists, maps and booleans. A report may also be an array
  // in declared order. If that is too short, defaults fill what they can, and the length in the
  // error is the index of the first required member not reached: five elements give 20, the index
  // of collected_at, and not 5.
  const ReadCase cases[] = {
      {"{" + req + "}", out},
      {"{" + req + R"(,"Host":"x","uptime":5,"cpu":null,"load":null,"mem":null,"oom_window":null})", out},
      {R"({"os":)" + kOs + R"(,"collected_at":"t"})", "error: missing field `host`"},
      {R"({"host":"h","collected_at":"t","duration_ms":1})", "error: missing field `os`"},
      {R"({"host":"h"})", "error: missing field `os`"},
      {"{}", "error: missing field `host`"},
      {"{" + req + R"(,"disks":null})", "error: invalid type: null, expected a sequence"},
      {"{" + req + R"(,"services_checked":null})", "error: invalid type: null, expected a boolean"},
      {"{" + req + R"(,"proc_states":null})", "error: invalid type: null, expected a map"},
      {"{" + req + R"(,"load":[0.25,1,2]})", R"({"host":"h","os":)" + kOs +
                                                  R"(,"load":[0.25,1.0,2.0],"services_checked":false,"collected_at":"t","duration_ms":1})"},
      {"{" + req + R"(,"load":[1,2]})", "error: invalid length 2, expected an array of length 3"},
      {"{" + req + R"(,"load":[1,2,3,4]})", "error: invalid length 4, expected fewer elements in array"},
      {"{" + req + R"(,"load":"1 2 3"})", R"(error: invalid type: string "1 2 3", expected an array of length 3)"},
      {"{" + req + R"(,"load":[1,"2",3]})", R"(error: invalid type: string "2", expected f64)"},
      {R"({"host":"h","os":)" + kOs + R"(,"collected_at":"t","duration_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"host":"h","os":)" + kOs + R"(,"collected_at":"t","duration_ms":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {"{" + req + R"(,"ports":[{"addr":"a","port":22},["b",5432,"postgres"]]})",
       R"({"host":"h","os":)" + kOs + R"(,"ports":[{"addr":"a","port":22},{"addr":"b","port":5432,"process":"postgres"}],)"
       R"("services_checked":false,"collected_at":"t","duration_ms":1})"},
      {"{" + req + R"(,"ports":[{"port":22}]})", "error: missing field `addr`"},
      {"{" + req + R"(,"ports":[{"addr":"a","port":70000}]})", "error: invalid value: integer `70000`, expected u16"},
      {"{" + req + R"(,"ports":[["a"]]})", "error: invalid length 1, expected struct Port with 3 elements"},
      {"{" + req + R"(,"ports":{}})", "error: invalid type: map, expected a sequence"},
      {"{" + req + R"(,"proc_states":{"S":18446744073709551615}})",
       R"({"host":"h","os":)" + kOs + R"(,"proc_states":{"S":18446744073709551615},"services_checked":false,"collected_at":"t","duration_ms":1})"},
      {"{" + req + R"(,"proc_states":{"S":-1}})", "error: invalid value: integer `-1`, expected u64"},
      {"{" + req + R"(,"proc_states":{"S":2.0}})", "error: invalid type: floating point `2.0`, expected u64"},
      {"{" + req + R"(,"proc_states":[]})", "error: invalid type: sequence, expected a map"},
      {R"(["h",)" + kOs + R"(,null,null,null,[],[],[],[],[],{},[],[],false,[],[],[],null,[],[],"t",1])", out},
      {R"(["h",)" + kOs + R"(,null,null,null,[],[],[],[],[],{},[],[],false,[],[],[],null,[],[],"t"])",
       "error: invalid length 21, expected struct Status with 22 elements"},
      {R"(["h",)" + kOs + R"(,null,null,null])", "error: invalid length 20, expected struct Status with 22 elements"},
      {R"(["h"])", "error: invalid length 1, expected struct Status with 22 elements"},
      {R"(["h",)" + kOs + R"(,null,null,null,[],[],[],[],[],{},[],[],false,[],[],[],null,[],[],"t",1,0])",
       "error: invalid length 23, expected fewer elements in array"},
      {R"("up")", R"(error: invalid type: string "up", expected struct Status)"},
  };
  expect_reads<HostStatus>(cases);
  // Cutting req before duration_ms leaves that member out. decode_result, unlike the plain reader
  // above, returns an Internal error and puts "unexpected response: " in front of the reader's
  // message.
  EXPECT_EQ(decode_result<HostStatus>(*parse_json_value("{" + req.substr(0, req.find(R"(,"duration_ms")")) + "}")).error(),
            error_new(ErrorCode::Internal, "unexpected response: missing field `duration_ms`"));
}

TEST(StatusRecords, PartReaders) {
  // Number conversion goes one way: 12 is accepted for a floating-point member, but 8.0 is refused
  // for the integer cores. In the array form, four elements leave iowait_pct and steal_pct to
  // their defaults and fail at idle_pct, index 6, hence length 6; three elements already fail at
  // system_pct, index 3.
  expect_reads<Cpu>({
      {R"({"cores":8,"usage_pct":12,"user_pct":1,"system_pct":1,"idle_pct":88})",
       R"({"cores":8,"usage_pct":12.0,"user_pct":1.0,"system_pct":1.0,"idle_pct":88.0})"},
      {R"({"cores":8,"usage_pct":1,"user_pct":1,"system_pct":1,"iowait_pct":null,"steal_pct":null,"idle_pct":1})",
       R"({"cores":8,"usage_pct":1.0,"user_pct":1.0,"system_pct":1.0,"idle_pct":1.0})"},
      {R"({"cores":8.0,"usage_pct":1,"user_pct":1,"system_pct":1,"idle_pct":1})", "error: invalid type: floating point `8.0`, expected u32"},
      {R"({"cores":-1,"usage_pct":1,"user_pct":1,"system_pct":1,"idle_pct":1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"cores":1,"usage_pct":"1","user_pct":1,"system_pct":1,"idle_pct":1})", R"(error: invalid type: string "1", expected f64)"},
      {"[1,2,3,4]", "error: invalid length 6, expected struct Cpu with 7 elements"},
      {"[1,2,3]", "error: invalid length 3, expected struct Cpu with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", "error: invalid length 8, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct Cpu"},
  });
  // A wrong value is reported as soon as it is read, before the check for missing members: the
  // second input lacks nearly everything, yet the error is about 1.5.
  expect_reads<Mem>({
      {R"({"total_mb":1,"available_mb":1,"used_pct":1,"swap_total_mb":1,"swap_used_mb":1})", "error: missing field `used_mb`"},
      {R"({"total_mb":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
  });
  expect_reads<Disk>({
      {R"(["/","d",1,2,3,4])", R"({"mount":"/","fs":"d","size_gb":1.0,"used_gb":2.0,"avail_gb":3.0,"used_pct":4.0})"},
      {R"({"mount":"/","fs":"d","size_gb":1,"used_gb":2,"used_pct":4})", "error: missing field `avail_gb`"},
  });
  // A severity may be a plain name or an object with that name as its single key and null as its
  // value; both are written back as the plain name. Names must match in case, and an array of two
  // elements leaves the suggestion absent.
  expect_reads<Finding>({
      {R"({"severity":{"critical":null},"message":"m","x":1})", R"({"severity":"critical","message":"m"})"},
      {R"(["warning","m"])", R"({"severity":"warning","message":"m"})"},
      {R"({"severity":"Warning","message":"m"})", "error: unknown variant `Warning`, expected one of `info`, `warning`, `critical`"},
      {R"({"severity":2,"message":"m"})", "error: invalid type: integer `2`, expected string or map"},
      {R"({"severity":null,"message":"m"})", "error: invalid type: null, expected string or map"},
      {R"({"severity":{},"message":"m"})", "error: invalid value: map, expected map with a single key"},
  });
  // 4294967296 is 2^32, one more than a u32 can hold. "Pid" is skipped as an unknown key, so the
  // error names the missing pid and not the odd spelling.
  expect_reads<Proc>({
      {R"([42,"root",1.5,0.2,12,3600,"S","sshd"])",
       R"({"pid":42,"user":"root","cpu_pct":1.5,"mem_pct":0.2,"rss_mb":12.0,"elapsed_secs":3600,"stat":"S","command":"sshd"})"},
      {R"([42,"root",1.5,0.2,12,3600,"S"])", "error: invalid length 7, expected struct Proc with 8 elements"},
      {R"([42,"root",1.5,0.2,12,3600,"S","sshd",1])", "error: invalid length 9, expected fewer elements in array"},
      {R"({"pid":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":12.0})", "error: invalid type: floating point `12.0`, expected u32"},
      {R"({"elapsed_secs":-3})", "error: invalid value: integer `-3`, expected u64"},
      {R"({"pid":1,"cpu_pct":1,"mem_pct":1,"rss_mb":1,"elapsed_secs":1,"stat":"S"})", "error: missing field `user`"},
      {R"({"Pid":1,"user":"u","cpu_pct":1,"mem_pct":1,"rss_mb":1,"elapsed_secs":1,"stat":"S","command":"c"})", "error: missing field `pid`"},
  });
  expect_reads<Container>({
      {R"(["a","b","c"])", R"({"name":"a","status":"b","image":"c"})"},
      {R"({"name":"a"})", "error: missing field `status`"},
  });
  // Null in a required floating-point member is read as a figure that is not available and goes
  // out as null again, while a string is an error.
  expect_reads<DiskIo>({
      {R"({"device":"sda","read_kbs":1,"write_kbs":2,"util_pct":"x"})", R"(error: invalid type: string "x", expected f64)"},
      {R"({"device":"sda","read_kbs":1,"write_kbs":2,"util_pct":null})", R"({"device":"sda","read_kbs":1.0,"write_kbs":2.0,"util_pct":null})"},
  });
  EXPECT_EQ(test::read_list_back<Net>("{}"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(test::read_list_back<Net>("[]"), "[]");
  EXPECT_EQ(test::read_list_back<Proc>("null"), "error: invalid type: null, expected a sequence");
  // One bad element fails the whole list, even with good ones before and after it; no partial list
  // comes back.
  EXPECT_EQ(test::read_list_back<Container>(R"([["a","b","c"],"x",["d","e","f"]])"),
            R"(error: invalid type: string "x", expected struct Container)");
  auto counts = deserialize_count_map_value(*parse_json_value(R"({"S":3,"R":1})"));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at("S"), 3u);
}

TEST(StatusRecords, DiagStatusMemberReadsWithoutTheReportsOwnKeys) {
  // What the health check builds: the parts alone, null for an absent part.
  const std::string diag = R"({"os":)" + kOs + R"(,"cpu":null,"load":[0.1,0.2,0.3],"mem":null,"disks":[],"top_cpu":[],"top_mem":[],"failed_units":[]})";
  // The full reader must refuse this text, since host, collected_at and duration_ms are required
  // there. That is why the diag result has a reader of its own.
  EXPECT_FALSE(result_from_value<HostStatus>(*parse_json_value(diag)));
  auto status = deserialize_diag_status_from_value(*parse_json_value(diag));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->os.hostname, "h");
  // The report's own keys are not demanded here, so host simply stays empty.
  EXPECT_EQ(status->host, "");
  EXPECT_TRUE(status->load.has_value());
  // os remains required even in this more lenient form.
  EXPECT_EQ(deserialize_diag_status_from_value(*parse_json_value(R"({"cpu":null})")).error().message, "missing field `os`");
}

}  // namespace
}  // namespace pelk
