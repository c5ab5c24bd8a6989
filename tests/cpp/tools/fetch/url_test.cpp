/*
 * Checks the pure address rules of the fetch tool, with no network involved. Most tests walk a
 * table of inputs and expected results. An address goes through validate_url, which returns either
 * the address to request or a refusal rendered from a DirectiveStore; the other tests cover the
 * classifying of hosts and raw addresses, the comparing of origins and the resolving of redirect
 * targets. The order of the refusal rules is part of what is tested, because an address that
 * breaks two rules must report the first.
 */
#include "tools/fetch/url.hpp"

#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::tools::fetch {
namespace {

// Refusals spelled as their directive and values, so the table sees which rule refused.
prompts::DirectiveStore spelled_out() {
  // Fields are joined with "|", so one string comparison checks both the rule and its values: an
  // address of 2001 characters gives "too_long|2001|2000". A rule added to validate_url needs an
  // entry here if a table is to recognise it.
  prompts::DirectiveStore store;
  store.set("fetch_too_long", "too_long|{{ length }}|{{ limit }}");
  store.set("fetch_scheme_missing", "scheme_missing");
  store.set("fetch_scheme_unsupported", "scheme_unsupported|{{ scheme }}");
  store.set("fetch_credentials_present", "credentials");
  store.set("fetch_host_missing", "host_missing");
  store.set("fetch_host_not_resolvable", "not_resolvable|{{ host }}");
  store.set("fetch_request_failed", "request_failed|{{ error }}");
  store.set("fetch_url_byte_refused", "byte_refused|{{ byte }}|{{ position }}");
  return store;
}

TEST(FetchUrl, ValidatesAddresses) {
  struct Case {
    std::string url;
    // One field serves both outcomes, as the accepted address and the refusal are both strings.
    std::string result;  // the address to request, or the refusal
  };
  // The prefix is 20 characters long, so the path gets 1980 and the address is exactly 2000, the
  // longest accepted. The row after it adds one "b" and is refused at 2001.
  const std::string long_path(2000 - std::string("https://example.com/").size(), 'a');
  const Case cases[] = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"http://example.com/a", "https://example.com/a"},
      {"http://Example.COM:8443/x", "https://Example.COM:8443/x"},
      {"https://example.com", "https://example.com"},
      {"https://example.com?q=1", "https://example.com?q=1"},
      {"https://example.com/" + long_path, "https://example.com/" + long_path},
      {"https://example.com/" + long_path + "b", "too_long|2001|2000"},
      {"example.com/index.html", "scheme_missing"},
      {"ftp://example.com/", "scheme_unsupported|ftp"},
      {"HTTPS://example.com/", "scheme_unsupported|HTTPS"},
      {"HTTP://example.com/", "scheme_unsupported|HTTP"},
      {"://example.com/", "scheme_unsupported|"},
      {"https://user:pw@example.com/", "credentials"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"https://example.com?to=a@b", "https://example.com?to=a@b"},
      {"https:///path", "host_missing"},
      {"https://:443/", "host_missing"},
      {"https://localhost:8080/", "not_resolvable|localhost"},
      {"https://intranet/", "not_resolvable|intranet"},
      {"https://localhost#.x/", "not_resolvable|localhost"},
      {"https://localhost?.x/", "not_resolvable|localhost"},
      // Only the authority is read strictly: what follows it is the client's to send, as
      // written, so visible characters a strict URI grammar refuses there do not refuse it.
      {"https://example.com/search?q=a|b&r=[1]", "https://example.com/search?q=a|b&r=[1]"},
      {"https://example.com/a{b}^c\"d#e#f", "https://example.com/a{b}^c\"d#e#f"},
      {"https://example.com/%C3%A9?q=%20#%01", "https://example.com/%C3%A9?q=%20#%01"},
      // A byte that no address carries raw (a control byte, a space, DEL, a byte past ASCII)
      // is refused, wherever it lies, by its own rule: the client would refuse it, or send
      // something else.
      {"https://en.wikipedia.org/wiki/Caf\u00e9", "byte_refused|0xC3|34"},
      {"http://example.com/a b", "byte_refused|0x20|21"},
      {"https://example.com/?q=a b", "byte_refused|0x20|25"},
      {"https://example.com/?q=\u00e9", "byte_refused|0xC3|24"},
      {"https://example.com/a\tb", "byte_refused|0x09|22"},
      {"https://example.com/a\x01", "byte_refused|0x01|22"},
      {"https://example.com/a\x7f", "byte_refused|0x7F|22"},
      {"https://example.com/\xff", "byte_refused|0xFF|21"},
      {std::string("https://example.com/a\0b", 23), "byte_refused|0x00|22"},
      {"https://example.com/a b#frag c", "byte_refused|0x20|22"},
      {"https://example.com/a#frag c", "byte_refused|0x20|27"},
      {"https://example.com/a#fr\x01g", "byte_refused|0x01|25"},
      {"https://example.com/a#caf\u00e9", "byte_refused|0xC3|26"},
      {"https://exa mple.com/", "byte_refused|0x20|12"},
      {"https://ex\u00e4mple.com/", "byte_refused|0xC3|11"},
      // The rules before it still come first.
      {"ftp://example.com/a b", "scheme_unsupported|ftp"},
      {"https://intra net/", "not_resolvable|intra net"},
      // What libcurl's reading of the address refuses is refused here too.
      {"https://other.c:m/x",
       "request_failed|invalid URL: Port number was not a decimal number between 0 and 65535"},
      {"https://other.c:99999/x",
       "request_failed|invalid URL: Port number was not a decimal number between 0 and 65535"},
      {"https://other.c:8080/x", "https://other.c:8080/x"},
      // An IPv6 literal is named whole.
      {"https://[fe80::1]/", "not_resolvable|[fe80::1]"},
      {"https://[::1]:8080/", "not_resolvable|[::1]"},
  };
  const auto store = spelled_out();
  for (const auto& c : cases) {
    auto r = validate_url(c.url, store);
    // Works for both outcomes: an address that is wrongly accepted shows up as the address where a
    // refusal was expected, and the other way round.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.url;
  }
}

