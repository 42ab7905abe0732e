// The remote scripts that leave names of their own beside a user's files (the file write with and
// without its digest guard, the root install of a sudo copy, a job's environment file, the copy
// within a host, the unpacking of a tree stream), run by real dash and bash and ended partway as a
// lost channel or a stop ends them: their standard output and error a pipe nobody reads any more,
// so the first line they print meets SIGPIPE, whichever marker it is; or HUP or TERM while they
// wait. Afterwards none of those names is left, and the file holds its old or its whole new content.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/files/file_helpers.h"
#include "engine/files/stdin_guard.h"
#include "engine/jobs/job_launch.h"
#include "engine/jobs/job_status.h"
#include "engine/transfer/copy_sudo.h"
#include "engine/transfer/same_host_copy.h"
#include "engine/transfer/tree_stream.h"
#include "support/fifo.h"
#include "support/process.h"
#include "support/started_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

const char* const kShells[] = {"dash", "bash"};

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

// What is left under a name of a run's own anywhere in `dir`, by name relative to it.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const char* mark : {".pelk-tmp-", ".pelk-old-", "pelk-part", ".part", "pelk-install."}) {
      if (name.find(mark) != std::string::npos) {
        out.push_back(fs::relative(entry.path(), dir).string());
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The test's own writer of f.txt, holding its lock (flock, as the write script takes it).
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~LockHolder() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether the script started as `leader` waits in a program named `name` (flock, cat).
bool waits_in(pid_t leader, const std::string& name) {
  for (pid_t member : test::session_or_group_members(leader)) {
    std::string comm = test::read_file(fmt::format("/proc/{}/comm", member));
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

bool has_flock() { return test::run_process({"sh", "-c", "command -v flock"}).exit_code == 0; }

// An `mv` in front of the real one that appends to the target right before the rename of the new
// content and, when asked, right after it: another writer at the moment no check can see.
void put_mv_hook(const fs::path& dir, bool after) {
  std::string real_mv = test::run_process({"sh", "-c", "command -v mv"}).out;
  real_mv.erase(real_mv.find_last_not_of('\n') + 1);
  const fs::path target = dir / "f.txt";
  std::string hook = "#!/bin/sh\ncase $2 in *.pelk-tmp-*) printf 'before\\n' >> '" + target.string() + "' ;; esac\n";
  hook += "'" + real_mv + "' \"$@\" || exit\n";
  if (after) hook += "case $2 in *.pelk-tmp-*) printf 'after\\n' >> '" + target.string() + "' ;; esac\n";
  fs::create_directories(dir / "bin");
  write_all(dir / "bin" / "mv", hook);
  ::chmod((dir / "bin" / "mv").c_str(), 0755);
}

JobRecord job_in(const fs::path& dir) {
  return JobRecord{.id = "jend001", .host = "web", .command = "true", .started_at = "2026-01-01T00:00:00Z",
                   .remote_dir = (dir / "jobs").string(), .last_state = std::string("running")};
}

std::string install_list(const fs::path& dir) {
  return fmt::format("F\n{}\n{}\n", (dir / "stage" / "a").string(), (dir / "dest" / "a").string());
}

std::string host_copy_list(const fs::path& dir) {
  return fmt::format("{}\n{}\n{}\n644\n", (dir / "src" / "a").string(), (dir / "dst" / "a").string(),
                     (dir / "dst" / ".a~r1.pelk-part").string());
}

test::ProcessOptions options_in(const fs::path& dir, const std::string& input) {
  test::ProcessOptions options;
  options.stdin_text = input;
  options.env["HOME"] = dir.string();
  options.env["TMPDIR"] = dir.string();
  if (fs::exists(dir / "bin")) options.env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
  options.cwd = dir.string();
  return options;
}

std::string guard_of(const std::string& content) { return sha256_hex(content); }

// One script whose channel is gone before it prints its first line.
struct GoneRow {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  std::function<std::string(const fs::path&)> input;
  std::function<std::string(const fs::path&, const std::string& input)> script;
  // The test holds f.txt's lock, and changes the file while the script waits for it.
  bool held = false;
  std::vector<std::string> kept;  // names of its own the script keeps on purpose
  std::function<void(const fs::path&)> after;
};

std::vector<GoneRow> gone_rows() {
  const auto old_file = [](const fs::path& d) { write_all(d / "f.txt", "old\n"); };
  const auto new_content = [](const fs::path&) { return std::string("new\n"); };
  const auto old_or_new = [](const fs::path& d) {
    const std::string now = test::read_file(d / "f.txt");
    EXPECT_TRUE(now == "old\n" || now == "new\n") << now;
  };
  std::vector<GoneRow> rows;
  rows.push_back({"file write of a new file: TARGET=", [](const fs::path&) {}, new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {}, "gone01", stdin_expect_of(in));
                  },
                  false, {},
                  [](const fs::path& d) {
                    if (fs::exists(d / "f.txt")) {
                      EXPECT_EQ(test::read_file(d / "f.txt"), "new\n");
                    }
                  }});
  rows.push_back({"file write with a backup: BACKUP=", old_file, new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.backup = true}, "gone02", stdin_expect_of(in));
                  },
                  false, {}, old_or_new});
  rows.push_back({"file write under a digest guard: TARGET=", old_file, new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "gone03",
                                        stdin_expect_of(in));
                  },
                  false, {}, old_or_new});
  rows.push_back({"file write under a digest guard, changed before it began: PELK_CHANGED",
                  [](const fs::path& d) { write_all(d / "f.txt", "other\n"); }, new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "gone04",
                                        stdin_expect_of(in));
                  },
                  false, {}, [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "f.txt"), "other\n"); }});
  rows.push_back({"file write under a digest guard, changed while it waited for the lock: PELK_CHANGED", old_file,
                  new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "gone05",
                                        stdin_expect_of(in));
                  },
                  true, {}, [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "f.txt"), "old\nchanged\n"); }});
  rows.push_back({"file write under a digest guard, an append at the rename: PELK_CHANGED",
                  [](const fs::path& d) {
                    write_all(d / "f.txt", "old\n");
                    put_mv_hook(d, false);
                  },
                  new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "gone06",
                                        stdin_expect_of(in));
                  },
                  false, {}, [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "f.txt"), "old\nbefore\n"); }});
  // Both writers' files hold changes of their own: the other writer's stays beside the new one.
  rows.push_back({"file write under a digest guard, appends at and after the rename: PELK_KEPT",
                  [](const fs::path& d) {
                    write_all(d / "f.txt", "old\n");
                    put_mv_hook(d, true);
                  },
                  new_content,
                  [](const fs::path& d, const std::string& in) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "gone07",
                                        stdin_expect_of(in));
                  },
                  false, {"f.txt.pelk-old-gone07"},
                  [](const fs::path& d) {
                    EXPECT_EQ(test::read_file(d / "f.txt"), "new\nafter\n");
                    EXPECT_EQ(test::read_file(d / "f.txt.pelk-old-gone07"), "old\nbefore\n");
                  }});
  const auto staged = [](const char* dest) {
    return [dest](const fs::path& d) {
      fs::create_directories(d / "stage");
      fs::create_directories(d / "dest");
      write_all(d / "stage" / "a", "new a\n");
      if (*dest) write_all(d / "dest" / "a", dest);
    };
  };
  // Each record as perl works through it, and as the shell does where the host has no perl.
  for (const auto road : {transfer::InstallRoad::Bulk, transfer::InstallRoad::Shell}) {
    const std::string by = road == transfer::InstallRoad::Bulk ? "" : " (shell)";
    const auto install = [road](const fs::path&, const std::string& in) {
      return transfer::sudo_install_script(std::nullopt, stdin_expect_of(in), "gone-run", road);
    };
    rows.push_back({"sudo install of a new file: NEW" + by, staged(""), install_list, install, false, {},
                    [](const fs::path& d) {
                      if (fs::exists(d / "dest" / "a")) {
                        EXPECT_EQ(test::read_file(d / "dest" / "a"), "new a\n");
                      }
                    }});
    rows.push_back({"sudo install of the same file: SAME" + by, staged("new a\n"), install_list, install, false, {},
                    [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "dest" / "a"), "new a\n"); }});
    rows.push_back({"sudo install whose staged file is gone: ERR" + by,
                    [](const fs::path& d) {
                      fs::create_directories(d / "stage");
                      fs::create_directories(d / "dest");
                      write_all(d / "dest" / "a", "old a\n");
                    },
                    install_list, install, false, {},
                    [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "dest" / "a"), "old a\n"); }});
  }
  // The job starts before the launcher prints: it still takes in its variables and removes them.
  rows.push_back({"job launch with variables: PID= and ST=",
                  [](const fs::path& d) { fs::create_directories(d / "jobs"); },
                  [](const fs::path&) { return build_env_file({{"TOKEN", "secret"}}); },
                  [](const fs::path& d, const std::string& in) {
                    const JobRecord r = job_in(d);
                    return build_job_launcher(r, "test \"$TOKEN\" = secret", std::nullopt, job_file_path(r, "env"),
                                              stdin_expect_of(in));
                  },
                  false, {},
                  [](const fs::path& d) {
                    const JobRecord r = job_in(d);
                    EXPECT_TRUE(test::wait_until([&] { return fs::exists(job_file_path(r, "exit")); }));
                    EXPECT_EQ(test::read_file(job_file_path(r, "exit")), "0\n");
                    EXPECT_FALSE(fs::exists(job_file_path(r, "env")));
                  }});
  const auto host_copy = [](const char* dest, bool source) {
    return [dest, source](const fs::path& d) {
      fs::create_directories(d / "src");
      fs::create_directories(d / "dst");
      if (source) write_all(d / "src" / "a", "new\n");
      if (*dest) write_all(d / "dst" / "a", dest);
    };
  };
  const auto copy_script = [](const fs::path&, const std::string&) {
    return transfer::same_host_copy_script(std::nullopt);
  };
  rows.push_back({"copy within a host: OK", host_copy("old\n", true), host_copy_list, copy_script, false, {},
                  [](const fs::path& d) {
                    const std::string now = test::read_file(d / "dst" / "a");
                    EXPECT_TRUE(now == "old\n" || now == "new\n") << now;
                  }});
  rows.push_back({"copy within a host whose source is gone: ERR", host_copy("old\n", false), host_copy_list,
                  copy_script, false, {},
                  [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "dst" / "a"), "old\n"); }});
  return rows;
}

