#include "providers/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "providers/system_roots.hpp"
#include "runtime/wait_list.hpp"
#include "text/text.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
using runtime::ErrorCode;

const Header* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::equals_ascii_ci(h.name, name)) return &h;
  return nullptr;
}

// ---- certificates ----

struct Certificates::Impl {
  std::vector<X509*> certs;
  // SHA-256 over the certificates' own SHA-256 digests, in order, as hex: sets of equal
  // content share one trust store on each reactor.
  mutable std::once_flag digest_once;
  mutable std::string digest;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (X509* c : certs) X509_free(c);
  }
};

namespace {

const std::string& digest_of(const Certificates::Impl& impl) {
  std::call_once(impl.digest_once, [&] {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      // No digest: a key of its own, shared with no other set.
      impl.digest = fmt::format("set-{}", static_cast<const void*>(&impl));
      return;
    }
    for (X509* c : impl.certs) {
      unsigned char one[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (X509_digest(c, EVP_sha256(), one, &n) == 1) EVP_DigestUpdate(md, one, n);
    }
    unsigned char all[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, all, &n);
    EVP_MD_CTX_free(md);
    for (unsigned int i = 0; i < n; ++i) impl.digest += fmt::format("{:02x}", all[i]);
  });
  return impl.digest;
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown certificate parsing error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}
}  // namespace

std::expected<Certificates, std::string> Certificates::from_pem(std::string_view pem) {
  auto impl = std::make_shared<Impl>();
  ERR_clear_error();
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("certificate bundle too large"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(openssl_error_text());
  while (true) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      impl->certs.push_back(cert);
      continue;
    }
    unsigned long code = ERR_peek_last_error();
    // Running out of PEM blocks is the normal end of a bundle.
    if (code == 0 ||
        (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
      ERR_clear_error();
      break;
    }
    BIO_free(bio);
    return std::unexpected(openssl_error_text());
  }
  BIO_free(bio);
  Certificates out;
  out.impl_ = std::move(impl);
  return out;
}

std::size_t Certificates::size() const {
  return impl_ ? impl_->certs.size() : 0;
}

Certificates Certificates::plus(const Certificates& more) const {
  const Certificates both[] = {*this, more};
  return joined(both);
}

Certificates Certificates::joined(std::span<const Certificates> sets) {
  const Certificates* only = nullptr;
  std::size_t total = 0;
  for (const auto& set : sets) {
    if (set.empty()) continue;
    only = total == 0 ? &set : nullptr;
    total += set.size();
  }
  if (total == 0) return {};
  if (only != nullptr) return *only;
  auto impl = std::make_shared<Impl>();
  impl->certs.reserve(total);
  for (const auto& set : sets)
    if (!set.empty())
      for (X509* c : set.impl_->certs) {
        X509_up_ref(c);
        impl->certs.push_back(c);
      }
  Certificates out;
  out.impl_ = std::move(impl);
  return out;
}

// ---- proxies ----

ProxySettings ProxySettings::from_environment(std::string_view scheme,
                                              const providers::Environment& env) {
  ProxySettings out;
  auto first = [&](std::initializer_list<std::string_view> names) -> std::string {
    for (auto n : names)
      if (auto v = env.get(n)) return *v;
    return {};
  };
  if (text::equals_ascii_ci(scheme, "http")) {
    out.proxy = first({"http_proxy"});
  } else if (text::equals_ascii_ci(scheme, "https")) {
    out.proxy = first({"https_proxy", "HTTPS_PROXY"});
  }
  if (out.proxy.empty()) out.proxy = first({"all_proxy", "ALL_PROXY"});
  out.no_proxy = first({"no_proxy", "NO_PROXY"});
  return out;
}

// ---- the transfer state ----

namespace detail {

// What a waiter of a transfer waits for: the final status and headers (`send`) or body bytes
// (`next_chunk`); the end of the exchange ends either wait.
enum class Awaits { Headers, Body };

struct Transfer : runtime::detail::WaitCore<Awaits>, std::enable_shared_from_this<Transfer> {
  // Under `mutex`.
  bool headers_ready = false;
  int status = 0;
  Headers headers;
  std::string buffered;
  bool finished = false;
  std::optional<std::string> error;
  bool paused = false;
  bool abandoned = false;
  ConnectionInfo info;

