// The HTTP transport alone (`http::send`, then every body chunk) against the loopback model
// service running as a process of its own (build/tests/tools/mock_model_server), so this
// process's CPU time is the client's only. Each request posts a 3 KB body and reads an OpenAI
// event stream calling `finish` (one chunk per event, as the service sends them).
//
//   seq_plain               one request at a time over plain HTTP, keep-alive
//   seq_plain_roots         the same with extra trusted roots (the system bundle again, as with
//                           SSL_CERT_FILE pointing at it): plain HTTP never uses them
//   seq_bare_libcurl        the floor: the same exchange with a bare libcurl handle on one
//                           thread (no threads, no hand-offs, the stream not read)
//   seq_bare_libcurl_task_files  that and the files of one task in a session folder (on tmpfs,
//                           or in TARNWICK_BENCH_DIR), as bare system calls (a folder, three
//                           whole writes by rename, six appends): what any client keeping this
//                           session format pays at least
//   seq_tls_roots           one at a time over TLS, the test CA as the extra root, keep-alive
//   fresh_tls_roots         a new TLS connection per request (fresh_connection, forbid_reuse)
//   fresh_tls_system_roots  the same trusting the system roots only: the service's certificate
//                           is refused (counted as failures); what one connection's trust costs
//   fresh_plain_localhost   a new connection per request to "localhost" (a name to resolve)
//   concurrent_plain/100    100 coroutines, each a fiftieth of a sequential run's requests
//
// TARNWICK_BENCH_REQUESTS sets the requests of a sequential run (3000). Counters per request:
// cpu_us (process CPU, every thread), p50_us / p90_us (wall, one request; sequential runs),
// rps, and, when libtarnwick_bench_counters.so is preloaded, throws and new_threads
// (exceptions thrown, threads created). bench/interleave.py runs several builds of it side by
// side.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/http.hpp"
#include "runtime/executor.hpp"

extern char** environ;

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Exceptions thrown and threads created so far, when the counters are preloaded.
std::array<unsigned long, 4> counts() {
  std::array<unsigned long, 4> out{};
  using Fn = void (*)(unsigned long*);
  if (auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "tarnwick_bench_counts"))) fn(out.data());
  return out;
}
bool counted() {
  return dlsym(RTLD_DEFAULT, "tarnwick_bench_counts") != nullptr;
}

std::filesystem::path own_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The service program, started with `args`; it prints its port (and with --tls the CA file).
class Service {
 public:
  explicit Service(std::vector<std::string> args) {
    const std::string program = (own_dir() / "tests" / "tools" / "mock_model_server").string();
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    file_ = ::fdopen(out[0], "r");
    port_ = std::atoi(line().c_str());
    if (std::find(args.begin(), args.end(), "--tls") != args.end()) ca_file_ = line();
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(file_);
  }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  std::string line() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, file_) == nullptr) std::abort();
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = 0;
  FILE* file_ = nullptr;
  int port_ = 0;
  std::string ca_file_;
};

template <class T>
T wait(asio::awaitable<T> work) {
  return asio::co_spawn(asio::make_strand(runtime::executor()), std::move(work), asio::use_future)
      .get();
}

asio::awaitable<bool> exchange(http::Request r) {
  auto sent = co_await http::send(std::move(r));
  if (!sent) co_return false;
  while (true) {
    auto chunk = co_await sent->next_chunk();
    if (!chunk) co_return false;
    if (!*chunk) break;
  }
  co_return sent->status() == 200;
}

struct Setup {
  std::string origin;  // "http://127.0.0.1:PORT"
  http::Request base;
};

// Scripts the service (over plain HTTP or TLS) to answer every chat request with a stream
// calling `finish`.
void script(const Setup& s) {
  const std::string reply =
      R"({"routes":[{"method":"POST","path":"/v1/chat/completions","replies":[{"openai":)"
      R"({"items":[{"type":"tool_call","id":"call-1","name":"finish",)"
      R"("arguments":"{\"answer\": 42}"}]}}]}],"reset":true})";
  http::Request r = s.base;
  r.url = s.origin + "/__mock/script";
  r.body = reply;
  if (!wait(exchange(std::move(r)))) {
    std::fprintf(stderr, "could not script the service at %s\n", s.origin.c_str());
    std::abort();
  }
}

http::Request chat(const Setup& s) {
  http::Request r = s.base;
  r.method = "POST";
  r.url = s.origin + "/v1/chat/completions";
  r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer k"}};
  r.body = R"({"messages":[{"content":")" + std::string(3000, 'x') +
           R"(","role":"user"}],"model":"mock-model","stream":true})";
  return r;
}

