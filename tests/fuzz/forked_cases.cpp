/*
 * Runs numbered cases in forked children, so that a case that crashes, hangs or grows too large
 * costs its own result and not the test program. `run_forked_cases` deals the cases out by stride,
 * and each child writes to a pipe as it begins and ends a case. The parent turns those lines into
 * outcomes stored by case number. When a child dies inside a case, the parent reads the end of its
 * output, words the cause through `end_of_child`, and forks a new child that resumes after that
 * case. Children share nothing with each other: what one learns reaches another only through the
 * parent, at a fork.
 */
#include "tests/fuzz/forked_cases.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tests/fuzz/mutation_guard.hpp"

namespace halcyte::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lines between child and parent: "B <i>" before a case, "T <milli-
// seconds>" when it takes a longer time, "E <i>\t<microseconds>\t<verdict>
// \t<kind>\t<message>" after it; the texts carry no tab or newline.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  return text;
}

// A pipe may take only part of the text, so the rest is offered again. A child that cannot report
// has no use, so any failure but an interrupted call ends the process at once.
void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(4);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A file that cannot be opened gives an empty text. The cut is by bytes, so the first line
// returned may be half a line.
std::string read_tail(const std::filesystem::path& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > most ? all.substr(all.size() - most) : all;
}

#ifndef __SANITIZE_ADDRESS__
// Without the sanitizer's allocation limit, the address space bounds what a
// case may allocate: an allocation past it fails instead of taking the machine.
void bound_address_space(std::uint64_t extra) {
  // The limit is counted from the size the child already has after the fork: 50000 pages of 4096 B
  // and 4 GiB extra give 204800000 + 4294967296 B.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const std::uint64_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
  const rlimit bound{limit, limit};
  ::setrlimit(RLIMIT_AS, &bound);
}
#endif

// A place for one child at a time: when a child dies in a case, `start` puts the next one in the
// same Worker, which keeps its `next` and `output`.
struct Worker {
  unsigned id = 0;
  // The first case a new child would run; at or past the count, no child is started.
  std::uint64_t next = 0;
  pid_t pid = -1;
  // -1 while no child runs, which is how the poll loop leaves a finished worker out.
  int fd = -1;
  std::string buffer;
  // The case begun and not yet ended. If the pipe closes while this is set, that case is blamed
  // for the death.
  std::optional<std::uint64_t> pending;
  Clock::time_point pending_since;
  std::optional<std::chrono::milliseconds> pending_time;  // a longer time the case took on
  bool killed = false;
  std::filesystem::path output;
};

// The running case's watchdog and the pipe to the parent, in a child.
MutationWatchdog* running_watchdog = nullptr;
int running_fd = -1;

[[noreturn]] void child(const ForkedCases& cases, const std::set<std::string>& skipped, unsigned workers,
                        std::uint64_t first, int fd, const std::filesystem::path& output) {
  // Truncated at every start, so `end_of_child` never reads a report left by an earlier child of
  // the same worker.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
  }
#ifndef __SANITIZE_ADDRESS__
  // Set once for the child and not per case, so memory that earlier cases keep counts against
  // later ones.
  bound_address_space(std::uint64_t{4} << 30);
#endif
  {
    MutationWatchdog watchdog(cases.case_time, cases.case_memory);
    running_watchdog = &watchdog;
    running_fd = fd;
    // With 4 workers and a first case of 2, this child runs 2, 6, 10 and so on.
    for (std::uint64_t i = first; i < cases.count; i += workers) {
      // `skipped` is the copy made at the fork: a key the parent adds later reaches only children
      // started after that. A skipped case sends its "E" line without a "B", so it is never
      // pending.
      if (cases.key && skipped.contains(cases.key(i))) {
        write_all(fd, fmt::format("E {}\t0\tskipped\t{}\t\n", i, one_line(cases.kind(i))));
        continue;
      }
      // Sent before the case can do harm, and by a plain write with no buffer in this process, so
      // the parent knows the case number even if the next step kills the child.
      write_all(fd, fmt::format("B {}\n", i));
      watchdog.arm([&cases, i] { return cases.describe(i); }, case_time_of(cases, i));
      const auto began = Clock::now();
      const CaseOutcome outcome = cases.run(i);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
      watchdog.disarm();
      write_all(fd, fmt::format("E {}\t{}\t{}\t{}\t{}\n", i, took.count(), one_line(outcome.verdict),
                                one_line(outcome.kind), one_line(outcome.message)));
    }
    running_watchdog = nullptr;
  }
  // `_exit` flushes no stdio buffers, and it is used so that exit handlers inherited from the test
  // program do not run in the child.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void start(Worker& worker, const ForkedCases& cases, const std::set<std::string>& skipped) {
  // The parent closes its write end before it forks again, so no sibling inherits it. Otherwise
  // `read` would not return 0 when this child ends, and its death would go unseen.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Text still buffered here would be copied by the fork and written a second time, into the
  // child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(cases, skipped, cases.workers, worker.next, pipe_fds[1], worker.output);
  }
  ::close(pipe_fds[1]);
  worker.pid = pid;
  worker.fd = pipe_fds[0];
  // Half a line left by a dead child would otherwise be joined to the first line of the new one.
  worker.buffer.clear();
  worker.pending.reset();
  worker.pending_time.reset();
  worker.killed = false;
}

