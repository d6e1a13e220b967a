// Benchmarks of the whole program in a pseudo-terminal, each beside a floor
// measured in the same run: start-up to the prompt (and a minimal C program
// that only prompts), resident memory at the idle prompt and after a turn that
// reads a 1 MB file, Enter to the first word of an answer (and a minimal
// libcurl client), Ctrl-C to a running command until the prompt is back,
// start-up to the first request of morvu-exec beside morvu's, and a large
// paste until its request leaves.
//
// Every repetition is one sample; the table shows their median and spread.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "piped_process.h"
#include "pty_session.h"
#include "stub_server.h"
#include "support.h"
#include "table_reporter.h"

namespace {

using namespace std::chrono_literals;
using morvu::testing::PtySession;
using morvu::testing::ScriptedReply;
using morvu::testing::StubOptions;
using morvu::testing::StubServer;
using morvu::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The prompt as morvu draws it (bold ">"), with or without the context percentage in front.
constexpr std::string_view morvu_prompt = ">\x1b[0m ";
constexpr std::string_view floor_prompt = "> ";
constexpr int samples = 25;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmRSS or VmHWM of a process in MB (10^6 bytes), or -1.
double memory_mb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) * 1024 / 1e6;
    }
  }
  return -1;
}

// A project directory that is a git repository (so the branch lookup does its
// real work) and a home directory, fresh for each sample.
struct Workspace {
  TempDir home;
  TempDir project;
  Workspace() {
    morvu::testing::write_text(project.path() / "README.md", "a project\n");
    const std::string command = "git init -q -b main '" + project.path().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "git init failed\n");
  }
  morvu::testing::EnvChanges environment(const std::string& api_url) const {
    return {{"HOME", home.path().string()}, {"ANTHROPIC_API_KEY", "bench-key"}, {"MORVU_API_URL", api_url},
            {"MORVU_MODEL", std::nullopt},  {"VISUAL", std::nullopt},           {"EDITOR", std::nullopt}};
  }
};

PtySession start_morvu(const Workspace& workspace, const std::string& api_url) {
  return PtySession::start(MORVU_BINARY, {}, workspace.environment(api_url), workspace.project.path());
}

// The processor time a process's threads have used so far, in ms, from the
// scheduler's counts: unlike the wall time it hardly moves when the machine is busy.
double cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) total += nanoseconds / 1e6;
  }
  return total;
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// Exec to the prompt drawn, for morvu and for the C floor, alternately.
void startup_to_prompt(benchmark::State& state) {
  Workspace workspace;
  double floor_total = 0;
  double rss = 0;
  double hwm = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    PtySession floor = PtySession::start(FLOOR_BINARY, {}, {}, workspace.project.path());
    if (!floor.wait_for_text(floor_prompt)) return fail(state, "the floor program drew no prompt");
    floor_total = seconds_since(start);
    state.counters["floor_cpu_ms"] = cpu_ms(floor.pid());

    start = Clock::now();
    PtySession morvu = start_morvu(workspace, "http://127.0.0.1:9/v1/messages");
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    state.counters["cpu_ms"] = cpu_ms(morvu.pid());
    rss = memory_mb(morvu.pid(), "VmRSS");
    hwm = memory_mb(morvu.pid(), "VmHWM");
    state.counters["floor_ms"] = floor_total * 1e3;
    state.counters["over_floor_ms"] = (elapsed - floor_total) * 1e3;
  }
  state.counters["idle_rss_MB"] = rss;
  state.counters["idle_hwm_MB"] = hwm;
}
BENCHMARK(startup_to_prompt)->Iterations(1)->Repetitions(samples)->UseManualTime()->Unit(benchmark::kMillisecond);

