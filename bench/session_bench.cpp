// Whole runs on the loopback model service, served by its own process so that this process's
// CPU time is the client's alone: TASKS one-request tasks (the reply calls `finish` with a
// schema result) worked by AGENTS agents, on both protocols, with the session directory on
// tmpfs and on a disk (the temporary folder). Per run:
//
// - cpu_us_per_request: this process's CPU time (user + system, every thread) over the
//   requests the service answered;
// - requests_per_s: requests over the wall time of the finish call;
// - flushes_per_task: flush calls of the session writes (fsync, fdatasync, syncfs) over the
//   tasks, as the session writer counts them;
// - heartbeat_worst_late_ms: the worst lateness of a 1 ms sleep looping on the executor;
// - throws_per_request: exceptions raised (thrown, rethrown) in this process, over the
//   requests: every one goes through _Unwind_RaiseException, which this program interposes;
// - wakeups_per_task: how often the waiting finish call woke, over the tasks, next to
//   events_per_task, the events emitted (text chunks included: the reply streams a text in
//   small deltas before its call), which is how often it woke when it waited on the events.
//
// BM_LiveMemory runs 100 agents (Anthropic protocol, tmpfs) on N one-request tasks and prints
// what the session holds per task once its tasks are inserted and once they are finished,
// from before their insertion, after a first round has set the agents up: live heap (malloc's in-use bytes, every arena) and resident
// size (as it is, and after giving free memory back to the system), next to the text of each
// finished task's replies, which the session must keep, and the heap beyond that text.
//
//   build/bench_session_bench [--benchmark_filter=...]   (SESSION_BENCH_TASKS, _AGENTS)
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <unwind.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/tasks/tessary.hpp"
#include "json/json.hpp"
#include "persistence/session_writer.hpp"
#include "providers/anthropic.hpp"
#include "providers/environment.hpp"
#include "providers/openai.hpp"
#include "providers/provider.hpp"
#include "runtime/time.hpp"
#include "schemas/schema.hpp"
#include "tools/task/finish.hpp"

extern char** environ;