// Reads the complete lines of a worker's pipe.
void take_lines(Worker& worker, std::vector<CaseOutcome>& outcomes, unsigned workers) {
  // A read can stop in the middle of a line: of "B 7\nE 7\t12" only "B 7" is taken, and the rest
  // waits for the next read.
  std::size_t end;
  while ((end = worker.buffer.find('\n')) != std::string::npos) {
    const std::string line = worker.buffer.substr(0, end);
    worker.buffer.erase(0, end + 1);
    if (line.starts_with("B ")) {
      worker.pending = std::stoull(line.substr(2));
      worker.pending_since = Clock::now();
      worker.pending_time.reset();
    } else if (line.starts_with("T ")) {
      worker.pending_time = std::chrono::milliseconds(std::stoll(line.substr(2)));
    } else if (line.starts_with("E ")) {
      // "E 7\t1500\tok\tsoftmax\t" splits into 7, 1500, ok, softmax and an empty message. The
      // message is all that follows the fourth tab.
      std::vector<std::string> parts;
      std::size_t from = 2;
      for (int k = 0; k < 4; ++k) {
        const std::size_t tab = line.find('\t', from);
        parts.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      parts.push_back(line.substr(from));
      const std::uint64_t i = std::stoull(parts[0]);
      outcomes.at(i) = CaseOutcome{parts[2], parts[3], parts[4], std::chrono::microseconds(std::stoll(parts[1]))};
      worker.pending.reset();
      worker.next = i + workers;
    }
  }
}

// "file:line:column" without the column.
std::string without_column(std::string where) {
  // "src/x.cpp:12:5" becomes "src/x.cpp:12". A lone colon is taken to be the line's and stays.
  const std::size_t last = where.rfind(':');
  if (last != std::string::npos && where.find(':') != last) where.resize(last);
  return where;
}

namespace fs = std::filesystem;

// A trailing slash leaves an empty last element in the path, which would match no file in
// `inside`, so it is dropped.
fs::path folder_path(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// `path` taken from `base` when relative, nothing when that climbs above the
// file system's root: then it was relative to another build's folder (the
// sanitizer runtime's sources at a checkout in /src).
std::optional<fs::path> absolute_from(const fs::path& path, const fs::path& base) {
  if (path.is_absolute()) return path.lexically_normal();
  // Worked out on the names alone, with no look at the disk: "../src/x.cpp" from "/w/build" gives
  // "/w/src/x.cpp".
  fs::path at = base.lexically_normal();
  for (const fs::path& part : path) {
    if (part == "..") {
      if (at == at.root_path()) return std::nullopt;
      at = at.parent_path();
    } else if (part != "." && !part.empty()) {
      at /= part;
    }
  }
  return at;
}

// The path of `file` from inside `folder`, or nothing when it lies outside.
std::optional<fs::path> inside(const fs::path& file, const fs::path& folder) {
  const fs::path top = folder_path(folder);
  // Compared element by element, so "/w/src2/x.cpp" is not inside "/w/src", as a comparison of
  // characters would have it.
  auto [f, p] = std::mismatch(top.begin(), top.end(), file.begin(), file.end());
  if (f != top.end() || p == file.end()) return std::nullopt;
  fs::path rest;
  for (; p != file.end(); ++p) rest /= *p;
  return rest;
}

// "file:line" of a place the project's sources hold, read from their top
// folder ("src/x.cpp:12"); nothing for one elsewhere or in this harness. A
// relative path is this tree's only where the tree holds that file: other
// libraries name theirs from their own builds (glibc's "../sysdeps/x.c").
std::optional<std::string> project_place(const std::string& where, const SourceTree& tree) {
  const std::string place = without_column(where);
  const std::size_t colon = place.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const fs::path named(place.substr(0, colon));
  const std::optional<fs::path> file = absolute_from(named, tree.build);
  std::error_code missing;
  if (!file || (named.is_relative() && !fs::is_regular_file(*file, missing))) return std::nullopt;
  const std::optional<fs::path> from_top = inside(*file, tree.source);
  if (!from_top || inside(*file, tree.source / "tests" / "fuzz")) return std::nullopt;
  return from_top->generic_string() + place.substr(colon);
}

// The place a frame line ends with: from the tree's top folder when the
// line names it (its path may hold spaces), else the line's last word.
std::string frame_location(const std::string& line, std::size_t after, const SourceTree& tree) {
  // The leading space makes the match start at a word. For a tree in "/my tree", the last word
  // alone would give "tree/src/x.cpp:3:5".
  const std::string top = " " + folder_path(tree.source).string() + "/";
  if (const std::size_t at = line.find(top, after); at != std::string::npos) return line.substr(at + 1);
  return line.substr(line.rfind(' ') + 1);
}

}  // namespace

// The child arms its watchdog with this and the parent judges lateness by it, so both must get the
// same answer for a case.
std::chrono::milliseconds case_time_of(const ForkedCases& cases, std::uint64_t i) {
  return cases.time_of ? cases.time_of(i) : cases.case_time;
}

// Does nothing outside a child's case loop. The parent must hear of the longer time too, or it
// would kill the child by the shorter one.
void extend_case_time(std::chrono::milliseconds case_time) {
  if (running_watchdog == nullptr) return;
  running_watchdog->extend(case_time);
  write_all(running_fd, fmt::format("T {}\n", case_time.count()));
}

SourceTree this_source_tree() { return {HALCYTE_SOURCE_DIR, HALCYTE_BUILD_DIR}; }

// Scans the output once, noting the first sign of each kind of end, and then picks one by rank.
// `run_forked_cases` compares the start of the two watchdog texts, so their wording must change in
// both places.
std::string end_of_child(const std::string& output, int status, const SourceTree& tree) {
  std::istringstream lines(output);
  std::string what, site, ubsan, panicked, watchdog, last;
  // A sanitizer's report can take longer than the case's time to write (its
  // symbolizer starts cold), so the watchdog ends a report it did not cause.
  bool report_began = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
    if (!report_began && line.find("the reader ran past its time") != std::string::npos) watchdog = "ran past its time";
    if (!report_began && line.find("the reader grew past its memory bound") != std::string::npos)
      watchdog = "grew past its memory bound";
    if (const std::size_t at = line.find("ERROR: AddressSanitizer: "); at != std::string::npos && what.empty()) {
      const std::string rest = line.substr(at + 25);
      what = "AddressSanitizer: " + rest.substr(0, rest.find(' '));
      // Whichever comes first, the watchdog's line or a sanitizer's report, shuts out the other:
      // once a report has begun, no later watchdog line is recorded.
      report_began = watchdog.empty();
    }
    if (const std::size_t at = line.find("panicked: "); at != std::string::npos && panicked.empty())
      panicked = line.substr(at);
    if (const std::size_t at = line.find(": runtime error: "); at != std::string::npos && ubsan.empty()) {
      const std::string where = line.substr(0, at);
      ubsan = "runtime error: " + line.substr(at + 17) + " at " +
              project_place(where, tree).value_or(without_column(where));
      report_began = watchdog.empty();
    }
    // The summary's word replaces the one from the "ERROR" line.
    if (const std::size_t at = line.find("SUMMARY: AddressSanitizer: "); at != std::string::npos) {
      const std::string rest = line.substr(at + 27);
      what = "AddressSanitizer: " + rest.substr(0, rest.find(' '));
    }
    // The first frame in the project's code, outside this harness.
    if (const std::size_t in = line.find(" in ");
        site.empty() && line.starts_with("    #") && in != std::string::npos) {
      const std::string location = frame_location(line, in + 4, tree);
      if (const std::optional<std::string> place = project_place(location, tree)) {
        // With the tree at "/w", "    #3 0x55 in run(int) /w/src/x.cpp:12:5" gives "src/x.cpp:12
        // (run)". The `max` keeps the length below from wrapping around when a line has no
        // function name.
        const std::size_t end = std::max(in + 4, line.size() - location.size() - 1);
        const std::string function = line.substr(in + 4, end - in - 4);
        site = *place + " (" + function.substr(0, function.find('(')) + ")";
      }
    }
  }
  // The signal or exit status says least, so it is used only when no line of the output named a
  // cause.
  if (!watchdog.empty()) return watchdog;
  if (!ubsan.empty()) return ubsan;
  if (!what.empty()) return site.empty() ? what : what + " at " + site;
  if (!panicked.empty()) return panicked;
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return fmt::format("exit status {}: {}", WEXITSTATUS(status), last);
}