struct Figures {
  double cpu = 0, wall = 0;
  std::size_t requests = 0, failed = 0;
  std::vector<double> latencies;
  std::array<unsigned long, 4> counts{};
};

asio::awaitable<void> sequence(http::Request r, std::size_t n, Figures& f, bool timed) {
  for (std::size_t i = 0; i < n; ++i) {
    auto began = std::chrono::steady_clock::now();
    http::Request copy = r;
    bool ok = co_await exchange(std::move(copy));
    if (timed)
      f.latencies.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!ok) ++f.failed;
  }
}

void report(benchmark::State& state, Figures& f) {
  state.SetIterationTime(f.wall);
  const double n = static_cast<double>(f.requests);
  state.counters["cpu_us"] = f.cpu / n * 1e6;
  state.counters["rps"] = n / f.wall;
  state.counters["cpu/wall"] = f.cpu / f.wall;
  if (!f.latencies.empty()) {
    std::sort(f.latencies.begin(), f.latencies.end());
    state.counters["p50_us"] = f.latencies[f.latencies.size() / 2] * 1e6;
    state.counters["p90_us"] = f.latencies[f.latencies.size() * 9 / 10] * 1e6;
  }
  if (f.failed) state.counters["failed"] = static_cast<double>(f.failed);
  if (counted()) {
    state.counters["throws"] = static_cast<double>(f.counts[0] + f.counts[1]) / n;
    state.counters["new_threads"] = static_cast<double>(f.counts[2]) / n;
  }
}

// `n` requests one after the other (after a few untimed ones).
void run_sequential(benchmark::State& state, const Setup& s, std::size_t n) {
  for (auto _ : state) {
    Figures warm;
    wait(sequence(chat(s), 20, warm, false));
    Figures f;
    f.requests = n;
    auto before = counts();
    double cpu = process_cpu();
    auto began = std::chrono::steady_clock::now();
    wait(sequence(chat(s), n, f, true));
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.cpu = process_cpu() - cpu;
    auto after = counts();
    for (std::size_t i = 0; i < 4; ++i) f.counts[i] = after[i] - before[i];
    report(state, f);
  }
}

// Stopped when the program exits.
Service& plain() {
  static Service s({});
  return s;
}
Service& tls() {
  static Service s({"--tls"});
  return s;
}

Setup plain_setup() {
  return Setup{fmt::format("http://127.0.0.1:{}", plain().port()), {}};
}

Setup tls_setup(bool with_ca) {
  Setup s;
  s.origin = fmt::format("https://localhost:{}", tls().port());
  s.base.resolve = {fmt::format("localhost:{}:127.0.0.1", tls().port())};
  if (with_ca) {
    std::ifstream in(tls().ca_file());
    std::stringstream text;
    text << in.rdbuf();
    auto roots = http::Certificates::from_pem(text.str());
    if (!roots) std::abort();
    s.base.extra_roots = *roots;
  }
  return s;
}

const http::Certificates& system_bundle() {
  static const http::Certificates set = [] {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = http::Certificates::from_pem(text.str());
    return parsed ? *parsed : http::Certificates();
  }();
  return set;
}

// Requests per sequential run: TARNWICK_BENCH_REQUESTS, else 3000.
const std::size_t kSequential = [] {
  const char* n = std::getenv("TARNWICK_BENCH_REQUESTS");
  return n && std::atoi(n) > 0 ? static_cast<std::size_t>(std::atoi(n)) : std::size_t{3000};
}();