  // Reactor thread only (and the sender before submitting).
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The trust store the transfer's connections take, held until the transfer is gone.
  X509_STORE* trust_store = nullptr;
  int pending_status = 0;
  Headers pending_headers;
  bool published = false;
  bool wake_queued = false;  // in the reactor's list of transfers to wake after this round
  std::size_t shard = 0;     // the reactor's multi handle that runs it
  std::optional<std::string> refusal;

  // Set before submitting, never changed: which reactor serves the exchange.
  bool separate_reactor = false;
  std::size_t reactor = 0;  // which of the shared reactors
  // The count of exchanges of its reactor, which this one is in until it is gone.
  std::atomic<std::size_t>* load = nullptr;

  ~Transfer() {
    if (load) load->fetch_sub(1, std::memory_order_relaxed);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    if (trust_store) X509_STORE_free(trust_store);
  }
};

}  // namespace detail

namespace {

using detail::Awaits;
using detail::Transfer;
using Waiters = std::vector<runtime::detail::WaitList<Awaits>::Entry>;

void wake(Waiters waiters) {
  for (auto& w : waiters) runtime::detail::complete(std::move(w.handler), ErrorCode{});
}

std::optional<ErrorCode> headers_or_end(Transfer& t, Awaits&) {
  if (t.headers_ready || t.finished) return ErrorCode{};
  return std::nullopt;
}

std::optional<ErrorCode> data_or_end(Transfer& t, Awaits&) {
  if (!t.buffered.empty() || t.finished) return ErrorCode{};
  return std::nullopt;
}

enum class CommandKind { Add, Remove, Unpause };
struct Command {
  CommandKind kind;
  std::shared_ptr<Transfer> transfer;
};

// libcurl keeps timeouts as milliseconds in a long; anything beyond this is "forever" anyway.
constexpr long kMaxTimeoutMs = 1'000'000'000'000L;

long saturated_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  if (d.count() > kMaxTimeoutMs) return kMaxTimeoutMs;
  return static_cast<long>(d.count());
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

class Reactor {
 public:
  // The shared reactors, one per two usable CPUs and at most kMaxShared: one thread could
  // not start connections fast enough for thousands of agents beginning at once. Never
  // destroyed: transfers may still be in flight at exit.
  static constexpr std::size_t kMaxShared = 4;
  static const std::vector<Reactor*>& shared() {
    static const std::vector<Reactor*> list = [] {
      const std::size_t n = std::clamp<std::size_t>(runtime::usable_cpus() / 2, 1, kMaxShared);
      std::vector<Reactor*> out;
      for (std::size_t i = 0; i < n; ++i)
        out.push_back(new Reactor(std::max<std::size_t>(1, kShards / n),
                                  std::max<long>(1, kMaxIdleConnections / static_cast<long>(n))));
      return out;
    }();
    return list;
  }
  // The separate one (`Request::separate_reactor`).
  static Reactor& separate() {
    static Reactor* own = new Reactor(kShards, kMaxIdleConnections);
    return *own;
  }
  static Reactor& of(const Transfer& t) {
    return t.separate_reactor ? separate() : *shared()[t.reactor];
  }
  // Places a new exchange: the first shared reactor with fewer than kSpill exchanges, else
  // the one with the fewest. Calls one after another stay on the first and reuse its
  // connection, and up to hundreds of agents share one thread, as hand-offs between threads
  // cost more than they save until one thread cannot keep up.
  static constexpr std::size_t kSpill = 512;
  static void assign(Transfer& t) {
    Reactor* chosen = &separate_or_first(t);
    if (!t.separate_reactor) {
      const auto& list = shared();
      const auto load = [](const Reactor* r) { return r->assigned_.load(std::memory_order_relaxed); };
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (load(list[i]) < kSpill) {
          chosen = list[i];
          t.reactor = i;
          break;
        }
        if (load(list[i]) < load(chosen)) {
          chosen = list[i];
          t.reactor = i;
        }
      }
    }
    t.load = &chosen->assigned_;
    t.load->fetch_add(1, std::memory_order_relaxed);
  }
  static std::size_t active_all() {
    std::size_t n = separate().active();
    for (const Reactor* r : shared()) n += r->active();
    return n;
  }

