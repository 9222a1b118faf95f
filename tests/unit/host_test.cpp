// Name resolution, the host cache and address lists.

#include "host.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "init.h"
#include "log.h"
#include "main.h"

namespace {

// A colon in the text selects AF_INET6, otherwise AF_INET. inet_pton returns 1 only on success; a
// bad text fails the test, but the address is still returned and the caller runs on.
ip_address parse_ip(const char *text, uint32_t scope = 0) {
  ip_address ip;
  ip.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(inet_pton(ip.family, text, ip.address.data()), 1) << text;
  ip.scope_id = scope;
  return ip;
}

address_list_ref make_list(const std::vector<const char *> &texts) {
  auto list = std::make_shared<address_list>();
  for (const char *t : texts) list->addresses.push_back(parse_ip(t));
  // count is a separate field that must match the vector: address_list_get_bounds is expected to
  // give it as the end.
  list->count = static_cast<int>(list->addresses.size());
  return address_list_ref(std::move(list));
}

std::vector<std::string> texts_of(const address_list &al) {
  std::vector<std::string> out;
  for (const ip_address &ip : al.addresses) out.push_back(print_address(ip));
  return out;
}

// Each test starts with an empty host cache and may change the global opt freely. The cache is
// cleared on both sides, so no name resolved elsewhere can turn an expected lookup into a cache
// hit, and TearDown puts back the options copied in SetUp.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    log_set_levels({.verbose = 1});
    exec_name = "trov";
    host_cleanup();
  }
  void TearDown() override {
    host_cleanup();
    opt = saved_;
  }
  /// The log written since the last call.
  std::string new_log() { return log_.fresh(); }

  options saved_;
  captured_log log_;
};

TEST_F(HostTest, NumericHostsAreSilentAndNeverCached) {
  address_list_ref a = lookup_host("127.0.0.1", 0);
  address_list_ref b = lookup_host("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(texts_of(*a), std::vector<std::string>{"127.0.0.1"});

  address_list_ref v6 = lookup_host("::1", 0);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addresses[0].family, AF_INET6);
  EXPECT_EQ(texts_of(*v6), std::vector<std::string>{"::1"});
  EXPECT_EQ(new_log(), "");
}