// One turn in which the model reads a 1 MB file; memory at the prompt afterwards.
void memory_after_read_turn(benchmark::State& state) {
  for (auto _ : state) {
    Workspace workspace;
    std::string big;
    for (int line = 0; big.size() < 1'000'000; ++line) {
      big += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, again and again.\n";
    }
    morvu::testing::write_text(workspace.project.path() / "big.txt", big);
    StubServer server({ScriptedReply::tool_use_answer("toolu_1", "read_file", R"({"path":"big.txt"})"),
                       ScriptedReply::text_answer("done reading")});
    PtySession morvu = start_morvu(workspace, server.url());
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    const auto start = Clock::now();
    morvu.type("read big.txt\r");
    if (!morvu.wait_for_text("done reading", 10s) || !morvu.wait_for_text(morvu_prompt, 10s)) {
      return fail(state, "the turn did not end at a prompt");
    }
    state.SetIterationTime(seconds_since(start));
    state.counters["rss_MB"] = memory_mb(morvu.pid(), "VmRSS");
    state.counters["hwm_MB"] = memory_mb(morvu.pid(), "VmHWM");
  }
}
BENCHMARK(memory_after_read_turn)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Enter to the first word of an answer on screen, against a stand-in that
// answers at once, for morvu and for a minimal libcurl client, alternately.
// The line is typed 100 ms after the prompt and Enter 100 ms after the line,
// as no one types faster; the time runs from Enter. morvu loads its HTTP
// library while the first line is typed; the second turn is measured too.
void enter_to_first_word(benchmark::State& state) {
  StubOptions options;
  options.fallback = ScriptedReply::text_answer("Streamed hello");
  StubServer server({}, options);
  for (auto _ : state) {
    Workspace workspace;
    PtySession client = PtySession::start(CLIENT_BINARY, {server.url()}, {}, workspace.project.path());
    if (!client.wait_for_text(floor_prompt)) return fail(state, "the client drew no prompt");
    std::this_thread::sleep_for(100ms);
    client.type("hi");
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    client.type("\r");
    if (!client.wait_for_text("Streamed")) return fail(state, "the client showed no answer");
    const double client_time = seconds_since(start);

    PtySession morvu = start_morvu(workspace, server.url());
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    std::this_thread::sleep_for(100ms);
    morvu.type("hi");
    std::this_thread::sleep_for(100ms);
    start = Clock::now();
    morvu.type("\r");
    if (!morvu.wait_for_text("Streamed")) return fail(state, "morvu showed no answer");
    const double elapsed = seconds_since(start);
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no second prompt");
    std::this_thread::sleep_for(100ms);
    morvu.type("again");
    std::this_thread::sleep_for(100ms);
    start = Clock::now();
    morvu.type("\r");
    if (!morvu.wait_for_text("Streamed")) return fail(state, "morvu showed no second answer");
    const double second = seconds_since(start);

    state.SetIterationTime(elapsed);
    state.counters["client_ms"] = client_time * 1e3;
    state.counters["over_client_ms"] = (elapsed - client_time) * 1e3;
    state.counters["second_turn_ms"] = second * 1e3;
    state.counters["second_over_client_ms"] = (second - client_time) * 1e3;
  }
}
BENCHMARK(enter_to_first_word)->Iterations(1)->Repetitions(samples)->UseManualTime()->Unit(benchmark::kMillisecond);

