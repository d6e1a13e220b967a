// Benchmarks of the program's parts on large inputs, in process: stream
// decoding, request encoding, session resume and index update, the file
// tools' fuzzy edit, the truncations, grep's record formatting and a batch of
// seven bash calls. Most run at two sizes (the "/N" in the name) to show that
// the cost grows no faster than the input. Times and rates are wall-clock.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/line_reader.h"
#include "api/message.h"
#include "api/request.h"
#include "display/indicator.h"
#include "session/index.h"
#include "session/session.h"
#include "stream/event.h"
#include "stream/stream.h"
#include "support.h"
#include "table_reporter.h"
#include "tool/file_tools.h"
#include "tool/search_tools.h"
#include "tool/tool.h"
#include "util/concat.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using morvu::concat;
using morvu::testing::TempDir;
using morvu::testing::write_text;
namespace api = morvu::api;
namespace json = morvu::json;

constexpr double megabyte = 1e6;

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / megabyte, benchmark::Counter::kIsIterationInvariantRate);
}

// Standard output goes to /dev/null while it lives (read_stream prints the answer).
class QuietOutput {
 public:
  QuietOutput() : saved_(::dup(1)) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~QuietOutput() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string json_text(std::string_view text) { return json::Value(std::string(text)).dump(); }

std::string sse_event(std::string_view name, std::string_view data) {
  return concat("event: ", name, "\ndata: ", data, "\n\n");
}

// A recorded answer of about `size` bytes as the API streams it: thinking,
// text in short deltas (as the model sends them), a tool call whose input
// arrives in pieces, and keep-alive pings.
std::string recorded_stream(std::size_t size) {
  std::string stream = sse_event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
      R"("model":"m","stop_reason":null,"usage":{"input_tokens":1200,"output_tokens":1}}})");
  std::size_t index = 0;
  // A JSON string: quotes, an escaped line feed and a non-ASCII character, as in real answers.
  const std::string words = json_text("The function reads the \"config\" file, then\n checks each entry \u2014 ");
  while (stream.size() < size) {
    stream += sse_event("content_block_start", concat(R"({"type":"content_block_start","index":)", index,
                                                      R"(,"content_block":{"type":"text","text":""}})"));
    for (int i = 0; i < 200; ++i) {
      stream += sse_event("content_block_delta", concat(R"({"type":"content_block_delta","index":)", index,
                                                        R"(,"delta":{"type":"text_delta","text":)", words, "}}"));
      if (i % 50 == 0) stream += sse_event("ping", R"({"type": "ping"})");
    }
    stream += sse_event("content_block_stop", concat(R"({"type":"content_block_stop","index":)", index, "}"));
    ++index;
    stream += sse_event("content_block_start",
                        concat(R"({"type":"content_block_start","index":)", index,
                               R"(,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}})"));
    for (std::string_view piece : {R"({\"path\": )", R"(\"src/main.cc\", )", R"(\"limit\": 40})"}) {
      stream += sse_event("content_block_delta", concat(R"({"type":"content_block_delta","index":)", index,
                                                        R"(,"delta":{"type":"input_json_delta","partial_json":")",
                                                        piece, "\"}}"));
    }
    stream += sse_event("content_block_stop", concat(R"({"type":"content_block_stop","index":)", index, "}"));
    ++index;
  }
  stream += sse_event("message_delta",
                      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                      R"("usage":{"output_tokens":5000}})");
  stream += sse_event("message_stop", R"({"type":"message_stop"})");
  return stream;
}

