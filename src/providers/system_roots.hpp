// Where this machine keeps its trusted root certificates: the set every TLS connection of the
// transport trusts (besides a request's extra roots).
//
// The module is built on one distribution and installed on others, and the libcurl it carries
// only knows where its build machine keeps the roots. So the transport looks, once, at the
// places each mainstream distribution uses, and takes the first bundle file and the first
// hashed folder that exist:
//
//   const http::SystemRoots roots = http::system_roots();
//   // Debian, Ubuntu: {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}
//   // Fedora, RHEL:   {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs"}
//
// `choose_system_roots` decides from what the places are; `find_system_roots` looks at them.
// SSL_CERT_FILE and SSL_CERT_DIR play no part here: they name extra roots (the endpoint's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::http {

// A bundle of PEM certificates and a folder of certificates named by their subject's hash (the
// form OpenSSL looks up); either may be empty.
struct SystemRoots {
  std::string file;
  std::string dir;
  bool empty() const { return file.empty() && dir.empty(); }
  bool operator==(const SystemRoots&) const = default;
};

// The places to look, best first.
struct RootPlaces {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// Where the linked libcurl was built to look (`built_in`, either part may be empty) first, then
// the distributions' places, each once.
RootPlaces root_places(const SystemRoots& built_in);

// What is at a place. A bundle counts only as a regular file that is not empty (a package
// that was removed may leave an empty one behind).
enum class PlaceKind { missing, file, directory };

// The first file place that is a file and the first folder place that is a directory; places
// missing from `seen` are missing.
SystemRoots choose_system_roots(const RootPlaces& places,
                                const std::map<std::string, PlaceKind>& seen);

// Looks at every place (below `root`: "/" for this machine, a test's folder laid out like
// another distribution's) and chooses; the paths answered lie below `root` too.
SystemRoots find_system_roots(const RootPlaces& places, const std::filesystem::path& root);

// libcurl's own places (the build machine's), asked of libcurl once.
const SystemRoots& libcurl_roots();

// The roots of this machine, found on first use and kept.
SystemRoots system_roots();

// Changes each time the roots are looked for again (tests): trust built from earlier roots is
// stale then.
std::uint64_t system_roots_generation();

// The failure of a TLS connection on a machine where no place holds roots: every place
// looked at, and what a user can do.
std::string no_system_roots_message();

// Tests: the roots are looked for again, below `root` (empty: this machine's own).
void search_system_roots_below(const std::filesystem::path& root);

}  // namespace tarnwick::http