// Start to the first request reaching the stand-in, for morvu-exec given its
// prompt on the command line and for morvu with the prompt typed the moment it
// is drawn, alternately. Both load the HTTP library off the start-up path.
void startup_to_first_request(benchmark::State& state) {
  StubOptions options;
  options.fallback = ScriptedReply::text_answer("ok");
  StubServer server({}, options);
  Workspace workspace;
  std::map<std::string, std::string> environment;
  for (const auto& [name, value] : workspace.environment(server.url())) {
    if (value) environment[name] = *value;
  }
  const char* path = std::getenv("PATH");
  environment["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  for (auto _ : state) {
    std::size_t seen = server.requests().size();
    auto start = Clock::now();
    PtySession morvu = start_morvu(workspace, server.url());
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    morvu.type("hi\r");
    if (!server.wait_for_requests(++seen, 10s)) return fail(state, "morvu sent no request");
    const double morvu_time = seconds_since(start);
    state.counters["morvu_cpu_ms"] = cpu_ms(morvu.pid());

    start = Clock::now();
    auto exec = morvu::testing::PipedProcess::start(MORVU_EXEC_BINARY, {"hi"}, environment, workspace.project.path());
    if (!server.wait_for_requests(++seen, 10s)) return fail(state, "morvu-exec sent no request");
    const double elapsed = seconds_since(start);
    state.counters["cpu_ms"] = cpu_ms(exec.pid());
    if (exec.wait_exit(10s) != 0) return fail(state, "morvu-exec failed");

    state.SetIterationTime(elapsed);
    state.counters["morvu_ms"] = morvu_time * 1e3;
    state.counters["over_morvu_ms"] = (elapsed - morvu_time) * 1e3;
  }
}
BENCHMARK(startup_to_first_request)->Iterations(1)->Repetitions(samples)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ctrl-C while a shell escape ("!!sleep 30") runs, until the prompt is drawn again.
void ctrl_c_shell_escape(benchmark::State& state) {
  for (auto _ : state) {
    Workspace workspace;
    PtySession morvu = start_morvu(workspace, "http://127.0.0.1:9/v1/messages");
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    morvu.type("!!sleep 30\r");
    // Past the redraws of the typed line, which hold the prompt too.
    if (!morvu.wait_for_text("!!sleep 30\x1b[?2004l\r\n")) return fail(state, "the line was not taken");
    std::this_thread::sleep_for(200ms);  // the command is running by now
    const auto start = Clock::now();
    morvu.type("\x03");
    if (!morvu.wait_for_text(morvu_prompt, 10s)) return fail(state, "no prompt after Ctrl-C");
    state.SetIterationTime(seconds_since(start));
  }
}
BENCHMARK(ctrl_c_shell_escape)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ctrl-C while the model's bash call "sleep 30" runs, until the prompt is back;
// this includes the request that returns the cancelled result (answered at once).
void ctrl_c_bash_tool(benchmark::State& state) {
  for (auto _ : state) {
    Workspace workspace;
    StubServer server({ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"sleep 30"})"),
                       ScriptedReply::text_answer("stopped")});
    PtySession morvu = start_morvu(workspace, server.url());
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    morvu.type("run it\r");
    if (!morvu.wait_for_text("bash: sleep 30")) return fail(state, "no tool call line");
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    morvu.type("\x03");
    if (!morvu.wait_for_text(morvu_prompt, 10s)) return fail(state, "no prompt after Ctrl-C");
    state.SetIterationTime(seconds_since(start));
  }
}
BENCHMARK(ctrl_c_bash_tool)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Text of `bytes` bytes in lines of 80 characters.
std::string paste_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    text.append(79, static_cast<char>('a' + text.size() / 80 % 26));
    text.push_back('\n');
  }
  text.resize(bytes);
  return text;
}

// A paste, then Enter, until the request with it reaches the API: with the
// terminal's paste markers (1 MB) and as keys typed ahead without them (a line
// of 64 KiB). Counted too: the bytes written to the terminal meanwhile.
void paste_to_request(benchmark::State& state, bool bracketed, std::size_t bytes) {
  for (auto _ : state) {
    Workspace workspace;
    StubServer server({ScriptedReply::text_answer("ok")});
    PtySession morvu = start_morvu(workspace, server.url());
    if (!morvu.wait_for_text(morvu_prompt)) return fail(state, "morvu drew no prompt");
    std::string text = paste_text(bytes);
    if (!bracketed) std::replace(text.begin(), text.end(), '\n', ' ');
    const std::string keys = bracketed ? "\x1b[200~" + text + "\x1b[201~\r" : text + "\r";
    const std::size_t drawn_before = morvu.output().size();
    const auto start = Clock::now();
    morvu.type(keys);
    while (server.requests().empty()) {
      if (seconds_since(start) > 120) return fail(state, "no request within two minutes");
      morvu.pump(5ms);
    }
    state.SetIterationTime(seconds_since(start));
    morvu.pump();
    state.counters["drawn_MB"] = static_cast<double>(morvu.output().size() - drawn_before) / 1e6;
  }
}
void paste_1mb_bracketed(benchmark::State& state) { paste_to_request(state, true, 1 << 20); }
void typed_ahead_64kib(benchmark::State& state) { paste_to_request(state, false, 64 << 10); }
BENCHMARK(paste_1mb_bracketed)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(typed_ahead_64kib)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return morvu::bench::run_benchmarks(argc, argv); }
