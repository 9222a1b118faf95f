// Cookie jar benchmark: fills jars of 1,000 to 100,000 cookies (ten per
// domain) through Set-Cookie, then measures the Cookie header of a request,
// and saving and loading the cookie file.  A jar indexed by domain answers a
// request in the same time whatever its size.
//
//   cmake --build build --target bench_cookie_jar && build/bench_cookie_jar
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cookies.h"
#include "utils.h"

namespace {

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point start) {
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

std::string host_of(int domain) { return aprintf("www.site%d.example", domain); }

/// Ten cookies for each domain: host-only and domain-wide, on three paths.
void fill(cookie_jar &jar, int domains) {
  for (int d = 0; d < domains; ++d) {
    const std::string host = host_of(d);
    const std::string domain = aprintf("site%d.example", d);
    for (int k = 0; k < 10; ++k) {
      const char *path = k % 3 == 0 ? "/" : k % 3 == 1 ? "/dir/" : "/dir/sub/";
      const std::string line =
          k % 2 ? aprintf("c%d=value%d; Path=%s; Max-Age=86400", k, d, path)
                : aprintf("c%d=value%d; Domain=%s; Path=%s; Max-Age=86400", k, d, domain.c_str(), path);
      cookie_handle_set_cookie(jar, host, 80, "dir/sub/page", line);
    }
  }
}

void run(int domains) {
  auto jar = cookie_jar_new();
  auto start = bench_clock::now();
  fill(*jar, domains);
  const double fill_time = seconds_since(start);

  // Requests to hosts spread over the jar, half of them under /dir/sub/.
  constexpr int requests = 200000;
  std::vector<std::string> hosts;
  for (int i = 0; i < 1000; ++i) hosts.push_back(host_of((i * 7919) % domains));
  size_t sent = 0;
  start = bench_clock::now();
  for (int i = 0; i < requests; ++i) {
    auto header = cookie_header(*jar, hosts[i % hosts.size()], 80, i % 2 ? "dir/sub/page" : "index.html", false);
    sent += header ? header->size() : 0;
  }
  const double match_time = seconds_since(start);

  start = bench_clock::now();
  for (int i = 0; i < requests; ++i) sent += cookie_header(*jar, "www.elsewhere.example", 80, "", false) ? 1 : 0;
  const double miss_time = seconds_since(start);

  char name[] = "/tmp/bench-cookies-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  start = bench_clock::now();
  cookie_jar_save(*jar, name);
  const double save_time = seconds_since(start);
  auto loaded = cookie_jar_new();
  start = bench_clock::now();
  cookie_jar_load(*loaded, name);
  const double load_time = seconds_since(start);
  const int64_t file_size_bytes = file_size(name);
  unlink(name);
  if (cookie_jar_cookies(*loaded).size() != static_cast<size_t>(domains) * 10 || sent == 0) std::abort();

  std::printf("%7d cookies, %6d domains: Set-Cookie %6.2f us each; Cookie header %6.3f us per request "
              "(%.3f us for a host without cookies); save %7.2f ms, load %7.2f ms (%s bytes)\n",
              domains * 10, domains, fill_time * 1e6 / (domains * 10), match_time * 1e6 / requests,
              miss_time * 1e6 / requests, save_time * 1e3, load_time * 1e3, number_to_static_string(file_size_bytes));
}

}  // namespace

int main() {
  for (int domains : {100, 1000, 10000}) run(domains);
  return 0;
}