void seq_plain(benchmark::State& state) {
  Setup s = plain_setup();
  script(s);
  run_sequential(state, s, kSequential);
}
BENCHMARK(seq_plain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void seq_plain_roots(benchmark::State& state) {
  Setup s = plain_setup();
  script(s);
  s.base.extra_roots = system_bundle();
  run_sequential(state, s, kSequential);
}
BENCHMARK(seq_plain_roots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the floor: what this machine charges for a request at the least ----

size_t drop_body(char*, size_t size, size_t count, void* received) {
  *static_cast<std::size_t*>(received) += size * count;
  return size * count;
}

// The files a task keeps in a session folder, as bare system calls: its folder, three whole
// writes (the claimed task, the result, the final task), each by a temporary file renamed over
// the old one, and three appends each to its conversation and to the session's event log.
class TaskFiles {
 public:
  TaskFiles() {
    // TARNWICK_BENCH_DIR names the folder to write in, else tmpfs where there is one.
    const char* chosen = std::getenv("TARNWICK_BENCH_DIR");
    const std::filesystem::path base = chosen && *chosen ? std::filesystem::path(chosen)
                                       : std::filesystem::exists("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "tarnwick-floor-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    root_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    events_ = ::openat(root_, "events.jsonl", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (root_ < 0 || events_ < 0) std::abort();
  }
  ~TaskFiles() {
    ::close(events_);
    ::close(root_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  void task(std::size_t n) {
    static const std::string record(380, 'x');
    const std::string name = fmt::format("t-{}", n);
    (void)::mkdirat(root_, name.c_str(), 0777);
    const int folder = ::openat(root_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int replies =
        ::openat(folder, "replies.jsonl", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    for (const char* file : {"task.json", "result.json", "task.json"}) {
      const int out = ::openat(folder, ".next.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      (void)!::write(out, record.data(), record.size());
      ::close(out);
      (void)::renameat(folder, ".next.tmp", folder, file);
    }
    for (int fd : {replies, replies, replies, events_, events_, events_}) {
      (void)::flock(fd, LOCK_EX);
      (void)!::write(fd, record.data(), record.size());
      (void)::flock(fd, LOCK_UN);
    }
    ::close(replies);
    ::close(folder);
  }

 private:
  std::filesystem::path path_;
  int root_ = -1;
  int events_ = -1;
};

// The same exchange as `seq_plain` with a bare libcurl handle on this thread, kept from request
// to request with its connection: no threads, no hand-offs, nothing read from the stream. With
// `files`, each request also writes the files of one task (`TaskFiles`).
void run_bare(benchmark::State& state, bool files) {
  Setup s = plain_setup();
  script(s);
  const http::Request r = chat(s);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) std::abort();
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers)
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  std::size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  TaskFiles task_files;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) (void)curl_easy_perform(easy);
    Figures f;
    f.requests = kSequential;
    double cpu = process_cpu();
    auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSequential; ++i) {
      auto one = std::chrono::steady_clock::now();
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        ++f.failed;
      if (files) task_files.task(i);
      f.latencies.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - one).count());
    }
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.cpu = process_cpu() - cpu;
    report(state, f);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

void seq_bare_libcurl(benchmark::State& state) { run_bare(state, false); }
BENCHMARK(seq_bare_libcurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void seq_bare_libcurl_task_files(benchmark::State& state) { run_bare(state, true); }
BENCHMARK(seq_bare_libcurl_task_files)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void seq_tls_roots(benchmark::State& state) {
  Setup s = tls_setup(true);
  script(s);
  run_sequential(state, s, kSequential);
}
BENCHMARK(seq_tls_roots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void fresh_tls_roots(benchmark::State& state) {
  Setup s = tls_setup(true);
  script(s);
  s.base.fresh_connection = true;
  s.base.forbid_reuse = true;
  run_sequential(state, s, 300);
}
BENCHMARK(fresh_tls_roots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void fresh_tls_system_roots(benchmark::State& state) {
  Setup s = tls_setup(true);
  script(s);
  s.base.extra_roots = {};
  s.base.fresh_connection = true;
  s.base.forbid_reuse = true;
  run_sequential(state, s, 300);
}
BENCHMARK(fresh_tls_system_roots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void fresh_plain_localhost(benchmark::State& state) {
  Setup s = plain_setup();
  script(s);
  s.origin = fmt::format("http://localhost:{}", plain().port());
  s.base.fresh_connection = true;
  s.base.forbid_reuse = true;
  run_sequential(state, s, 1000);
}
BENCHMARK(fresh_plain_localhost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void concurrent_plain(benchmark::State& state) {
  Setup s = plain_setup();
  script(s);
  const auto callers = static_cast<std::size_t>(state.range(0));
  const std::size_t kEach = std::max<std::size_t>(1, kSequential / 50);
  for (auto _ : state) {
    Figures warm;
    wait(sequence(chat(s), 20, warm, false));
    std::vector<Figures> each(callers);
    auto before = counts();
    double cpu = process_cpu();
    auto began = std::chrono::steady_clock::now();
    std::vector<std::future<void>> running;
    for (auto& f : each)
      running.push_back(asio::co_spawn(asio::make_strand(runtime::executor()),
                                       sequence(chat(s), kEach, f, false), asio::use_future));
    for (auto& r : running) r.get();
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    f.cpu = process_cpu() - cpu;
    f.requests = callers * kEach;
    for (auto& e : each) f.failed += e.failed;
    auto after = counts();
    for (std::size_t i = 0; i < 4; ++i) f.counts[i] = after[i] - before[i];
    report(state, f);
  }
}
BENCHMARK(concurrent_plain)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
