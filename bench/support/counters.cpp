// Counts what a benchmark wants to see none of per request: C++ exceptions thrown (and
// rethrown), threads created and child processes spawned. Loaded with LD_PRELOAD, each function
// counts and calls the one it shadows; the benchmark reads the counts through
// tarnwick_bench_counts(). No exception is thrown here: the file is built without them.
//
//   LD_PRELOAD=build/libtarnwick_bench_counters.so python3 bench/requests_bench.py
#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<unsigned long> throws, rethrows, threads, spawns;

template <class F>
F next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

using ThrowFn = void (*)(void*, void*, void (*)(void*));
using RethrowFn = void (*)();
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);
using ForkFn = pid_t (*)();

}  // namespace

extern "C" {

// Throws, rethrows, threads, spawns, in that order.
void tarnwick_bench_counts(unsigned long out[4]) {
  out[0] = throws.load();
  out[1] = rethrows.load();
  out[2] = threads.load();
  out[3] = spawns.load();
}

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static ThrowFn real = next<ThrowFn>("__cxa_throw");
  throws.fetch_add(1);
  real(object, type, destroy);
  __builtin_unreachable();
}

[[noreturn]] void __cxa_rethrow() {
  static RethrowFn real = next<RethrowFn>("__cxa_rethrow");
  rethrows.fetch_add(1);
  real();
  __builtin_unreachable();
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static CreateFn real = next<CreateFn>("pthread_create");
  threads.fetch_add(1);
  return real(thread, attr, start, arg);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static SpawnFn real = next<SpawnFn>("posix_spawn");
  spawns.fetch_add(1);
  return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static SpawnFn real = next<SpawnFn>("posix_spawnp");
  spawns.fetch_add(1);
  return real(pid, file, actions, attr, argv, envp);
}

pid_t fork() {
  static ForkFn real = next<ForkFn>("fork");
  spawns.fetch_add(1);
  return real();
}

}  // extern "C"