// next_event alone over a recorded stream held in memory.
void stream_next_event(benchmark::State& state) {
  const std::string stream = recorded_stream(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    api::StringLineReader reader(stream);
    std::size_t events = 0;
    while (true) {
      auto event = morvu::stream::next_event(reader);
      if (!event) return state.SkipWithError(event.error().display().c_str());
      if (!*event) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  set_rate(state, stream.size());
}
BENCHMARK(stream_next_event)->Arg(8)->Arg(32)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// read_stream: decoding, printing (to /dev/null) and assembling the blocks.
void stream_read_stream(benchmark::State& state) {
  const std::string stream = recorded_stream(static_cast<std::size_t>(state.range(0)) << 20);
  QuietOutput quiet;
  for (auto _ : state) {
    // The tool-call lines go to standard error; with many tool blocks they
    // would flood the table, so standard error is quiet as well.
    const int saved_error = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::close(null_fd);
    auto result = morvu::stream::read_stream(std::make_unique<api::StringLineReader>(stream),
                                             morvu::display::ThinkingIndicator());
    ::dup2(saved_error, 2);
    ::close(saved_error);
    if (!result) return state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result->blocks.size());
  }
  set_rate(state, stream.size());
}
BENCHMARK(stream_read_stream)->Arg(8)->Arg(32)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A conversation of `count` messages of about `total` bytes: user prompts,
// replies with text and tool calls, and tool results.
std::vector<api::Message> conversation(std::size_t count, std::size_t total) {
  const std::size_t each = total / count;
  std::string filler;
  while (filler.size() < each) filler += "int main() { return \"quoted\" ? 0 : 1; }\n\tindented line; ";
  filler.resize(each);
  std::vector<api::Message> messages;
  for (std::size_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        messages.push_back({api::Role::user, filler});
        break;
      case 1:
        messages.push_back({api::Role::assistant,
                            api::Blocks{api::TextBlock{filler.substr(0, each / 2)},
                                        api::ToolUseBlock{concat("toolu_", i), "read_file",
                                                          json::Value{{"path", "src/main.cc"}, {"limit", 40}}}}});
        break;
      case 2:
        messages.push_back({api::Role::user, api::Blocks{api::ToolResultBlock{concat("toolu_", i - 1), filler, {}}}});
        break;
      default:
        messages.push_back({api::Role::assistant, api::Blocks{api::TextBlock{filler}}});
        break;
    }
  }
  return messages;
}

