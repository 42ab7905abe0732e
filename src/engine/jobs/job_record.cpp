#include "engine/jobs/job_record.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "core/json/schema.h"
#include "core/time.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/unicode_text.h"

namespace pelk {

const JsonRecordSchema<JobRecord>& json_schema_of(std::type_identity<JobRecord>) {
  using J = JobRecord;
  static const auto schema = json_record<J>("JobRecord", {
      required_field<&J::id>("id"),
      required_field<&J::host>("host"),
      required_field<&J::command>("command"),
      optional_field<&J::name>("name", kOmitNone),
      optional_field<&J::cwd>("cwd", kOmitNone),
      required_field<&J::started_at>("started_at"),
      required_field<&J::remote_dir>("remote_dir"),
      optional_field<&J::pid>("pid"),
      optional_field<&J::pid_start>("pid_start", kOmitNone),
      defaulted_field<&J::sudo>("sudo"),
      optional_field<&J::last_state>("last_state", kOmitNone),
      optional_field<&J::exit_code>("exit_code", kOmitNone),
      defaulted_field<&J::secret_names>("secret_names", kOmitEmpty),
  });
  return schema;
}

namespace {

// A record file name is the id followed by ".json"; an id that could leave the folder or hide as
// a dot file never names one.
bool id_names_record_file(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  return id.find_first_of("/\\") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::filesystem::path record_path(const DataDir& dir, std::string_view id) {
  return dir.jobs_dir() / fmt::format("{}.json", id);
}

Error unknown_job(std::string_view id) {
  return error_with_hint(error_new(ErrorCode::NotFound, fmt::format("unknown job '{}'", id)), "run `pelk job list --all`");
}

// A record that is there but does not read: the listing passes over it, so the user must learn
// which file it is. Deleting it only makes pelk forget the job.
constexpr std::string_view kDamagedRecordHint =
    "fix or delete that file; the job itself, on its host, is left as it is";

}  // namespace

std::string job_record_text(const JobRecord& r) {
  std::string out;
  PrettyJsonObjectWriter w(out);
  w.write_text("id", r.id);
  w.write_text("host", r.host);
  w.write_text("command", r.command);
  if (r.name) w.write_text("name", *r.name);
  if (r.cwd) w.write_text("cwd", *r.cwd);
  w.write_text("started_at", r.started_at);
  w.write_text("remote_dir", r.remote_dir);
  if (r.pid) w.write_u64("pid", *r.pid);
  else w.write_optional_text("pid", std::nullopt);
  if (r.pid_start) w.write_text("pid_start", *r.pid_start);
  w.write_bool("sudo", r.sudo);
  if (r.last_state) w.write_text("last_state", *r.last_state);
  if (r.exit_code) w.write_i64("exit_code", *r.exit_code);
  if (!r.secret_names.empty()) w.write_text_list("secret_names", r.secret_names);
  w.close();
  return out;
}

Decoded<JobRecord> parse_job_record(std::string_view bytes) { return from_json_text<JobRecord>(bytes); }

Result<void> save_job_record(const DataDir& dir, const JobRecord& record) {
  if (!id_names_record_file(record.id)) return fail(unknown_job(record.id));
  // Job records hold no secret: a lost folder sync costs at most the newest state, which the
  // next status query brings back.
  auto written = write_file_atomically(record_path(dir, record.id), job_record_text(record),
                                       AtomicWriteOptions{.sync_folder = false});
  if (!written) return fail(written.error());
  return {};
}

Result<std::vector<JobRecord>> load_job_records(const DataDir& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.jobs_dir(), ec);
  if (ec) return fail(ErrorCode::Io, ec.message());
  std::vector<JobRecord> records;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ErrorCode::Io, ec.message());
    const auto& path = it->path();
    const std::string file = path_utf8(path.filename());
    if (file.size() <= 5 || !file.ends_with(".json")) continue;  // ".json" alone has no extension
    auto bytes = read_bounded_file(path, kJobRecordBound);
    if (!bytes) continue;
    auto record = parse_job_record(*bytes);
    if (!record) continue;
    records.push_back(std::move(*record));
  }
  if (ec) return fail(ErrorCode::Io, ec.message());
  std::stable_sort(records.begin(), records.end(),
                   [](const JobRecord& a, const JobRecord& b) { return stamp_before(a.started_at, b.started_at); });
  return records;
}

Result<JobRecord> find_job(const DataDir& dir, std::string_view id) {
  if (!id_names_record_file(id)) return fail(unknown_job(id));
  const auto path = record_path(dir, id);
  // Only a record that is certainly absent is an unknown job; one that is there but cannot be read
  // (a folder or a pipe in its place, no permission) is named.
  auto bytes = read_file_if_exists(path, kJobRecordBound);
  if (!bytes) return fail(error_with_hint(naming_file(bytes.error(), path), kDamagedRecordHint));
  if (!*bytes) return fail(unknown_job(id));
  auto record = parse_job_record(**bytes);
  if (!record) {
    return fail(ErrorCode::Internal, fmt::format("json: {}: {}", path_utf8(path), record.error().text()),
                std::string(kDamagedRecordHint));
  }
  return std::move(*record);
}

void remove_job_record(const DataDir& dir, std::string_view id) {
  if (!id_names_record_file(id)) return;
  std::error_code ec;
  std::filesystem::remove(record_path(dir, id), ec);
}

bool job_state_finished(const std::optional<std::string>& last_state) {
  return last_state && (*last_state == "exited" || *last_state == "killed" || *last_state == "lost");
}

namespace {

std::optional<std::int64_t> age_of(const std::string& started_at) {
  auto start = parse_rfc3339(started_at);
  if (!start) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *start).count();
  return std::max<std::int64_t>(0, secs);
}

}  // namespace

std::uint64_t prune_old_job_records(const DataDir& dir, std::uint64_t days) {
  if (days == 0) return 0;
  auto records = load_job_records(dir);
  if (!records) return 0;
  const std::uint64_t limit = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
  std::uint64_t removed = 0;
  for (const auto& record : *records) {
    if (!job_state_finished(record.last_state)) continue;
    auto age = age_of(record.started_at);
    if (!age || static_cast<std::uint64_t>(*age) <= limit) continue;
    remove_job_record(dir, record.id);
    ++removed;
  }
  return removed;
}

std::uint64_t job_age_secs(const JobRecord& record) {
  return static_cast<std::uint64_t>(age_of(record.started_at).value_or(0));
}

}  // namespace pelk