TEST_F(HostTest, NamesAreCachedCaseInsensitively) {
  address_list_ref first = lookup_host("localhost", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(new_log(), "Resolving localhost (localhost)... 127.0.0.1\n");
  EXPECT_EQ(first.use_count(), 2);  // the caller and the cache

  // Debug output is switched on here for the cache and refcount messages checked below; the exact
  // comparison above would not match with them.
  log_set_levels({.verbose = 1, .debug = true});
  address_list_ref again = lookup_host("LocalHost", 0);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(first.use_count(), 3);
  EXPECT_NE(new_log().find("Found LocalHost in host_name_addresses_map (0x"), std::string::npos);

  again.reset();
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_NE(new_log().find("(new refcount 2).\n"), std::string::npos);

  // A refresh drops the cached entry and resolves anew.
  address_list_ref fresh = lookup_host("localhost", LOOKUP_REFRESH);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), first.get());
  // The cache gave up its reference to the old list, which lives on through first alone.
  EXPECT_EQ(first.use_count(), 1);
  std::string log = new_log();
  EXPECT_NE(log.find("Resolving localhost (localhost)... 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(log.find("Caching localhost => 127.0.0.1\n"), std::string::npos);
  // The refreshed list took the old one's place in the cache.
  EXPECT_EQ(lookup_host("localhost", 0).get(), fresh.get());
}

TEST_F(HostTest, CacheOffAndBindLookupsGoToTheResolver) {
  // LOOKUP_BIND skips the cache even while dnscache has its default, so equal calls give distinct
  // lists.
  address_list_ref bind1 = lookup_host("localhost", LOOKUP_BIND | LOOKUP_SILENT);
  address_list_ref bind2 = lookup_host("localhost", LOOKUP_BIND | LOOKUP_SILENT);
  ASSERT_TRUE(bind1 && bind2);
  EXPECT_NE(bind1.get(), bind2.get());
  EXPECT_EQ(new_log(), "");

  opt.dnscache = false;
  opt.iri = false;
  address_list_ref a = lookup_host("localhost", 0);
  address_list_ref b = lookup_host("localhost", 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // One reference, the caller's: the cache kept none.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(new_log(), "Resolving localhost... 127.0.0.1\nResolving localhost... 127.0.0.1\n");
}

TEST_F(HostTest, TimedLookupGivesTheSameResultsAsTheDirectOne) {
  opt.iri = false;
  opt.dnscache = false;
  // 0 takes the direct lookup, 10 the one with a time limit; both must give the same address and
  // the same failure.
  for (double timeout : {0.0, 10.0}) {
    opt.dnstimeout = timeout;
    address_list_ref ok = lookup_host("localhost", 0);
    ASSERT_TRUE(ok) << timeout;
    EXPECT_EQ(texts_of(*ok), std::vector<std::string>{"127.0.0.1"});
    // The invalid top-level domain is reserved, so this name has no address.
    EXPECT_FALSE(lookup_host("no-such-host.invalid", 0)) << timeout;
  }
  std::string log = new_log();
  size_t failure = log.find("Resolving no-such-host.invalid... failed: ");
  ASSERT_NE(failure, std::string::npos) << log;
  // Cuts out the first round's failure up to its newline. The search below starts after that text,
  // so only the second round can satisfy it.
  std::string line = log.substr(failure, log.find('\n', failure) - failure);
  // The same failure text with and without the time-out.
  EXPECT_NE(log.find(line, failure + line.size()), std::string::npos) << log;
}

TEST_F(HostTest, FamilySettingsRestrictTheLookup) {
  opt.inet4only = true;
  EXPECT_FALSE(lookup_host("::1", 0));
  EXPECT_TRUE(lookup_host("127.0.0.1", 0));
  opt.inet4only = false;
  opt.inet6only = true;
  EXPECT_FALSE(lookup_host("127.0.0.1", 0));
  EXPECT_TRUE(lookup_host("::1", 0));
  EXPECT_NE(new_log().find("failed: "), std::string::npos);
}

TEST(AddressList, PreferredFamilyComesFirstInResolverOrder) {
  options saved = opt;
  struct row {
    int prefer;
    std::vector<std::string> expected;
  };
  const row rows[] = {
      {PREFER_IPV6, {"::a", "::b", "10.0.0.1", "10.0.0.2"}},
      {PREFER_IPV4, {"10.0.0.1", "10.0.0.2", "::a", "::b"}},
      {PREFER_NONE, {"10.0.0.1", "::a", "10.0.0.2", "::b"}},
  };
  for (const row &r : rows) {
    opt.preferfamily = r.prefer;
    // Built anew for each row, since the sort works in place and one row's order would feed the
    // next.
    address_list_ref al = make_list({"10.0.0.1", "::a", "10.0.0.2", "::b"});
    address_list_sort_by_family(*al);
    EXPECT_EQ(texts_of(*al), r.expected) << r.prefer;
  }
  opt = saved;
}

TEST(AddressList, FaultyMarkAdvancesAndWraps) {
  address_list_ref al = make_list({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  int first, end;
  address_list_get_bounds(*al, &first, &end);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(end, 3);
  // Marks go to the current first address: marking 0 moves first to 1, then marking 1 moves it to
  // 2.
  address_list_set_faulty(*al, 0);
  address_list_set_faulty(*al, 1);
  address_list_get_bounds(*al, &first, &end);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(print_address(address_list_address_at(*al, 2)), "10.0.0.3");
  // Indexes 1 and 0 now lie before first, and both calls must abort. Each EXPECT_DEATH runs its
  // call in a child process, so the list here is unchanged.
  EXPECT_DEATH(address_list_address_at(*al, 1), "");
  EXPECT_DEATH(address_list_set_faulty(*al, 0), "");
  // first would become 3, which is the end, so it wraps to 0.
  address_list_set_faulty(*al, 2);
  address_list_get_bounds(*al, &first, &end);
  EXPECT_EQ(first, 0);  // all failed: start over

  EXPECT_FALSE(address_list_connected_p(*al));
  address_list_set_connected(*al);
  EXPECT_TRUE(address_list_connected_p(*al));
}

TEST(AddressList, ContainsComparesFamilyBytesAndScope) {
  auto list = std::make_shared<address_list>();
  list->addresses = {parse_ip("10.0.0.1"), parse_ip("fe80::1", 2)};
  list->count = 2;
  address_list_ref al(std::move(list));
  EXPECT_TRUE(address_list_contains(*al, parse_ip("10.0.0.1")));
  EXPECT_FALSE(address_list_contains(*al, parse_ip("10.0.0.2")));
  // The IPv4-mapped form ends in the same four bytes but is an IPv6 address, so it does not match.
  EXPECT_FALSE(address_list_contains(*al, parse_ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(address_list_contains(*al, parse_ip("fe80::1", 2)));
  EXPECT_FALSE(address_list_contains(*al, parse_ip("fe80::1", 3)));
}

TEST(AddressList, CopiesShareOneList) {
  address_list_ref a = make_list({"10.0.0.1"});
  address_list_ref b = a;
  EXPECT_EQ(a.use_count(), 2);
  // Release empties the caller's reference; the list stays alive through a.
  address_list_release(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(a.use_count(), 1);
  address_list_ref c = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(c.use_count(), 1);
}

TEST(Sufmatch, PlainSuffixIgnoringCase) {
  struct row {
    std::vector<std::string> list;
    const char *host;
    bool match;
  };
  // The comparison knows no label boundary: b.c matches ab.c. An empty entry matches nothing, and
  // neither does one longer than the host.
  const row rows[] = {
      {{"b.c"}, "ab.c", true},       {{"b.c"}, "B.C", true},
      {{"b.c"}, "b.cd", false},      {{""}, "anything", false},
      {{}, "b.c", false},            {{"x.org", "example.COM"}, "www.Example.com", true},
      {{"longer.example.com"}, "example.com", false},
  };
  for (const row &r : rows) EXPECT_EQ(sufmatch(r.list, r.host), r.match) << r.host;
}

TEST(AcceptDomain, DomainsAndExclusions) {
  options saved = opt;
  url u;
  u.host = "www.example.com";
  EXPECT_TRUE(accept_domain(u));
  opt.domains = {"other.org", "example.com"};
  EXPECT_TRUE(accept_domain(u));
  opt.excludedomains = {"www.example.com"};
  // The host is still in an accepted domain, but the exclusion wins.
  EXPECT_FALSE(accept_domain(u));
  opt.excludedomains.clear();
  opt.domains = {"other.org"};
  EXPECT_FALSE(accept_domain(u));
  opt = saved;
}


TEST_F(HostTest, ExpiredLookupFailsWithTheTimeOutText) {
  opt.iri = false;
  opt.dnscache = false;
  // Far too short for the resolver's own thread to answer first, except
  // perhaps on a heavily loaded machine: some tries must time out.
  opt.dnstimeout = 1e-9;
  int timeouts = 0;
  for (int i = 0; i < 20; ++i) {
    address_list_ref al = lookup_host("localhost", 0);
    // Read on every pass, so each comparison sees the log of one lookup only.
    std::string log = new_log();
    if (al) {
      EXPECT_EQ(log, "Resolving localhost... 127.0.0.1\n");
    } else {
      EXPECT_EQ(log, "Resolving localhost... failed: Connection timed out.\n");
      ++timeouts;
    }
  }
  EXPECT_GT(timeouts, 0);
  // Abandoned lookups are collected once they finish.
  opt.dnstimeout = 10;
  // After the time-outs a longer limit must work again: lookups left behind must not disturb a new
  // one.
  EXPECT_TRUE(lookup_host("localhost", 0)) << new_log();
}

}  // namespace