void encode_request(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::vector<api::Message> messages = conversation(count, count * 2500);  // 2000 messages: 5 MB
  api::ApiRequest request;
  request.model = "claude-opus-4-6";
  request.max_tokens = 16384;
  request.system = {api::SystemBlock{std::string(20000, 's'), api::CacheControl{}}};
  request.messages = messages;
  std::size_t size = 0;
  for (auto _ : state) {
    auto body = api::encode_request(request);
    if (!body) return state.SkipWithError("encoding failed");
    size = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  set_rate(state, size);
  state.counters["body_MB"] = static_cast<double>(size) / megabyte;
}
BENCHMARK(encode_request)->Arg(1000)->Arg(2000)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A sessions directory whose index points at one session file of `size` bytes.
struct SessionsOnDisk {
  TempDir directory;
  std::filesystem::path file;
  SessionsOnDisk(std::size_t size) {
    morvu::session::Session session =
        morvu::session::Session::create(directory.path(), directory.path()).value();
    file = session.path;
    const std::vector<api::Message> messages = conversation(size / 25000, size);
    std::string text;
    for (const api::Message& message : messages) text += *api::encode_message(message) + "\n";
    write_text(file, text);
    session.entry.message_count = static_cast<std::uint32_t>(messages.size());
    (void)morvu::session::write_index_entry(directory.path(), session);
  }
};

void resume_latest(benchmark::State& state) {
  const SessionsOnDisk sessions(static_cast<std::size_t>(state.range(0)) << 20);
  const std::size_t size = std::filesystem::file_size(sessions.file);
  for (auto _ : state) {
    morvu::session::Session session;
    auto resumed = morvu::session::resume_latest(sessions.directory.path(), session);
    if (!resumed) return state.SkipWithError(resumed.error().display().c_str());
    benchmark::DoNotOptimize(session.messages.size());
  }
  set_rate(state, size);
}
BENCHMARK(resume_latest)->Arg(25)->Arg(50)->Iterations(3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Updating one entry of an index that holds `count` entries (read, replace, write, fsync, rename).
void write_index_entry(benchmark::State& state) {
  TempDir directory;
  morvu::session::SessionIndex index;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    index.entries.push_back({concat("00000000-0000-4000-8000-", 100000000000 + i),
                             concat(directory.path().string(), "/", i, ".jsonl"), "explain the build", "", 12,
                             "2025-01-01T10:00:00.000Z", "2025-01-01T10:05:00.000Z", "main", "/home/user/project"});
  }
  index.original_path = "/home/user/project";
  write_text(directory.path() / morvu::session::index_file_name, *morvu::session::encode_index(index));
  morvu::session::Session session = morvu::session::Session::create(directory.path(), directory.path()).value();
  for (auto _ : state) {
    session.entry.message_count += 2;
    if (!morvu::session::write_index_entry(directory.path(), session)) return state.SkipWithError("write failed");
  }
}
BENCHMARK(write_index_entry)->Arg(2500)->Arg(5000)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// edit_file where only the whitespace-and-punctuation tolerant match finds the text.
void edit_file_fuzzy(benchmark::State& state) {
  TempDir directory;
  std::string text;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  for (int line = 0; text.size() < size / 2; ++line) text += concat("    value_", line, " = compute(", line, ");\n");
  text += "    label = \xe2\x80\x9c" "caf\xc3\xa9\xe2\x80\x9d \xe2\x80\x94  ready;\n";
  for (int line = 0; text.size() < size; ++line) text += concat("    other_", line, " = compute(", line, ");\n");
  const std::filesystem::path path = directory.path() / "big.txt";
  const json::Value input{{"path", "big.txt"}, {"old_string", "label = \"caf\xc3\xa9\" - ready;"},
                          {"new_string", "label = \"done\";"}};
  for (auto _ : state) {
    state.PauseTiming();
    write_text(path, text);
    state.ResumeTiming();
    auto edited = morvu::tool::edit_file_tool(directory.path(), input);
    if (!edited || edited->find("fuzzy") == std::string::npos) return state.SkipWithError("no fuzzy edit");
  }
  set_rate(state, text.size());
}
BENCHMARK(edit_file_fuzzy)->Arg(5)->Arg(10)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string many_lines(std::size_t size) {
  std::string text;
  text.reserve(size + 100);
  for (int line = 0; text.size() < size; ++line) {
    text += concat("line ", line, ": some output of a command that printed a great deal\n");
  }
  return text;
}

void truncate_head(benchmark::State& state) {
  const std::string text = many_lines(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(morvu::truncate_head(text).text.size());
  set_rate(state, text.size());
}
BENCHMARK(truncate_head)->Arg(50)->Arg(100)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void truncate_tail(benchmark::State& state) {
  const std::string text = many_lines(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(morvu::truncate_tail(text).size());
  set_rate(state, text.size());
}
BENCHMARK(truncate_tail)->Arg(50)->Arg(100)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// grep's formatting of rg's JSON records. A stand-in "rg" early in PATH prints
// prepared records, so the time is that of reading and formatting them.
void grep_format_records(benchmark::State& state) {
  TempDir directory;
  const std::filesystem::path& root = directory.path();
  std::string records;
  const std::int64_t count = state.range(0);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t file = i / 100;
    const std::string path = concat(root.string(), "/src/module_", file, ".cc");
    if (i % 100 == 0) records += concat(R"({"type":"begin","data":{"path":{"text":")", path, "\"}}}\n");
    records += concat(R"({"type":")", i % 3 == 0 ? "match" : "context", R"(","data":{"path":{"text":")", path,
                      R"("},"lines":{"text":"    auto value = compute(input, )", i,
                      R"(); // the matching line\n"},"line_number":)", i % 100 + 1,
                      R"(,"absolute_offset":)", i * 60, R"(,"submatches":[]}})", "\n");
    if (i % 100 == 99) records += concat(R"({"type":"end","data":{"path":{"text":")", path, "\"}}}\n");
  }
  write_text(root / "records.json", records);
  write_text(root / "bin/rg", concat("#!/bin/sh\nexec cat '", (root / "records.json").string(), "'\n"));
  std::filesystem::permissions(root / "bin/rg", std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", concat((root / "bin").string(), ":", saved_path).c_str(), 1);
  const json::Value input{{"pattern", "compute"}};
  for (auto _ : state) {
    auto text = morvu::tool::grep_tool(root, input);
    if (!text || text->find("module_0.cc") == std::string::npos) {
      ::setenv("PATH", saved_path.c_str(), 1);
      return state.SkipWithError("grep gave no records");
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  set_rate(state, records.size());
}
BENCHMARK(grep_format_records)->Arg(50000)->Arg(100000)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seven bash calls of "sleep 1" in one reply: they run at the same time.
void bash_batch_seven_sleeps(benchmark::State& state) {
  TempDir directory;
  std::vector<morvu::tool::ToolCall> calls;
  for (int i = 0; i < 7; ++i) calls.push_back({concat("toolu_", i), "bash", json::Value{{"command", "sleep 1"}}});
  for (auto _ : state) {
    auto results = morvu::tool::run_tool_batch(calls, directory.path());
    benchmark::DoNotOptimize(results.size());
  }
}
BENCHMARK(bash_batch_seven_sleeps)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak memory of one operation on hostile input: VmHWM is reset before it
// (clear_refs 5) and read after it, so each case shows its own peak. The
// figure is the whole process: the benchmark's own few MB included.
double peak_resident_megabytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kilobytes = std::strtod(line + 6, nullptr);
  }
  std::fclose(status);
  return kilobytes / 1000;
}