  void submit(Command command) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      queue_.push_back(std::move(command));
    }
    // A queue that held commands already has its wake-up on the way: the reactor takes the
    // whole queue once woken.
    if (!first) return;
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    } else {
      curl_multi_wakeup(shards_.front()->multi);
    }
  }

  std::size_t active() const { return active_.load(); }
  static std::size_t stores_built() { return stores_built_.load(); }

 private:
  static Reactor& separate_or_first(const Transfer& t) {
    return t.separate_reactor ? separate() : *shared().front();
  }

  Reactor(std::size_t shards, long max_idle) {
    curl_global_init(CURL_GLOBAL_ALL);
    // TLS sessions are kept for the reactor, not per easy handle, so any new connection may
    // resume one (libcurl resumes only where the TLS settings, trusted roots included, match).
    // Only the reactor thread uses it: no locks.
    share_ = curl_share_init();
    if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    watch_sockets();
    const std::size_t count = epoll_ >= 0 ? shards : 1;
    for (std::size_t i = 0; i < count; ++i) {
      auto shard = std::make_unique<Shard>();
      shard->index = i;
      shard->reactor = this;
      shard->multi = curl_multi_init();
      curl_multi_setopt(shard->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      // Left to itself, libcurl keeps four idle connections per transfer in progress at the
      // moment one is handed back: with many callers between two calls it closes most of the
      // connections it will open again a moment later. A fixed bound keeps one per caller.
      curl_multi_setopt(shard->multi, CURLMOPT_MAXCONNECTS,
                        std::max<long>(1, max_idle / static_cast<long>(count)));
      if (epoll_ >= 0) {
        curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, &Reactor::on_socket);
        curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
        curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, &Reactor::on_timer);
        curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
      }
      shards_.push_back(std::move(shard));
    }
    std::thread([this] {
      runtime::name_this_thread("tarnwick-http");
      run();
    }).detach();
  }

  // libcurl tells which sockets to watch and when its next timeout is due, and is then run
  // only for the sockets that are ready: the cost of a round follows the exchanges that have
  // something to do, not the exchanges in flight (`curl_multi_perform` and `curl_multi_poll`
  // look at every one of them, each round). The exchanges are spread over `kShards` multi
  // handles, each placed on the one with the fewest in flight (the first among equals, so
  // calls one after the other stay on one and reuse its connection): a multi handle walks
  // all of its connections to the host to start a transfer and again to hand one back, and
  // with thousands of calls in flight on one handle that walk was most of a request's cost.
  // Without an epoll set or an eventfd (descriptors exhausted) the reactor falls back to one
  // multi handle and the whole-set loop.
  static constexpr std::size_t kShards = 32;
  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

  struct Shard {
    CURLM* multi = nullptr;
    std::size_t index = 0;
    std::size_t in_flight = 0;
    std::optional<std::chrono::steady_clock::time_point> due;  // libcurl's next timeout
    Reactor* reactor = nullptr;
  };

  static std::uint64_t tag(const Shard& shard, curl_socket_t s) {
    return (static_cast<std::uint64_t>(shard.index) << 32) | static_cast<std::uint32_t>(s);
  }

  void watch_sockets() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      if (epoll_ >= 0) ::close(epoll_);
      if (wake_fd_ >= 0) ::close(wake_fd_);
      epoll_ = wake_fd_ = -1;
    }
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* shard_ptr, void*) {
    auto* shard = static_cast<Shard*>(shard_ptr);
    const int epoll = Reactor::get_epoll(*shard);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);  // fails once closed: fine
      return 0;
    }
    epoll_event ev{};
    ev.data.u64 = tag(*shard, s);
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  static int get_epoll(const Shard& shard) { return shard.reactor->epoll_; }

  static int on_timer(CURLM*, long timeout_ms, void* shard_ptr) {
    auto* shard = static_cast<Shard*>(shard_ptr);
    if (timeout_ms < 0)
      shard->due.reset();
    else
      shard->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  // Milliseconds until the first of libcurl's timeouts is due (0: now), at most a second.
  int wait_ms() const {
    const auto now = std::chrono::steady_clock::now();
    std::int64_t wait = 1000;
    for (const auto& shard : shards_) {
      if (!shard->due) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*shard->due - now);
      wait = std::min<std::int64_t>(wait, std::max<std::int64_t>(left.count(), 0));
    }
    return static_cast<int>(wait);
  }

  // The shard a new transfer goes to.
  Shard& least_busy() {
    Shard* best = shards_.front().get();
    for (const auto& shard : shards_)
      if (shard->in_flight < best->in_flight) best = shard.get();
    return *best;
  }

  void take_commands(std::vector<Command>& commands) {
    {
      std::lock_guard lock(mutex_);
      commands.swap(queue_);
    }
    for (auto& c : commands) handle(c);
    commands.clear();
  }

  void finish_round() {
    for (const auto& shard : shards_) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(shard->multi, &left))
        if (msg->msg == CURLMSG_DONE) done(msg->easy_handle, msg->data.result);
    }
    wake_round();
  }

  void run() {
    std::vector<Command> commands;
    if (epoll_ < 0) {
      while (true) {
        take_commands(commands);
        int running = 0;
        curl_multi_perform(shards_.front()->multi, &running);
        finish_round();
        int numfds = 0;
        curl_multi_poll(shards_.front()->multi, nullptr, 0, 1000, &numfds);
      }
    }
    std::array<epoll_event, 256> events;
    while (true) {
      take_commands(commands);
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms());
      int running = 0;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tagged = events[i].data.u64;
        if (tagged == kWakeTag) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd_, &count, sizeof count);
          continue;
        }
        Shard& shard = *shards_[tagged >> 32];
        const auto fd = static_cast<curl_socket_t>(tagged & 0xffffffffu);
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(shard.multi, fd, mask, &running);
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& shard : shards_) {
        if (!shard->due || now < *shard->due) continue;
        shard->due.reset();  // the action may set the next one
        curl_multi_socket_action(shard->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finish_round();
    }
  }

  void handle(Command& c) {
    switch (c.kind) {
      case CommandKind::Add:
        add(std::move(c.transfer));
        break;
      case CommandKind::Remove:
        remove(*c.transfer);
        break;
      case CommandKind::Unpause:
        if (c.transfer->easy) curl_easy_pause(c.transfer->easy, CURLPAUSE_CONT);
        break;
    }
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(t->mutex);
      if (t->abandoned) return;
    }
    CURL* easy = take_handle();
    if (easy == nullptr) {
      fail(*t, "could not create a transfer");
      return;
    }
    t->easy = easy;
    if (auto problem = configure(*t)) {
      recycle(easy);
      t->easy = nullptr;
      fail(*t, *problem);
      return;
    }
    Shard& shard = least_busy();
    if (curl_multi_add_handle(shard.multi, easy) != CURLM_OK) {
      recycle(easy);
      t->easy = nullptr;
      fail(*t, "could not start the transfer");
      return;
    }
    t->shard = shard.index;
    ++shard.in_flight;
    transfers_.emplace(easy, std::move(t));
    active_.fetch_add(1);
  }

  static constexpr long kMaxIdleConnections = 256;

  // Easy handles are kept for the next transfers once reset (every option back to its
  // default; connections stay with the multi handle), up to kIdleHandles.
  static constexpr std::size_t kIdleHandles = 256;

  CURL* take_handle() {
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy != nullptr && share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    return easy;
  }

  // Takes back a handle that is in no multi handle.
  void recycle(CURL* easy) {
    if (idle_.size() >= kIdleHandles) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idle_.push_back(easy);
  }

  // Drops the easy handle of an abandoned transfer (nothing when it already ended).
  void remove(Transfer& t) {
    if (t.easy == nullptr) return;
    CURL* easy = t.easy;
    Shard& shard = *shards_[t.shard];
    curl_multi_remove_handle(shard.multi, easy);
    --shard.in_flight;
    recycle(easy);
    t.easy = nullptr;
    Waiters waiters;
    {
      std::lock_guard lock(t.mutex);
      if (!t.finished) {
        t.finished = true;
        if (!t.error) t.error = "the exchange was abandoned";
      }
      waiters = t.waits.take_all();
    }
    wake(std::move(waiters));
    transfers_.erase(easy);
    active_.fetch_sub(1);
  }

  void done(CURL* easy, CURLcode result) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    active_.fetch_sub(1);
    read_info(*t);
    Shard& shard = *shards_[t->shard];
    curl_multi_remove_handle(shard.multi, easy);
    --shard.in_flight;
    recycle(easy);
    t->easy = nullptr;
    std::optional<std::string> error;
    if (result != CURLE_OK) {
      if (t->refusal)
        error = *t->refusal;
      else if (t->errbuf[0] != '\0')
        error = std::string(t->errbuf);
      else
        error = curl_easy_strerror(result);
    }
    Waiters waiters;
    {
      std::lock_guard lock(t->mutex);
      if (!error && !t->headers_ready) {
        if (t->pending_status >= 200) {
          t->status = t->pending_status;
          t->headers = std::move(t->pending_headers);
          t->headers_ready = true;
        } else {
          error = "the server sent no response";
        }
      }
      t->finished = true;
      if (error && !t->error) t->error = std::move(error);
      waiters = t->waits.take_all();
    }
    wake(std::move(waiters));
  }

  static void fail(Transfer& t, std::string message) {
    Waiters waiters;
    {
      std::lock_guard lock(t.mutex);
      t.finished = true;
      t.error = std::move(message);
      waiters = t.waits.take_all();
    }
    wake(std::move(waiters));
  }

  static void read_info(Transfer& t) {
    long version = 0;
    long connects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    ConnectionInfo info;
    info.http_version = version == CURL_HTTP_VERSION_2_0   ? 2
                        : version == CURL_HTTP_VERSION_1_1 ? 11
                        : version == CURL_HTTP_VERSION_1_0 ? 10
                                                           : 0;
    info.reused = connects == 0;
    std::lock_guard lock(t.mutex);
    t.info = info;
  }

  // ---- libcurl callbacks (reactor thread) ----

  // Waiters of a transfer are woken once per round of the reactor, after libcurl has handed
  // over everything that round read (headers and body chunks alike), not once per chunk.
  static void queue_wake(Transfer& t) {
    if (t.wake_queued) return;
    t.wake_queued = true;
    Reactor::of(t).to_wake_.push_back(t.shared_from_this());
  }

  // Only waits that now hold are woken: a reader that took the bytes already (it needs no
  // wake-up to look) and waits again must not be woken to an empty buffer.
  void wake_round() {
    for (auto& t : to_wake_) {
      t->wake_queued = false;
      Waiters waiters;
      {
        std::lock_guard lock(t->mutex);
        Transfer& core = *t;
        waiters = t->waits.take_if([&](Awaits& what) {
          return what == Awaits::Headers ? headers_or_end(core, what).has_value()
                                         : data_or_end(core, what).has_value();
        });
      }
      wake(std::move(waiters));
    }
    to_wake_.clear();
  }

  static void publish(Transfer& t) {
    t.published = true;
    read_info(t);
    {
      std::lock_guard lock(t.mutex);
      t.status = t.pending_status;
      t.headers = std::move(t.pending_headers);
      t.headers_ready = true;
    }
    t.pending_headers.clear();
    queue_wake(t);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.published) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: whatever came before belonged to an interim response.
      t.pending_headers.clear();
      t.pending_status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = line.substr(space + 1, 3);
        int status = 0;
        auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (ec == std::errc() && ptr == code.data() + code.size()) t.pending_status = status;
      }
      return length;
    }
    if (line.empty()) {
      if (t.pending_status >= 200) publish(t);
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.empty()) {
      auto& last = t.pending_headers.back().value;
      last.push_back(' ');
      last.append(text::trim(line));
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.pending_headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!t.published && t.pending_status >= 200) publish(t);
    {
      std::lock_guard lock(t.mutex);
      if (t.abandoned) return 0;
      if (!t.buffered.empty() && t.buffered.size() + length > t.request.max_buffered) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t.buffered.append(data, length);
    }
    queue_wake(t);
    return length;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.vet_address) {
      SocketAddress a;
      a.address = &addr->addr;
      a.length = addr->addrlen;
      char buf[INET6_ADDRSTRLEN] = {};
      if (addr->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        a.port = ntohs(in->sin_port);
      } else if (addr->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        a.port = ntohs(in6->sin6_port);
      }
      a.ip = buf;
      if (auto refusal = t.request.vet_address(a)) {
        t.refusal = std::move(*refusal);
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // ---- trusted roots ----

  // The roots a TLS connection trusts: the system's (the bundle and the hashed directory that
  // system_roots.hpp finds) plus a request's extra roots. Each distinct set becomes one
  // X509_STORE per reactor, built on first use and handed to every new connection by the
  // SSL_CTX callback; without it libcurl parses the whole system bundle (and any extras) for
  // every connection, and copies a CA blob into every transfer. Per reactor, so that a store is
  // only ever touched by one thread. `key` stands in the connection's CA path, which libcurl
  // compares before it reuses a connection or resumes a TLS session: requests that trust
  // different roots never share either. For extra roots it names the system's directory and a
  // directory under /dev/null, which can never exist, so that the path looks up nothing more.
  struct Trust {
    X509_STORE* store = nullptr;  // none: the system's roots could not be loaded, or none exist
    SystemRoots system;           // the system's roots it holds
    std::string key;
    std::weak_ptr<const Certificates::Impl> owner;  // none for the system's roots alone
  };

  static X509_STORE* build_store(const Certificates::Impl* extras, const SystemRoots& system) {
    if (system.empty() && extras == nullptr) return nullptr;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    const bool bundle =
        system.file.empty() || X509_STORE_load_file(store, system.file.c_str()) == 1;
    if (!bundle && extras == nullptr) {
      // libcurl then fails the connection with its own words for the unreadable bundle.
      X509_STORE_free(store);
      ERR_clear_error();
      return nullptr;
    }
    if (extras != nullptr)
      for (X509* c : extras->certs) X509_STORE_add_cert(store, c);  // duplicates are skipped
    if (!system.dir.empty()) X509_STORE_load_path(store, system.dir.c_str());
    // What libcurl sets on the stores it builds itself.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    stores_built_.fetch_add(1);
    return store;
  }

  const Trust& trust_for(const Certificates& extras) {
    if (const auto generation = system_roots_generation(); generation != roots_generation_) {
      // The system's roots were looked for again (tests): every store holds the old ones.
      for (auto& entry : trust_)
        if (entry.second.store) X509_STORE_free(entry.second.store);
      trust_.clear();
      roots_generation_ = generation;
    }
    const Certificates::Impl* impl = extras.empty() ? nullptr : extras.impl().get();
    const std::string digest = impl ? digest_of(*impl) : std::string();
    if (auto it = trust_.find(digest); it != trust_.end()) {
      if (impl && it->second.owner.expired()) it->second.owner = extras.impl();
      return it->second;
    }
    // Sets nobody holds any more go before a new one is added.
    std::erase_if(trust_, [](const auto& entry) {
      const Trust& t = entry.second;
      const bool dropped = !entry.first.empty() && t.owner.expired();
      if (dropped && t.store) X509_STORE_free(t.store);
      return dropped;
    });
    Trust t;
    t.system = system_roots();
    t.store = build_store(impl, t.system);
    const std::string& dir = t.system.dir;
    t.key = impl == nullptr ? dir
                            : (dir.empty() ? "" : dir + ":") + "/dev/null/tarnwick-roots-" + digest;
    // Roots looked for again may lie in a folder of the same name: a TLS session made trusting
    // the old ones is not resumed.
    if (roots_generation_ != 0)
      t.key += fmt::format("{}/dev/null/tarnwick-system-{}", t.key.empty() ? "" : ":",
                           roots_generation_);
    if (impl) t.owner = extras.impl();
    return trust_.emplace(digest, std::move(t)).first->second;
  }

  static CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }

  // Points a TLS transfer at the store of `extras` (with the system's roots).
  std::optional<std::string> trust(Transfer& transfer, const Certificates& extras) {
    CURL* e = transfer.easy;
    const Trust& t = trust_for(extras);
    if (t.store == nullptr && t.system.empty()) return no_system_roots_message();
    if (t.store == nullptr) {
      curl_easy_setopt(e, CURLOPT_CAINFO, t.system.file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, t.system.dir.empty() ? nullptr : t.system.dir.c_str());
      return std::nullopt;
    }
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Reactor::install_store) != CURLE_OK)
      return "this libcurl cannot take trusted certificates from memory";
    X509_STORE_up_ref(t.store);
    transfer.trust_store = t.store;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.store);
    // libcurl loads nothing itself: no bundle, no cached store of its own in place of ours.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, t.key.empty() ? nullptr : t.key.c_str());
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    return std::nullopt;
  }

  // Sets every option of the transfer; answers a problem text when one cannot be set.
  std::optional<std::string> configure(Transfer& t) {
    CURL* e = t.easy;
    Request& r = t.request;
    auto ok = [](CURLcode c) { return c == CURLE_OK; };
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (!ok(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()))) return "the URL is not valid";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Reactor::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Reactor::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.method == "POST" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }

    // Fixed headers first: no "Accept: */*" of libcurl's own, no 100-continue round trip.
    t.header_list = curl_slist_append(t.header_list, "Accept:");
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& h : r.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, saturated_ms(r.timeout));
    if (r.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       std::max(1L, saturated_ms(*r.connect_timeout)));
    if (r.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (r.forbid_reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (r.vet_address) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Reactor::on_open_socket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    }
    const bool tls =
        r.url.size() >= 6 && text::equals_ascii_ci(std::string_view(r.url).substr(0, 6), "https:");
    // Plain http never verifies a certificate of the server's: nothing to set.
    if (tls && r.extra_roots.empty() && !r.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, r.ca_file.c_str());
    } else if (tls) {
      if (auto problem = trust(t, r.extra_roots)) return problem;
    }
    // An explicit empty proxy also stops libcurl from reading the environment itself; so does
    // an explicit (even empty) exclusion list, which libcurl would otherwise take from the
    // process's own no_proxy behind the settings' back.
    if (r.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, r.proxy->proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, r.proxy->no_proxy.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    for (const auto& entry : r.resolve)
      t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    if (t.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    if (r.allow_http2) {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      // Waiting for a multiplexed connection only pays over TLS, where HTTP/2 can be agreed.
      // Over plain HTTP libcurl would hold every call started while the first connection was
      // new until that whole exchange ended (a model call: seconds to minutes).
      if (tls) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (r.accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, r.accept_encoding->c_str());
    return std::nullopt;
  }

  CURLSH* share_ = nullptr;
  int epoll_ = -1;    // the sockets libcurl asked to watch, and wake_fd_
  int wake_fd_ = -1;  // written by `submit`
  std::vector<std::unique_ptr<Shard>> shards_;  // made before the thread starts; its own after
  std::vector<CURL*> idle_;                       // reactor thread only
  std::unordered_map<std::string, Trust> trust_;  // reactor thread only; by digest ("" system)
  std::uint64_t roots_generation_ = 0;            // reactor thread only; of the stores in trust_
  std::mutex mutex_;
  std::vector<Command> queue_;  // under mutex_
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> assigned_{0};  // exchanges placed here and not yet gone
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;  // reactor thread only
  std::vector<std::shared_ptr<Transfer>> to_wake_;                  // reactor thread only
  static inline std::atomic<std::size_t> stores_built_{0};
};

// Abandons the transfer it guards when dropped, unless released.
class TransferGuard {
 public:
  explicit TransferGuard(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() { abandon_transfer(std::move(t_)); }
  void release() { t_.reset(); }

  static void abandon_transfer(std::shared_ptr<Transfer> t) {
    if (!t) return;
    {
      std::lock_guard lock(t->mutex);
      if (t->finished) return;
      t->abandoned = true;
    }
    Reactor& reactor = Reactor::of(*t);
    reactor.submit(Command{CommandKind::Remove, std::move(t)});
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

// ---- Response ----

Response::Response(std::shared_ptr<detail::Transfer> transfer, int status, Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abandon();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}
Response::~Response() {
  abandon();
}

void Response::abandon() {
  TransferGuard::abandon_transfer(std::move(transfer_));
}

bool Response::ready() const {
  if (!transfer_) return true;
  std::lock_guard lock(transfer_->mutex);
  return !transfer_->buffered.empty() || transfer_->finished;
}

ConnectionInfo Response::connection() const {
  if (!transfer_) return {};
  std::lock_guard lock(transfer_->mutex);
  return transfer_->info;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Response::next_chunk() {
  std::shared_ptr<Transfer> t = transfer_;
  if (!t) co_return std::optional<std::string>();
  bool ready = false;
  {
    // What is there already is taken without a trip through the executor.
    std::lock_guard lock(t->mutex);
    Awaits body = Awaits::Body;
    ready = data_or_end(*t, body).has_value();
  }
  if (!ready) {
    auto wait = runtime::detail::wait_on(t, &data_or_end, Awaits::Body);
    co_await std::move(wait);
  }
  std::string chunk;
  bool unpause = false;
  std::optional<std::string> error;
  {
    std::lock_guard lock(t->mutex);
    if (!t->buffered.empty()) {
      chunk.swap(t->buffered);
      if (t->paused) {
        t->paused = false;
        unpause = true;
      }
    } else if (t->error) {
      error = *t->error;
    }
  }
  if (unpause) Reactor::of(*t).submit(Command{CommandKind::Unpause, t});
  if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
  if (error) co_return std::unexpected(Error{std::move(*error)});
  co_return std::optional<std::string>();
}

// ---- send ----

asio::awaitable<std::expected<Response, Error>> send(Request request) {
  if (has_line_break_or_nul(request.url) || has_line_break_or_nul(request.method))
    co_return std::unexpected(Error{"the request line contains a control character"});
  for (const auto& h : request.headers)
    if (has_line_break_or_nul(h.name) || has_line_break_or_nul(h.value) || h.name.empty() ||
        h.name.find(':') != std::string::npos)
      co_return std::unexpected(Error{"a request header contains a control character"});

  auto t = std::make_shared<Transfer>();
  t->separate_reactor = request.separate_reactor;
  Reactor::assign(*t);
  t->request = std::move(request);
  TransferGuard guard(t);
  Reactor::of(*t).submit(Command{CommandKind::Add, t});
  auto wait = runtime::detail::wait_on(t, &headers_or_end, Awaits::Headers);
  co_await std::move(wait);
  int status = 0;
  Headers headers;
  std::optional<std::string> error;
  {
    std::lock_guard lock(t->mutex);
    if (t->headers_ready) {
      status = t->status;
      headers = t->headers;
    } else {
      error = t->error.value_or("the exchange ended without a response");
    }
  }
  if (error) co_return std::unexpected(Error{std::move(*error)});
  guard.release();
  co_return Response(std::move(t), status, std::move(headers));
}

std::size_t active_transfers() {
  return Reactor::active_all();
}

std::size_t trust_stores_built() {
  return Reactor::stores_built();
}

}  // namespace tarnwick::http
