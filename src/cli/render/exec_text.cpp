/*
 * Builds the text and the exit code for finished remote commands, and the short record of a job.
 * Each result is first reduced to one code; a lone result keeps its two streams apart, while any
 * other number is merged into blocks on standard output with the codes combined. The printer
 * renders in both modes, because the exit code comes out of the rendering even when JSON is what
 * gets printed.
 */
#include "cli/render/exec_text.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/render/output.h"
#include "core/protocol/enums.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"

namespace pelk::cli {
namespace {

// The signals SSH names (RFC 4254); every other name counts as KILL.
constexpr std::array<std::pair<std::string_view, int>, 13> kSignals{{
    {"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},   {"KILL", 9},
    {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
}};
constexpr int kOtherSignal = 9;

std::string exit_field(const ExecResult& r) { return r.exit_code ? std::to_string(*r.exit_code) : "none"; }

std::string seconds(std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); }

// Keeps a following note or header at the start of a line. Empty text is left alone, or a blank
// line would appear.
void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

std::string truncation_note(std::string_view stream, const Truncated& t) {
  std::string note = fmt::format("{} truncated ({} bytes total)", stream, t.total_bytes);
  if (t.full_output_path) note += fmt::format(", full: {}", *t.full_output_path);
  return note;
}

std::string capture_loss_note(std::string_view stream, const Truncated& t) {
  return fmt::format("{} incomplete: saved={} dropped={} partial={}", stream, t.saved_bytes, t.dropped_bytes,
                     t.partial_output_path.value_or("unavailable"));
}

ResultText single_host(const ExecResult& r) {
  const int code = exec_result_exit_code(r);
  std::vector<std::string> notes;
  if (r.error) notes.push_back(fmt::format("error: {}", escape_controls(r.error->message)));
  if (r.host_key) notes.push_back(*r.host_key);
  // A plain success adds no status line. With no exit code but a signal, the note reads "exit=none
  // signal=TERM time=2.0s".
  if (code != 0 || r.timed_out) {
    notes.push_back(fmt::format("exit={}{} time={}s", exit_field(r), r.signal ? " signal=" + *r.signal : std::string(),
                                seconds(r.duration_ms)));
  }
  if (r.stdout_.truncated) notes.push_back(truncation_note("stdout", r.stdout_));
  if (r.stderr_.truncated) notes.push_back(truncation_note("stderr", r.stderr_));
  if (r.hint) notes.push_back(fmt::format("hint: {}", *r.hint));
  if (r.stdout_.capture_error) notes.push_back(capture_loss_note("stdout", r.stdout_));
  if (r.stderr_.capture_error) notes.push_back(capture_loss_note("stderr", r.stderr_));

  ResultText text{.out = r.stdout_.text, .err = r.stderr_.text, .exit_code = code};
  // Only when notes follow is stderr touched. "oops" with exit code 2 after 1500 ms becomes
  // "oops", a line feed, then "[pelk] exit=2 time=1.5s".
  if (!notes.empty()) end_line(text.err);
  for (const auto& note : notes) text.err += fmt::format("[pelk] {}\n", note);
  return text;
}

ResultText several_hosts(const std::vector<ExecResult>& results) {
  ResultText text;
  std::vector<int> codes;
  for (const ExecResult& r : results) {
    // Collected before the error branch can skip ahead, so a host that failed with an error still
    // counts in the combined code.
    codes.push_back(exec_result_exit_code(r));
    if (r.host_key) text.out += fmt::format("[pelk] {}\n", *r.host_key);
    if (r.error) {
      text.out += fmt::format("=== {} (error) ===\n{}\n", r.host, escape_controls(r.error->message));
      if (r.error->hint) text.out += fmt::format("hint: {}\n", escape_controls(*r.error->hint));
      continue;
    }
    text.out += fmt::format("=== {} (exit {}, {}s) ===\n", r.host, exit_field(r), seconds(r.duration_ms));
    if (!r.stdout_.text.empty()) {
      text.out += r.stdout_.text;
      end_line(text.out);
    }
    if (!r.stderr_.text.empty()) {
      text.out += "--- stderr ---\n";
      text.out += r.stderr_.text;
      end_line(text.out);
    }
    if (r.hint) text.out += fmt::format("hint: {}\n", *r.hint);
  }
  text.exit_code = combined_exit_code(codes);
  return text;
}

}  // namespace

// Codes 0, 2, 2 give 2; codes 2, 0, 3 give 1; an empty list gives 0.
int combined_exit_code(const std::vector<int>& codes) {
  std::optional<int> common;
  for (int code : codes) {
    if (code == 0) continue;
    if (common && *common != code) return 1;
    common = code;
  }
  return common.value_or(0);
}

int signal_number(std::string_view name) {
  // The wrapper takes 8 characters in front and 2 behind, so Custom("USR2") with its 14 leaves 4.
  // The size test rejects Custom("), where one quote would serve both ends and the subtraction
  // would wrap round.
  if (name.starts_with("Custom(\"") && name.ends_with("\")") && name.size() >= 10) {
    name = name.substr(8, name.size() - 10);
  }
  while (name.starts_with("SIG")) name.remove_prefix(3);
  // The comparison is case-sensitive, so "term" is not found.
  for (const auto& [known, number] : kSignals) {
    if (known == name) return number;
  }
  return kOtherSignal;
}

// The order of the tests decides. A cancel with a known outcome comes first; with an unknown one,
// an error or a time-out takes precedence and 130 is what remains.
int exec_result_exit_code(const ExecResult& r) {
  if (r.cancelled && r.execution_state != kExecUnknown) return 130;
  if (r.error) return error_exit_code(r.error->code);
  if (r.timed_out) return 124;
  if (r.cancelled) return 130;
  // Output that could not be saved (a full disk, the outputs cap) changes nothing of how the command
  // ended: its own code stands, or an agent would run it again; a note says what was not saved.
  if (r.exit_code) return static_cast<int>(*r.exit_code);
  // TERM gives 143, and a name outside the table gives 137.
  if (r.signal) return 128 + signal_number(*r.signal);
  return 255;
}

ResultText render_exec_result(const std::vector<ExecResult>& results) {
  if (results.size() == 1) return single_host(results.front());
  return several_hosts(results);
}

std::string render_job_record(const JobStatus& job, bool with_command) {
  std::string text;
  if (with_command) text += fmt::format("command: {}\n", job.command);
  // A tail of nothing but white space prints no heading. Trailing space is cut so that exactly one
  // line feed ends the tail.
  if (job.tail && !utf8::trim_space(*job.tail).empty()) {
    text += fmt::format("--- log tail ---\n{}\n", utf8::trim_end_space(*job.tail));
  }
  // The state's numeric value is the index into the names, so the enum and its name list must keep
  // the same order.
  const auto state = json_enum_names(std::type_identity<RunState>{})[static_cast<std::size_t>(job.state)];
  text += fmt::format("[pelk job={} host={} state={}{} next_offset={}]\n", job.id, job.host, state,
                      job.exit_code ? fmt::format(" exit={}", *job.exit_code) : std::string(), job.log_bytes);
  if (job.hint) text += fmt::format("[hint] {}\n", *job.hint);
  return text;
}

Result<int> print_exec_results(bool json, const std::vector<ExecResult>& results) {
  ResultText text = render_exec_result(results);
  if (json) {
    print_json_line(results.size() == 1 ? result_json_text(results.front()) : result_list_json_text(results));
    return text.exit_code;
  }
  write_stdout(text.out);
  write_stderr(text.err);
  return text.exit_code;
}

}  // namespace pelk::cli