void reset_peak_resident() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

template <typename Operation>
void measure_peak(benchmark::State& state, Operation&& operation) {
  for (auto _ : state) {
    reset_peak_resident();
    operation();
    state.counters["peak MB"] = peak_resident_megabytes();
  }
}

// read_file of a file of 32 MiB of line feeds (it returns at most 2000 lines).
void memory_read_file_line_feeds(benchmark::State& state) {
  TempDir directory;
  write_text(directory.path() / "feeds.txt", std::string(std::size_t{32} << 20, '\n'));
  measure_peak(state, [&] {
    auto result = morvu::tool::read_file_tool(directory.path(), json::Value{{"path", "feeds.txt"}});
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(memory_read_file_line_feeds)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A bash command printing 1 GiB (the result keeps the last 30000 bytes).
void memory_bash_gibibyte(benchmark::State& state) {
  TempDir directory;
  measure_peak(state, [&] {
    auto result = morvu::tool::execute_tool(directory.path(), "bash",
                                            json::Value{{"command", "head -c 1073741824 /dev/zero | tr '\\0' x"}});
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(memory_bash_gibibyte)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// grep over 20000 matching files, and over 50 files of one 4 MB line each.
void memory_grep_many_files(benchmark::State& state) {
  TempDir directory;
  for (int i = 0; i < 20000; ++i) write_text(directory.path() / concat("d", i / 1000) / concat("f", i, ".txt"), "match here\n");
  measure_peak(state, [&] {
    auto result = morvu::tool::execute_tool(directory.path(), "grep", json::Value{{"pattern", "match"}});
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(memory_grep_many_files)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void memory_grep_long_lines(benchmark::State& state) {
  TempDir directory;
  for (int i = 0; i < 50; ++i) write_text(directory.path() / concat("f", i, ".txt"), std::string(4000000, 'm') + "\n");
  measure_peak(state, [&] {
    auto result = morvu::tool::execute_tool(directory.path(), "grep", json::Value{{"pattern", "m"}});
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(memory_grep_long_lines)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A body made up as it is read: an event whose data line is `size` bytes long.
class LongLineBody final : public api::LineReader {
 public:
  explicit LongLineBody(std::size_t size) : size_(size) {}

 protected:
  std::expected<std::size_t, morvu::AgentError> read_some(std::span<char> buffer) override {
    static constexpr std::string_view head = "event: content_block_delta\ndata: ";
    std::size_t written = 0;
    while (written < buffer.size() && position_ < head.size() + size_ + 2) {
      const std::size_t at = position_++;
      buffer[written++] = at < head.size() ? head[at] : at < head.size() + size_ ? 'x' : '\n';
    }
    return written;
  }

 private:
  std::size_t size_;
  std::size_t position_ = 0;
};

// One event-stream line of 100 MB: the decoder stops at its 64 MB line limit.
void memory_stream_long_line(benchmark::State& state) {
  measure_peak(state, [&] {
    LongLineBody reader(100'000'000);
    auto event = morvu::stream::next_event(reader);
    benchmark::DoNotOptimize(event);
  });
}
BENCHMARK(memory_stream_long_line)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return morvu::bench::run_benchmarks(argc, argv); }
