// The loopback model service as a program, for tests in other languages.
//
//   mock_model_server [--tls] [--tls-name NAME]... [--connect NAME:PORT=LOCALPORT]...
//
// Prints the port on the first line (and, with --tls, the test CA's certificate file on the
// second), then serves on 127.0.0.1 until SIGTERM or SIGINT. Script it with
// POST /__mock/script and read what it received with GET /__mock/requests.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/mock_model_server.hpp"

int main(int argc, char** argv) {
  using tarnwick::testing::MockModelServer;
  using tarnwick::testing::TestCa;
  bool tls = false;
  std::vector<std::string> names;
  MockModelServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--tls-name" && i + 1 < argc) {
      tls = true;
      names.emplace_back(argv[++i]);
    } else if (arg == "--connect" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto eq = spec.rfind('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--connect wants NAME:PORT=LOCALPORT\n");
        return 2;
      }
      options.connect_targets[spec.substr(0, eq)] =
          static_cast<std::uint16_t>(std::strtoul(spec.c_str() + eq + 1, nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: mock_model_server [--tls] [--tls-name NAME]... "
                   "[--connect NAME:PORT=LOCALPORT]...\n");
      return 2;
    }
  }
  // Signals are taken synchronously below, never by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (tls) {
    if (names.empty()) names.push_back("localhost");
    const TestCa& ca = TestCa::shared();
    // One identity per name, so each name can be told apart by its certificate.
    for (const auto& name : names) {
      auto id = ca.issue({name, "localhost"});
      if (!id) {
        std::fprintf(stderr, "%s\n", id.error().c_str());
        return 1;
      }
      options.tls.push_back(std::move(*id));
    }
  }
  auto server = MockModelServer::start(std::move(options));
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  if (tls) std::printf("%s\n", TestCa::shared().ca_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