// Every C++ exception raised in the process passes here (a throw, a rethrow, a
// std::rethrow_exception): counted, then handed to the real one.
static std::atomic<std::uint64_t> g_raised{0};
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* e) {
  g_raised.fetch_add(1, std::memory_order_relaxed);
  using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const Raise real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  return real(e);
}

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
namespace fs = std::filesystem;

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The loopback service as a child process: its port comes on the first line of its output.
class ServiceProcess {
 public:
  ServiceProcess() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string program = (self.parent_path() / "tests" / "tools" / "mock_model_server").string();
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && port_ > 0; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Posts a script document; true on a 2xx answer.
  bool script(const Json& document) const { return post("/__mock/script", json::compact(document)); }
  // The count of model requests received (the log's length).
  long requests() const {
    std::string body;
    if (!get("/__mock/requests", body)) return -1;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_array()) return -1;
    return static_cast<long>(parsed->size());
  }
  void clear_requests() const { (void)request("DELETE", "/__mock/requests", {}, nullptr); }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  bool request(const char* method, const std::string& path, const std::string& body,
               std::string* out) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    const std::string url = base_url() + path;
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out != nullptr ? out : &sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status / 100 == 2;
  }
  bool post(const std::string& path, const std::string& body) const {
    return request("POST", path, body, nullptr);
  }
  bool get(const std::string& path, std::string& out) const {
    return request("GET", path, {}, &out);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Stopped at exit with the process's static objects.
ServiceProcess& service() {
  static ServiceProcess s;
  return s;
}

fs::path fresh_dir(const fs::path& base) {
  std::string tmpl = (base / "tarnwick-session-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<void> heartbeat(std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<std::atomic<std::int64_t>> worst_late_us) {
  using namespace std::chrono;
  while (!stop->load()) {
    const auto due = steady_clock::now() + milliseconds(1);
    co_await runtime::sleep_until(due);
    const auto late = duration_cast<microseconds>(steady_clock::now() - due).count();
    if (late > worst_late_us->load()) worst_late_us->store(late);
  }
}

enum class Protocol { Anthropic, OpenAi };

Json script_for(Protocol protocol) {
  Json reply = {{"items", Json::array({Json{{"type", "text"}, {"text", "Looking at the task now."}},
                                       Json{{"type", "tool_call"},
                                            {"id", "c1"},
                                            {"name", "finish"},
                                            {"arguments", R"({"answer":"ok"})"}}})},
                {"delta_bytes", 4},
                {"input_tokens", 50},
                {"output_tokens", 5}};
  const bool anthropic = protocol == Protocol::Anthropic;
  Json route = {{"method", "POST"},
                {"path", anthropic ? "/v1/messages" : "/v1/chat/completions"},
                {"replies", Json::array({Json{{anthropic ? "anthropic" : "openai", reply}}})}};
  return Json{{"routes", Json::array({route})}, {"reset", true}};
}

std::shared_ptr<Provider> provider_for(Protocol protocol, const std::string& url) {
  auto env = providers::Environment::from_map({});
  if (protocol == Protocol::Anthropic) {
    auto c = providers::Anthropic::create("k", url, env);
    return c ? std::make_shared<Provider>(Provider::of(std::move(*c))) : nullptr;
  }
  auto c = providers::OpenAi::create("k", url, env);
  return c ? std::make_shared<Provider>(Provider::of(std::move(*c))) : nullptr;
}

// Agents that finish at once, on the loopback service; false (the benchmark skipped) when one
// could not be made or joined.
bool add_agents(Tessary& t, const std::shared_ptr<Provider>& provider, int agents,
                benchmark::State& state) {
  for (int i = 0; i < agents; ++i) {
    auto created = Agent::create();
    if (!created) {
      state.SkipWithError("no agent");
      return false;
    }
    Agent a = std::move(*created);
    a.provider(provider).model(Model::named("mock-model")).role("Finish at once.");
    if (!t.add_agent(std::move(a))) {
      state.SkipWithError("agent refused");
      return false;
    }
  }
  return true;
}

auto answer_schema() {
  return Schema::create(Json{{"type", "object"},
                             {"properties", {{"answer", {{"type", "string"}}}}},
                             {"required", {"answer"}}});
}

void run(benchmark::State& state, Protocol protocol, bool on_tmpfs) {
  const int tasks = env_count("SESSION_BENCH_TASKS", 2000);
  const int agents = static_cast<int>(state.range(0));
  auto& svc = service();
  if (!svc.ok() || !svc.script(script_for(protocol))) {
    state.SkipWithError("the loopback service did not start");
    return;
  }
  auto provider = provider_for(protocol, svc.base_url());
  auto schema = answer_schema();
  if (!provider || !schema) {
    state.SkipWithError("no client");
    return;
  }
  const fs::path base = on_tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path();
  // Agents open their knowledge store under the current directory.
  static const fs::path scratch = fresh_dir(fs::temp_directory_path());
  fs::current_path(scratch);
  for (auto _ : state) {
    const fs::path dir = fresh_dir(base);
    auto t = Tessary::create();
    t->set_dir(dir);
    t->on_event([](const auto&, const auto&) {});
    for (int i = 0; i < tasks; ++i) {
      Task task(Json(fmt::format("task {}", i)));
      task.schema(*schema);
      (void)t->dispatch(task);
    }
    if (!add_agents(*t, provider, agents, state)) return;
    svc.clear_requests();
    const auto flushes_before = persistence::SessionWriter::counters().flushes;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto worst = std::make_shared<std::atomic<std::int64_t>>(0);
    auto beat = asio::co_spawn(asio::make_strand(runtime::executor()), heartbeat(stop, worst),
                               asio::use_future);
    const auto raised0 = g_raised.load();
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto results =
        asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future).get();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    stop->store(true);
    beat.get();
    const long requests = svc.requests();
    if (results.size() != static_cast<std::size_t>(tasks)) state.SkipWithError("results missing");
    state.counters["cpu_us_per_request"] = requests > 0 ? cpu / requests * 1e6 : 0;
    state.counters["throws_per_request"] =
        requests > 0 ? static_cast<double>(g_raised.load() - raised0) / requests : 0;
    state.counters["requests_per_s"] = requests / wall;
    state.counters["flushes_per_task"] =
        static_cast<double>(persistence::SessionWriter::counters().flushes - flushes_before) / tasks;
    state.counters["heartbeat_worst_late_ms"] = static_cast<double>(worst->load()) / 1000.0;
    state.counters["wakeups_per_task"] = static_cast<double>(t->finish_wakeups()) / tasks;
    double events = 0;
    for (const auto name : event_names::kAll) events += static_cast<double>(t->stats().event_count(name));
    state.counters["events_per_task"] = events / tasks;
    t.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

void BM_AnthropicTmpfs(benchmark::State& s) { run(s, Protocol::Anthropic, true); }
void BM_AnthropicDisk(benchmark::State& s) { run(s, Protocol::Anthropic, false); }
void BM_OpenAiTmpfs(benchmark::State& s) { run(s, Protocol::OpenAi, true); }
void BM_OpenAiDisk(benchmark::State& s) { run(s, Protocol::OpenAi, false); }

// Bytes malloc hands out now, in every arena and in mapped blocks.
double heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The text a reply holds: its texts, tool names, ids and inputs, tool outputs.
double reply_text_bytes(const Reply& reply) {
  std::size_t n = 0;
  for (const auto& item : reply.content) {
    if (const auto* t = item.get_if<ReplyContent::Text>()) n += t->text.size();
    if (const auto* u = item.get_if<ReplyContent::ToolUse>())
      n += u->id.size() + u->name.size() + json::compact(u->input).size();
    if (const auto* r = item.get_if<ReplyContent::ToolResult>())
      n += r->tool_use_id.size() + r->content.size();
    if (const auto* k = item.get_if<ReplyContent::Thinking>()) n += k->thinking.size() + k->signature.size();
    if (const auto* d = item.get_if<ReplyContent::RedactedThinking>()) n += d->data.size();
  }
  return static_cast<double>(n);
}

void BM_LiveMemory(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const int agents = env_count("SESSION_BENCH_AGENTS", 100);
  auto& svc = service();
  if (!svc.ok() || !svc.script(script_for(Protocol::Anthropic))) {
    state.SkipWithError("the loopback service did not start");
    return;
  }
  auto provider = provider_for(Protocol::Anthropic, svc.base_url());
  auto schema = answer_schema();
  if (!provider || !schema) {
    state.SkipWithError("no client");
    return;
  }
  static const fs::path scratch = fresh_dir(fs::temp_directory_path());
  fs::current_path(scratch);
  for (auto _ : state) {
    const fs::path dir = fresh_dir("/dev/shm");
    auto t = Tessary::create();
    t->set_dir(dir);
    t->on_event([](const auto&, const auto&) {});
    if (!add_agents(*t, provider, agents, state)) return;
    // A first round of two tasks per agent, so that what each agent keeps while it works (its
    // connection, buffers, frames) is there before the count starts: it is not per task.
    auto text_of = [&] {
      double n = 0;
      for (const auto& task : t->get_tasks())
        for (const auto& reply : task.replies()) n += reply_text_bytes(reply);
      return n;
    };
    auto work = [&](int count, int first) {
      for (int i = first; i < first + count; ++i) {
        Task task(Json(fmt::format("task {}", i)));
        task.schema(*schema);
        (void)t->dispatch(task);
      }
    };
    work(2 * agents, tasks);
    (void)asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future).get();
    const double text0 = text_of();
    ::malloc_trim(0);
    const double heap0 = heap_bytes();
    const double rss0 = resident_bytes();
    work(tasks, 0);
    const double heap_inserted = heap_bytes();
    auto results =
        asio::co_spawn(asio::make_strand(runtime::executor()), t->finish(), asio::use_future).get();
    if (results.size() != static_cast<std::size_t>(tasks + 2 * agents))
      state.SkipWithError("results missing");
    results.clear();
    results.shrink_to_fit();
    const double heap1 = heap_bytes();
    const double rss1 = resident_bytes();
    ::malloc_trim(0);
    const double rss1_trimmed = resident_bytes();
    const double text = text_of() - text0;
    const double n = tasks;
    state.counters["heap_b_per_inserted_task"] = (heap_inserted - heap0) / n;
    state.counters["heap_b_per_finished_task"] = (heap1 - heap0) / n;
    state.counters["reply_text_b_per_task"] = text / n;
    state.counters["heap_beyond_replies_b_per_task"] = (heap1 - heap0 - text) / n;
    state.counters["rss_b_per_finished_task"] = (rss1 - rss0) / n;
    state.counters["rss_trimmed_b_per_finished_task"] = (rss1_trimmed - rss0) / n;
    t.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
BENCHMARK(BM_LiveMemory)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

#define SESSION_BENCH(fn) \
  BENCHMARK(fn)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
SESSION_BENCH(BM_AnthropicTmpfs);
SESSION_BENCH(BM_AnthropicDisk);
SESSION_BENCH(BM_OpenAiTmpfs);
SESSION_BENCH(BM_OpenAiDisk);

}  // namespace