TEST(FetchUrl, RefusesHostsOfThisMachineAndPrivateNetworks) {
  struct Case {
    const char* url;
    const char* host;  // refused with this host; empty: accepted
    // False marks the hosts that a URI reader and the tool would take differently. Those stay
    // refused even when private addresses are allowed.
    bool readings_agree = true;
  };
  const Case cases[] = {
      {"https://127.0.0.1/", "127.0.0.1"},
      {"https://127.1/", "127.1"},
      {"https://0x7f.1/", "0x7f.1"},
      {"https://0177.0.0.1/", "0177.0.0.1"},
      // A URI reader takes the address and leaves the dot: the readings disagree.
      {"https://127.0.0.1./", "127.0.0.1.", false},
      {"https://10.1.2.3/", "10.1.2.3"},
      {"https://172.16.0.1/", "172.16.0.1"},
      {"https://172.31.255.255/", "172.31.255.255"},
      {"https://192.168.1.1/", "192.168.1.1"},
      {"https://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"https://100.64.0.1/", "100.64.0.1"},
      {"https://0.0.0.0/", "0.0.0.0"},
      {"https://224.0.0.1/", "224.0.0.1"},
      {"https://239.255.255.250/", "239.255.255.250"},
      {"https://localhost./", "localhost."},
      {"https://LocalHost./", "LocalHost."},
      {"https://app.localhost/", "app.localhost"},
      {"https://app.localhost./", "app.localhost."},
      // An escape the URI reading would decode: the two readings disagree.
      {"https://%6cocalhost.x/", "%6cocalhost.x", false},
      // Special-purpose blocks name no public host either.
      {"https://0.1.2.3/", "0.1.2.3"},
      {"https://100.127.255.255/", "100.127.255.255"},
      {"https://192.0.0.8/", "192.0.0.8"},
      {"https://192.0.2.1/", "192.0.2.1"},
      {"https://198.18.0.1/", "198.18.0.1"},
      {"https://198.19.255.255/", "198.19.255.255"},
      {"https://198.51.100.7/", "198.51.100.7"},
      {"https://203.0.113.9/", "203.0.113.9"},
      {"https://192.88.99.1/", "192.88.99.1"},  // the retired 6to4 relay anycast block
      {"https://192.88.99.255/", "192.88.99.255"},
      {"https://240.0.0.1/", "240.0.0.1"},
      {"https://255.255.255.255/", "255.255.255.255"},
      {"https://172.32.0.1/", ""},
      {"https://192.0.1.1/", ""},
      {"https://192.0.3.1/", ""},
      {"https://198.17.255.255/", ""},
      {"https://198.20.0.1/", ""},
      {"https://198.51.101.1/", ""},
      {"https://203.0.114.1/", ""},
      {"https://192.88.98.255/", ""},
      {"https://192.88.100.1/", ""},
      {"https://223.255.255.255/", ""},
      {"https://100.128.0.1/", ""},
      {"https://8.8.8.8/", ""},
      {"https://localhost.example.com/", ""},
      {"https://mylocalhost.com/", ""},
  };
  const auto store = spelled_out();
  for (const auto& c : cases) {
    auto r = validate_url(c.url, store);
    if (*c.host == '\0') {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << (r ? "" : r.error());
    } else {
      // The refusal names the host as written, with its case and trailing dot, not in a normalised
      // form.
      EXPECT_EQ(r ? *r : r.error(), std::string("not_resolvable|") + c.host) << c.url;
      // The allowance lets them through, except where the two readings disagree.
      auto allowed = validate_url(c.url, store, AddressPolicy{true});
      EXPECT_EQ(allowed.has_value(), c.readings_agree) << c.url;
    }
  }
}

TEST(FetchUrl, ClassifiesAddresses) {
  struct Case {
    const char* host;
    bool is_private;
  };
  const Case hosts[] = {
      {"[::1]", true},
      {"[::]", true},
      {"[fe80::1]", true},
      {"[fd12:3456::1]", true},
      {"[fc00::1]", true},
      {"[ff02::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:10.0.0.1]", true},
      {"[::ffff:8.8.8.8]", false},
      {"[2001:db8::1]", true},
      {"[2001:db9::1]", false},
      {"[::ffff:192.0.2.1]", true},
      {"[::ffff:198.18.0.1]", true},
      {"[::ffff:240.0.0.1]", true},
      {"[::ffff:0:10.0.0.1]", true},
      {"[::10.0.0.1]", true},
      {"[::8.8.8.8]", true},
      {"[64:ff9b::127.0.0.1]", true},
      {"[64:ff9b::203.0.113.1]", true},
      {"[64:ff9b::8.8.8.8]", false},
      {"[64:ff9b:1::1]", true},
      {"[2002:7f00:1::]", true},
      {"[2002:c000:0201::1]", true},
      {"[2002:0808:0808::1]", false},
      {"[2002:c058:6301::1]", true},  // 6to4 of 192.88.99.1
      {"[::ffff:192.88.99.1]", true},
      {"[2001::1]", true},
      {"[100::1]", true},
      {"[3fff::1]", true},
      {"[fec0::1]", true},
      {"[2606:4700::1111]", false},
      {"[fe80::1%25eth0]", true},
      {"2130706433", true},
      {"example.com", false},
      {"localhost", true},
  };
  for (const auto& c : hosts) EXPECT_EQ(is_private_host(c.host), c.is_private) << c.host;

  // is_private_address takes the raw bytes in network order, as inet_pton writes them, and the
  // length tells the two families apart: 4 for IPv4 and 16 for IPv6.
  unsigned char v4[4];
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", v4), 1);
  EXPECT_TRUE(is_private_address(v4, 4));
  ASSERT_EQ(::inet_pton(AF_INET, "93.184.216.34", v4), 1);
  EXPECT_FALSE(is_private_address(v4, 4));
  // The vetting of socket addresses knows the special-purpose blocks too.
  for (const char* special : {"192.0.2.1", "198.18.5.5", "203.0.113.1", "240.1.2.3",
                              "255.255.255.255", "0.0.0.1", "100.64.0.1", "192.0.0.1"}) {
    ASSERT_EQ(::inet_pton(AF_INET, special, v4), 1) << special;
    EXPECT_TRUE(is_private_address(v4, 4)) << special;
  }
  // The embedded address counts here too: in 64:ff9b::c000:201 the last four bytes are c0 00 02
  // 01, which is 192.0.2.1.
  for (const char* special : {"64:ff9b::c000:201", "2001:db8::1", "::ffff:198.51.100.1"}) {
    unsigned char b[16];
    ASSERT_EQ(::inet_pton(AF_INET6, special, b), 1) << special;
    EXPECT_TRUE(is_private_address(b, 16)) << special;
  }
  unsigned char v6[16];
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.168.0.1", v6), 1);
  EXPECT_TRUE(is_private_address(v6, 16));
  ASSERT_EQ(::inet_pton(AF_INET6, "2606:2800:220:1::", v6), 1);
  EXPECT_FALSE(is_private_address(v6, 16));
  // The buffer still holds the public address from the line before, so the length alone decides: a
  // size that fits neither family counts as private and is therefore refused.
  EXPECT_TRUE(is_private_address(v6, 7));
}

TEST(FetchUrl, Origins) {
  // A port that is not written stays an empty string and is not filled in from the scheme. An
  // address without a scheme, or with user information, has no origin at all.
  EXPECT_EQ(parse_origin("https://a.com:8443/x?y"), (UrlOrigin{"https", "a.com", "8443"}));
  EXPECT_EQ(parse_origin("https://a.com?y"), (UrlOrigin{"https", "a.com", ""}));
  EXPECT_EQ(parse_origin("a.com/x"), std::nullopt);
  EXPECT_EQ(parse_origin("https://u@a.com/"), std::nullopt);

  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://site.test/a", "https://site.test/b", true},
      {"https://site.test/a", "https://www.site.test/b", true},
      {"https://www.site.test/a", "https://site.test/b", true},
      {"https://www.site.test/a", "https://www.site.test/b", true},
      {"https://site.test/a", "https://other.test/b", false},
      {"https://site.test/a", "https://site.test:443/b", false},
      {"https://site.test/a", "http://site.test/a", false},
      {"https://site.test/a", "https://SITE.test/a", false},
      {"https://www./a", "https:///a", true},
      {"https://www/a", "https://www/a", true},
      {"https://ww.site.test/", "https://site.test/", false},
      {"https://www.www.site.test/", "https://site.test/", false},
      {"https://u@site.test/", "https://site.test/", false},
      {"site.test/a", "site.test/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_origin(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

TEST(FetchUrl, ResolvesRedirectLocations) {
  struct Case {
    const char* location;
    const char* current;
    const char* resolved;
  };
  // The start of the location picks the rule. A full address stands as it is, "//" borrows the
  // scheme, "/" keeps the origin, "?" keeps the path and "#" keeps path and query. Anything else
  // replaces what follows the last "/" of the path: "page" from /dir/file gives /dir/page. Dot
  // segments are left in place, so "../up" from /a/b gives /a/../up. If the current address has no
  // scheme, the location comes back unchanged.
  const Case cases[] = {
      {"https://other.test/x", "https://site.test/a", "https://other.test/x"},
      {"http://site.test/x", "https://site.test/a", "http://site.test/x"},
      {"//other.test/x", "https://site.test/a", "https://other.test/x"},
      {"/x/y", "https://site.test/a/b?q=1/2", "https://site.test/x/y"},
      {"/x", "https://site.test:8443", "https://site.test:8443/x"},
      {"page", "https://site.test", "https://site.test/page"},
      {"page", "https://site.test/", "https://site.test/page"},
      {"page", "https://site.test/dir/file", "https://site.test/dir/page"},
      {"page", "https://site.test/dir/", "https://site.test/dir/page"},
      // The last "/" of the path, never one in the query or the fragment.
      {"page", "https://site.test/dir/file?next=/a/b", "https://site.test/dir/page"},
      {"page", "https://site.test/dir/file#/a/b", "https://site.test/dir/page"},
      {"page", "https://site.test?next=/a/b", "https://site.test/page"},
      {"../up", "https://site.test/a/b", "https://site.test/a/../up"},
      {"?q=2", "https://site.test/dir/file?q=1", "https://site.test/dir/file?q=2"},
      {"#top", "https://site.test/dir/file?q=1#old", "https://site.test/dir/file?q=1#top"},
      {"x", "no-scheme/a", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_redirect_location(c.location, c.current), c.resolved)
        << c.location << " from " << c.current;
  // The query stays; only the part from "#" on is cut.
  EXPECT_EQ(without_fragment("https://a.com/x?y#z"), "https://a.com/x?y");
}

}  // namespace
}  // namespace tarnwick::tools::fetch