std::vector<CaseOutcome> run_forked_cases(const ForkedCases& cases) {
  // Filled by case number, in whatever order the children finish. A case that never reports keeps
  // its default-built outcome.
  std::vector<CaseOutcome> outcomes(cases.count);
  std::set<std::string> skipped;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("forked-cases-{}", ::getpid());
  std::filesystem::create_directories(folder);
  std::vector<Worker> workers(cases.workers);
  for (unsigned w = 0; w < cases.workers; ++w) {
    workers[w].id = w;
    workers[w].next = w;
    workers[w].output = folder / fmt::format("worker{}.out", w);
    if (workers[w].next < cases.count) start(workers[w], cases, skipped);
  }
  // The watchdog's limit, and a margin for a child whose watchdog cannot act.
  const auto overdue = [&cases](const Worker& worker) {
    // `pending` must be set. A case time of 2 s gives 2 * 3 + 5 = 11 s; if the case extended it to
    // 10 s, 35 s.
    return std::max(case_time_of(cases, *worker.pending), worker.pending_time.value_or(std::chrono::milliseconds(0))) *
               3 +
           std::chrono::seconds(5);
  };
  for (;;) {
    std::vector<pollfd> polled;
    // These pointers stay good because `workers` is never resized after it is built.
    std::vector<Worker*> owners;
    for (Worker& worker : workers)
      if (worker.fd >= 0) {
        polled.push_back({worker.fd, POLLIN, 0});
        owners.push_back(&worker);
      }
    if (polled.empty()) break;
    // Wakes at least every half second, since a hung child writes nothing and its lateness has to
    // be noticed without it.
    const int ready = ::poll(polled.data(), polled.size(), 500);
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    for (std::size_t k = 0; k < polled.size(); ++k) {
      Worker& worker = *owners[k];
      if (worker.pending && !worker.killed && Clock::now() - worker.pending_since > overdue(worker)) {
        ::kill(worker.pid, SIGKILL);
        // The pipe stays open here. The child's end is handled below, once `read` returns 0, as
        // for any other death.
        worker.killed = true;
      }
      if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t n = ::read(worker.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        worker.buffer.append(chunk, static_cast<std::size_t>(n));
        take_lines(worker, outcomes, cases.workers);
        continue;
      }
      // The child has gone.
      ::close(worker.fd);
      worker.fd = -1;
      int status = 0;
      ::waitpid(worker.pid, &status, 0);
      const std::string output = read_tail(worker.output, 64 * 1024);
      if (worker.pending) {
        const std::uint64_t i = *worker.pending;
        std::string end = end_of_child(output, status);
        // The output knows nothing of the parent's kill, and the status would only say signal 9.
        if (worker.killed) end = "ran past its time (killed by the parent)";
        // Only running out of time or memory retires a key; after a crash or a panic, the other
        // cases with that key still run.
        if (cases.key && (end.starts_with("ran past its time") || end.starts_with("grew past its memory bound")))
          skipped.insert(cases.key(i));
        outcomes[i] = CaseOutcome{"died", cases.kind(i), end};
        // With 4 workers, a death in case 6 makes the new child start at 10, so the fatal case is
        // not run again.
        worker.next = i + cases.workers;
      } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "a child ended between cases: " << end_of_child(output, status);
        // With no case to blame, a restart could fail the same way without end, so this worker's
        // remaining cases are given up and the test fails.
        worker.next = cases.count;
      }
      if (worker.next < cases.count) start(worker, cases, skipped);
    }
  }
  // Failing to remove the folder must not lose the outcomes, so the error is dropped instead of
  // thrown.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return outcomes;
}

}  // namespace halcyte::testing