TEST(ScriptEnd, ChannelGoneAtItsFirstLineLeavesNothing) {
  if (!has_flock()) GTEST_SKIP() << "no flock on this machine";
  for (const char* shell : kShells) {
    for (const GoneRow& row : gone_rows()) {
      SCOPED_TRACE(fmt::format("{}: {}", shell, row.name));
      test::TempDir dir("pelk-end");
      const fs::path work = fs::canonical(dir.path());
      row.prepare(work);
      const std::string input = row.input(work);
      test::ProcessOptions options = options_in(work, input);
      options.output_gone = true;
      const std::vector<std::string> argv = {shell, "-c", row.script(work, input)};
      if (row.held) {
        LockHolder holder(work / "f.txt");
        ASSERT_TRUE(holder.held());
        test::StartedProcess script(argv, options);
        ASSERT_TRUE(script.started());
        ASSERT_TRUE(test::wait_until([&] { return waits_in(script.pid(), "flock"); })) << "it never took the lock";
        append(work / "f.txt", "changed\n");
        holder.release();
        EXPECT_GE(script.wait(), 0);
      } else {
        test::run_process(argv, options);
      }
      row.after(work);
      EXPECT_EQ(leftovers(work), row.kept);
    }
  }
}

// A stop that comes while a guarded write replaces the file (its `mv` stands in for the other
// writer: it appends, then stops the script) waits for the check after the rename, which puts the
// other writer's file back: a stop there would have removed its only copy.
TEST(ScriptEnd, StopAtTheRenameStillPutsBackTheOtherWritersFile) {
  std::string real_mv = test::run_process({"sh", "-c", "command -v mv"}).out;
  real_mv.erase(real_mv.find_last_not_of('\n') + 1);
  for (const char* shell : kShells) {
    for (const int signal : {SIGHUP, SIGTERM}) {
      SCOPED_TRACE(fmt::format("{}: {}", shell, strsignal(signal)));
      test::TempDir dir("pelk-end");
      const fs::path work = fs::canonical(dir.path());
      write_all(work / "f.txt", "old\n");
      fs::create_directories(work / "bin");
      write_all(work / "bin" / "mv",
                fmt::format("#!/bin/sh\ntrap '' HUP TERM\ncase $2 in *.pelk-tmp-*) printf 'before\\n' >> '{0}'; kill -{1} "
                            "$PPID ;; esac\nexec '{2}' \"$@\"\n",
                            (work / "f.txt").string(), signal, real_mv));
      ::chmod((work / "bin" / "mv").c_str(), 0755);
      const auto run = test::run_process(
          {shell, "-c",
           write_script((work / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "stop01",
                        stdin_expect_of("new\n"))},
          options_in(work, "new\n"));
      EXPECT_EQ(run.exit_code, 3) << run.err;
      EXPECT_NE(run.err.find("PELK_CHANGED " + sha256_hex("old\nbefore\n")), std::string::npos) << run.err;
      EXPECT_EQ(test::read_file(work / "f.txt"), "old\nbefore\n");
      EXPECT_EQ(leftovers(work), std::vector<std::string>());
    }
  }
}

// One script stopped while it waits: for its input (held open), for a lock or for a named pipe.
struct WaitRow {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  std::function<std::string(const fs::path&)> script;
  std::function<std::string(const fs::path&)> input;
  bool hold_input = true;  // held open after `input`: the script waits for the rest
  bool held_lock = false;  // the test holds f.txt's lock the whole time
  std::function<bool(const fs::path&, pid_t)> waiting;
  std::function<void(const fs::path&)> after;
};

// The test's own end of a named pipe a script reads, held between a row's start and its end.
int& backup_writer() {
  static int fd = -1;
  return fd;
}

std::vector<WaitRow> wait_rows() {
  std::vector<WaitRow> rows;
  const auto text = [](const char* t) { return [t](const fs::path&) { return std::string(t); }; };
  const auto old_kept = [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "f.txt"), "old\n"); };
  const auto has_name = [](const char* mark) {
    return [mark](const fs::path& d, pid_t) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(d, ec)) {
        if (e.path().filename().string().find(mark) != std::string::npos) return true;
      }
      return false;
    };
  };
  rows.push_back({"file write, waiting for its content", [](const fs::path& d) { write_all(d / "f.txt", "old\n"); },
                  [](const fs::path& d) {
                    return write_script((d / "f.txt").string(), {}, "wait01", stdin_expect_of("new\n"));
                  },
                  text("ne"), true, false,
                  [](const fs::path& d, pid_t pid) {
                    return fs::exists(d / "f.txt.pelk-tmp-wait01") && waits_in(pid, "cat");
                  },
                  old_kept});
  rows.push_back({"file write under a digest guard, waiting for the lock",
                  [](const fs::path& d) { write_all(d / "f.txt", "old\n"); },
                  [](const fs::path& d) {
                    return write_script((d / "f.txt").string(), {.expect_sha256 = guard_of("old\n")}, "wait02",
                                        stdin_expect_of("new\n"));
                  },
                  text("new\n"), false, true, [](const fs::path&, pid_t pid) { return waits_in(pid, "flock"); }, old_kept});
  // A backup copied from a file that is slow to read (a large one, here a named pipe) is not kept torn.
  rows.push_back({"file write with a backup, waiting on what it backs up",
                  [](const fs::path& d) {
                    ASSERT_TRUE(test::make_fifo(d / "f.txt"));
                    // A writer that has sent part of the file and holds it open: the copy reads
                    // that part, writes it, and waits for the rest.
                    backup_writer() = ::open((d / "f.txt").c_str(), O_RDWR | O_CLOEXEC);
                    ASSERT_GE(backup_writer(), 0);
                    ASSERT_EQ(::write(backup_writer(), "part of it\n", 11), 11);
                  },
                  [](const fs::path& d) {
                    return write_script((d / "f.txt").string(), {.backup = true}, "wait07", stdin_expect_of("new\n"));
                  },
                  text("new\n"), false, false,
                  [](const fs::path& d, pid_t pid) {
                    std::error_code ec;
                    for (const auto& e : fs::directory_iterator(d / ".pelk" / "backups", ec)) {
                      if (e.file_size() > 0) return waits_in(pid, "cp");
                    }
                    return false;
                  },
                  [](const fs::path& d) {
                    ::close(std::exchange(backup_writer(), -1));
                    EXPECT_TRUE(fs::is_empty(d / ".pelk" / "backups"));
                  }});
  rows.push_back({"sudo install, waiting for its list",
                  [](const fs::path& d) {
                    fs::create_directories(d / "stage");
                    fs::create_directories(d / "dest");
                    write_all(d / "stage" / "a", "new a\n");
                  },
                  [](const fs::path& d) {
                    return transfer::sudo_install_script(std::nullopt, stdin_expect_of(install_list(d)), "wait-run");
                  },
                  text("F\n"), true, false,
                  [](const fs::path& d, pid_t pid) {
                    bool made = false;
                    for (const auto& e : fs::directory_iterator(d)) {
                      made = made || e.path().filename().string().starts_with("pelk-install.");
                    }
                    return made && waits_in(pid, "cat");
                  },
                  [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "dest" / "a")); }});
  rows.push_back({"job launch, waiting for its variables", [](const fs::path& d) { fs::create_directories(d / "jobs"); },
                  [](const fs::path& d) {
                    const JobRecord r = job_in(d);
                    return build_job_launcher(r, "true", std::nullopt, job_file_path(r, "env"),
                                              stdin_expect_of(build_env_file({{"TOKEN", "secret"}})));
                  },
                  text("export TO"), true, false,
                  [has_name](const fs::path& d, pid_t pid) { return has_name(".part")(d, pid) && waits_in(pid, "cat"); },
                  [](const fs::path& d) { EXPECT_TRUE(fs::is_empty(d / "jobs")); }});
  // The copy of a named pipe waits for a writer, with the partial file made.
  rows.push_back({"copy within a host, waiting on what it copies",
                  [](const fs::path& d) {
                    fs::create_directories(d / "src");
                    fs::create_directories(d / "dst");
                    ASSERT_TRUE(test::make_fifo(d / "src" / "a"));
                    write_all(d / "dst" / "a", "old\n");
                  },
                  [](const fs::path&) { return transfer::same_host_copy_script(std::nullopt); }, host_copy_list, false,
                  false,
                  [has_name](const fs::path& d, pid_t pid) { return has_name("pelk-part")(d, pid) && waits_in(pid, "cat"); },
                  [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "dst" / "a"), "old\n"); }});
  rows.push_back({"tree stream unpacking, waiting for its archive", [](const fs::path&) {},
                  [](const fs::path& d) {
                    return transfer::tree_unpack_script((d / "t").string(), (d / ".t.pelk-part").string(), "END w 1");
                  },
                  text(""), true, false,
                  [](const fs::path& d, pid_t pid) { return fs::exists(d / ".t.pelk-part") && waits_in(pid, "tar"); },
                  [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "t")); }});
  return rows;
}

