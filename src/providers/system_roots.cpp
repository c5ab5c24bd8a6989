/*
 * Candidate places are gathered in order of preference, each is looked up with stat, and the first
 * usable bundle and the first directory are picked independently. libcurl's built-in paths go
 * ahead of the fixed tables. The answer stays in `g_search`, under its guard, until
 * `search_system_roots_below` clears it and then advances `g_generation`, which tells holders of
 * earlier roots that they are stale.
 */
#include "providers/system_roots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/guarded.hpp"

namespace tarnwick::http {

namespace {

// Where the distributions keep their roots, best known first.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL: what that links to
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
constexpr const char* kFolders[] = {
    "/etc/ssl/certs",                                  // Debian, Ubuntu, openSUSE, Alpine, Arch
    "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL
};

// Keeps the first occurrence, so order stays preference. An empty place must be dropped: `below`
// would turn it into the root folder itself, which would then pass as a directory of certificates.
void add_once(std::vector<std::string>& places, std::string place) {
  if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end())
    places.push_back(std::move(place));
}

// stat follows symbolic links, so a link counts as its target and a dangling one as missing, as
// does a path that may not be searched.
PlaceKind kind_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PlaceKind::missing;
  if (S_ISREG(st.st_mode)) return st.st_size > 0 ? PlaceKind::file : PlaceKind::missing;
  if (S_ISDIR(st.st_mode)) return PlaceKind::directory;
  return PlaceKind::missing;
}

// Joining an absolute path would discard `root`, so its leading slash goes first: "/srv/t" and
// "/etc/ssl/cert.pem" give "/srv/t/etc/ssl/cert.pem".
std::filesystem::path below(const std::filesystem::path& root, const std::string& place) {
  return root / std::filesystem::path(place).relative_path();
}

struct Search {
  std::filesystem::path root;  // empty: this machine's own
  std::optional<SystemRoots> found;
};
runtime::Guarded<Search> g_search;
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

RootPlaces root_places(const SystemRoots& built_in) {
  RootPlaces places;
  // A built-in "/etc/ssl/cert.pem" moves to the front and its table entry is skipped, leaving five
  // files, not six.
  add_once(places.files, built_in.file);
  for (const char* bundle : kBundles) add_once(places.files, bundle);
  add_once(places.dirs, built_in.dir);
  for (const char* folder : kFolders) add_once(places.dirs, folder);
  return places;
}

SystemRoots choose_system_roots(const RootPlaces& places,
                                const std::map<std::string, PlaceKind>& seen) {
  auto first = [&](const std::vector<std::string>& candidates, PlaceKind want) {
    for (const auto& place : candidates)
      if (auto it = seen.find(place); it != seen.end() && it->second == want) return place;
    return std::string();
  };
  return {first(places.files, PlaceKind::file), first(places.dirs, PlaceKind::directory)};
}

SystemRoots find_system_roots(const RootPlaces& places, const std::filesystem::path& root) {
  std::map<std::string, PlaceKind> seen;
  for (const auto* list : {&places.files, &places.dirs})
    for (const auto& place : *list) seen.emplace(place, kind_of(below(root, place)));
  SystemRoots chosen = choose_system_roots(places, seen);
  // `seen` is keyed by the places without `root`, so the prefix is added only after choosing. An
  // empty part stays empty, or `SystemRoots::empty` would be false.
  if (!chosen.file.empty()) chosen.file = below(root, chosen.file).string();
  if (!chosen.dir.empty()) chosen.dir = below(root, chosen.dir).string();
  return chosen;
}

const SystemRoots& libcurl_roots() {
  static const SystemRoots roots = [] {
    SystemRoots out;
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return out;
    char* path = nullptr;
    // The string belongs to the handle, so it is copied before the cleanup.
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) out.file = path;
    path = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path) out.dir = path;
    curl_easy_cleanup(probe);
    return out;
  }();
  return roots;
}

SystemRoots system_roots() {
  return g_search.with([](Search& s) {
    // An empty result is kept too, so a machine without roots is not searched again on each call.
    if (!s.found)
      s.found = find_system_roots(root_places(libcurl_roots()), s.root.empty() ? "/" : s.root);
    return *s.found;
  });
}

std::uint64_t system_roots_generation() {
  return g_generation.load(std::memory_order_acquire);
}

std::string no_system_roots_message() {
  const RootPlaces places = root_places(libcurl_roots());
  std::string looked;
  for (const auto* list : {&places.files, &places.dirs})
    for (const auto& place : *list) looked += (looked.empty() ? "" : ", ") + place;
  return fmt::format(
      "no trusted root certificates on this machine (none at {}); install the distribution's "
      "ca-certificates package, or name a PEM bundle in SSL_CERT_FILE",
      looked);
}

void search_system_roots_below(const std::filesystem::path& root) {
  g_search.with([&](Search& s) {
    s.root = root;
    s.found.reset();
  });
  // Advanced after the reset, so whoever reads the new number also gets the new search.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tarnwick::http
