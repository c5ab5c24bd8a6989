// The system's trusted roots: where each distribution keeps them, which are chosen, and the
// transport trusting what is found, against the loopback HTTPS service with its CA placed
// where another distribution keeps its roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "persistence/temp_dir.hpp"
#include "providers/exchange.hpp"
#include "providers/http.hpp"
#include "providers/system_roots.hpp"
#include "support/mock_model_server.hpp"

namespace tarnwick::http {

void PrintTo(const SystemRoots& roots, std::ostream* out) {
  *out << "{file \"" << roots.file << "\", dir \"" << roots.dir << "\"}";
}

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::MockModelServer;
using tarnwick::testing::Reply;
using tarnwick::testing::TestCa;
using Kind = PlaceKind;

constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kFedoraBundle = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr const char* kFedoraExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr const char* kFedoraHashed = "/etc/pki/ca-trust/extracted/pem/directory-hash";
constexpr const char* kSuseBundle = "/etc/ssl/ca-bundle.pem";
constexpr const char* kAlpineBundle = "/etc/ssl/cert.pem";
constexpr const char* kCerts = "/etc/ssl/certs";

TEST(SystemRoots, PlacesStartWithLibcurlsOwnAndNameEachOnce) {
  const RootPlaces debian = root_places({kDebianBundle, kCerts});
  EXPECT_EQ(debian.files, (std::vector<std::string>{kDebianBundle, kFedoraBundle, kFedoraExtracted,
                                                    kSuseBundle, kAlpineBundle}));
  EXPECT_EQ(debian.dirs, (std::vector<std::string>{kCerts, kFedoraHashed}));

  const RootPlaces own = root_places({"/opt/ssl/roots.pem", "/opt/ssl/certs"});
  ASSERT_EQ(own.files.size(), 6u);
  EXPECT_EQ(own.files.front(), "/opt/ssl/roots.pem");
  EXPECT_EQ(own.dirs, (std::vector<std::string>{"/opt/ssl/certs", kCerts, kFedoraHashed}));

  const RootPlaces none = root_places({});
  EXPECT_EQ(none.files.front(), kDebianBundle);
  EXPECT_EQ(none.dirs.front(), kCerts);
}

TEST(SystemRoots, ChoiceTable) {
  struct Case {
    const char* name;
    SystemRoots built_in;  // libcurl's own places
    std::map<std::string, Kind> seen;
    SystemRoots want;
  };
  const SystemRoots debian_curl{kDebianBundle, kCerts};
  const std::vector<Case> cases = {
      {"Debian, Ubuntu",
       debian_curl,
       {{kDebianBundle, Kind::file}, {kCerts, Kind::directory}},
       {kDebianBundle, kCerts}},
      {"Fedora, RHEL: the bundle, its target and the hashed folder",
       debian_curl,
       {{kFedoraBundle, Kind::file},
        {kFedoraExtracted, Kind::file},
        {kCerts, Kind::directory},
        {kFedoraHashed, Kind::directory}},
       {kFedoraBundle, kCerts}},
      {"Fedora without the old bundle name",
       debian_curl,
       {{kFedoraExtracted, Kind::file}, {kFedoraHashed, Kind::directory}},
       {kFedoraExtracted, kFedoraHashed}},
      {"openSUSE",
       debian_curl,
       {{kSuseBundle, Kind::file}, {kCerts, Kind::directory}},
       {kSuseBundle, kCerts}},
      {"Alpine with only the bundle package",
       debian_curl,
       {{kAlpineBundle, Kind::file}},
       {kAlpineBundle, ""}},
      {"a folder alone", debian_curl, {{kCerts, Kind::directory}}, {"", kCerts}},
      {"libcurl's own places come first",
       {"/opt/ssl/roots.pem", "/opt/ssl/certs"},
       {{"/opt/ssl/roots.pem", Kind::file},
        {"/opt/ssl/certs", Kind::directory},
        {kDebianBundle, Kind::file},
        {kCerts, Kind::directory}},
       {"/opt/ssl/roots.pem", "/opt/ssl/certs"}},
      {"libcurl's own places missing: the distribution's",
       {"/opt/ssl/roots.pem", "/opt/ssl/certs"},
       {{kFedoraBundle, Kind::file}, {kCerts, Kind::directory}},
       {kFedoraBundle, kCerts}},
      {"a bundle's name that is a folder, a folder's name that is a file",
       debian_curl,
       {{kDebianBundle, Kind::directory}, {kCerts, Kind::file}, {kAlpineBundle, Kind::file}},
       {kAlpineBundle, ""}},
      {"nothing anywhere", debian_curl, {}, {}},
      {"places no list names are never chosen",
       debian_curl,
       {{"/etc/ssl/other.pem", Kind::file}, {"/etc/certs", Kind::directory}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemRoots got = choose_system_roots(root_places(c.built_in), c.seen);
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
  }
}

// Files in a folder laid out like another distribution's root file system.
class RootLayoutTest : public tarnwick::testing::TempDirTest {
 protected:
  void put(const std::string& place, const std::string& content) {
    const fs::path path = dir_ / fs::path(place).relative_path();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  void link(const std::string& place, const std::string& target) {
    const fs::path path = dir_ / fs::path(place).relative_path();
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
  }
  // Fedora's: the bundle a link to the extracted file, /etc/ssl/certs a link to the folder of
  // bundles (no hashed names there).
  void lay_out_fedora(const std::string& bundle) {
    put(kFedoraExtracted, bundle);
    link(kFedoraBundle, "../../ca-trust/extracted/pem/tls-ca-bundle.pem");
    link(kCerts, "../pki/tls/certs");
  }
  std::string at(const std::string& place) const {
    return (dir_ / fs::path(place).relative_path()).string();
  }
  static std::string pem_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RootLayoutTest, FindsTheRootsOfAFolderLaidOutLikeFedora) {
  lay_out_fedora("a bundle");
  // What a removed package may leave behind: an empty bundle where Debian keeps one.
  put("/etc/ssl/cert.pem", "");
  const RootPlaces places = root_places({kDebianBundle, kCerts});
  EXPECT_EQ(find_system_roots(places, dir_), (SystemRoots{at(kFedoraBundle), at(kCerts)}));

  // The same places on a Debian-like layout, and on an empty one.
  fs::remove_all(dir_ / "etc");
  put(kDebianBundle, "a bundle");
  EXPECT_EQ(find_system_roots(places, dir_), (SystemRoots{at(kDebianBundle), at(kCerts)}));
  fs::remove_all(dir_ / "etc");
  EXPECT_EQ(find_system_roots(places, dir_), SystemRoots{});
}

// The transport trusts what the search finds there, and nothing else of this machine's.
class SystemRootsTlsTest : public RootLayoutTest {
 protected:
  void SetUp() override {
    RootLayoutTest::SetUp();
    auto id = TestCa::shared().issue({"localhost"});
    ASSERT_TRUE(id.has_value()) << id.error();
    MockModelServer::Options o;
    o.tls = {*id};
    server_ = MockModelServer::start(o);
    server_->script("GET", "/ok", Reply::text(200, "ok"));
  }
  void TearDown() override {
    search_system_roots_below({});
    server_.reset();
    RootLayoutTest::TearDown();
  }

  // The status of one GET on a fresh connection, or the failure.
  std::string exchange(Certificates extra_roots = {}) {
    Request r;
    r.url = server_->base_url() + "/ok";
    r.fresh_connection = true;
    r.extra_roots = std::move(extra_roots);
    return testing::exchange_status(std::move(r));
  }

  std::unique_ptr<MockModelServer> server_;
};

TEST_F(SystemRootsTlsTest, TrustsTheRootsWhereFedoraKeepsThem) {
  // This machine's own roots do not hold the test CA.
  ASSERT_TRUE(exchange().starts_with("failed")) << exchange();

  lay_out_fedora(pem_of(TestCa::shared().ca_file()));
  search_system_roots_below(dir_);
  ASSERT_EQ(system_roots().file, at(kFedoraBundle));
  EXPECT_EQ(exchange(), "200");

  // Another CA's roots where Debian keeps them: the test CA is not trusted, unless a request
  // names it as an extra root (the system's stay trusted beside it).
  auto other = TestCa::create(dir_ / "other-ca", "another test CA");
  ASSERT_TRUE(other.has_value()) << other.error();
  fs::remove_all(dir_ / "etc");
  put(kDebianBundle, pem_of(other->ca_file()));
  search_system_roots_below(dir_);
  EXPECT_TRUE(exchange().starts_with("failed")) << exchange();
  auto test_ca = Certificates::from_pem(pem_of(TestCa::shared().ca_file()));
  ASSERT_TRUE(test_ca.has_value());
  EXPECT_EQ(exchange(*test_ca), "200");
}

// A machine with no roots anywhere: the failure says so and what to do, before connecting.
TEST_F(SystemRootsTlsTest, NoRootsAnywhereIsSaidPlainly) {
  search_system_roots_below(dir_);
  ASSERT_TRUE(system_roots().empty());
  const std::string failed = exchange();
  EXPECT_EQ(failed, "failed: " + no_system_roots_message());
  EXPECT_NE(failed.find(kFedoraBundle), std::string::npos) << failed;
  EXPECT_NE(failed.find("SSL_CERT_FILE"), std::string::npos) << failed;
  EXPECT_EQ(server_->connections_accepted(), 0u);

  // Extra roots alone are enough.
  auto test_ca = Certificates::from_pem(pem_of(TestCa::shared().ca_file()));
  ASSERT_TRUE(test_ca.has_value());
  EXPECT_EQ(exchange(*test_ca), "200");
}

}  // namespace
}  // namespace tarnwick::http