TEST(ScriptEnd, HangUpOrStopWhileItWaitsEndsItAndLeavesNothing) {
  if (!has_flock()) GTEST_SKIP() << "no flock on this machine";
  for (const char* shell : kShells) {
    for (const int signal : {SIGHUP, SIGTERM}) {
      for (const WaitRow& row : wait_rows()) {
        SCOPED_TRACE(fmt::format("{}: {}: {}", shell, strsignal(signal), row.name));
        test::TempDir dir("pelk-end");
        const fs::path work = fs::canonical(dir.path());
        row.prepare(work);
        const test::ProcessOptions options = options_in(work, row.input(work));
        std::optional<LockHolder> holder;
        if (row.held_lock) {
          holder.emplace(work / "f.txt");
          ASSERT_TRUE(holder->held());
        }
        test::StartedProcess script({shell, "-c", row.script(work)}, options, row.hold_input);
        ASSERT_TRUE(script.started());
        ASSERT_TRUE(test::wait_until([&] { return row.waiting(work, script.pid()); })) << "it never began to wait";
        script.signal_group(signal);
        // Told to stop, it stops: it neither waits on nor goes on with what it was doing.
        EXPECT_EQ(script.wait(), 128 + signal) << script.output();
        EXPECT_TRUE(test::wait_until([&] { return test::session_or_group_members(script.pid()).empty(); }));
        holder.reset();
        row.after(work);
        EXPECT_EQ(leftovers(work), std::vector<std::string>()) << script.output();
      }
    }
  }
}

}  // namespace
}  // namespace pelk
