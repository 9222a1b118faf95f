// Name resolution with a time-out, the host cache and address lists.

#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "ptimer.h"
#include "utils.h"

namespace {

/// Set while static objects are destroyed, when the log may be gone.
bool releasing_at_exit = false;

/// Pointer value for the debug lines, padded to the width of a pointer.
constexpr int pointer_hex_width = static_cast<int>(2 * sizeof(void *));
unsigned long pointer_value(const void *p) { return reinterpret_cast<unsigned long>(p); }

/// A lookup run by glibc's asynchronous resolver.  The request and the
/// strings it points to must outlive the resolver's work on it.
struct pending_lookup {
  // The request stores raw pointers to this string and to `hints`, so neither may be changed or
  // moved once the lookup has been queued.
  std::string name;
  addrinfo hints{};
  gaicb request{};
};

/// Process-wide resolver state: the host cache, keyed by the lower-cased
/// name, and lookups abandoned at their time-out that the resolver has not
/// finished yet.
struct resolver_state {
  // Each entry is one holder of its list, so erasing an entry frees the list only when no caller
  // still holds it.
  std::unordered_map<std::string, address_list_ref> cache;
  // Held by pointer so that growth of the vector never moves a request the resolver may still be
  // writing to.
  std::vector<std::unique_ptr<pending_lookup>> abandoned;

  ~resolver_state() {
    // Must come before the clear, because dropping each cached reference runs
    // `address_list_ref::reset`, which logs unless this is set.
    releasing_at_exit = true;
    cache.clear();
    // The resolver may still write into unfinished requests: leave them.
    for (auto &p : abandoned)
      if (gai_error(&p->request) == EAI_INPROGRESS) static_cast<void>(p.release());
  }
};
resolver_state state;

/// Frees the abandoned lookups that have completed since.
void reap_abandoned() {
  // An entry still in progress has to stay. For a finished one the result list is freed here,
  // since nobody else will collect it.
  std::erase_if(state.abandoned, [](const std::unique_ptr<pending_lookup> &p) {
    if (gai_error(&p->request) == EAI_INPROGRESS) return false;
    if (p->request.ar_result) freeaddrinfo(p->request.ar_result);
    return true;
  });
}

/// getaddrinfo limited to `timeout` seconds.  On expiry the request is
/// abandoned and the result is EAI_SYSTEM with errno ETIMEDOUT.
int getaddrinfo_with_timeout(const std::string &host, const addrinfo &hints, double timeout,
                             addrinfo **res) {
  // Doing this at each timed lookup keeps abandoned requests from piling up over a long run.
  reap_abandoned();
  auto p = std::make_unique<pending_lookup>();
  p->name = host;
  p->hints = hints;
  p->request.ar_name = p->name.c_str();
  p->request.ar_request = &p->hints;
  const deadline until = deadline::after(timeout);
  gaicb *list[1] = {&p->request};
  // Only queues the request. If queuing fails, nothing is pending and `p` can be freed on return.
  if (int r = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); r != 0) return r;
  // gai_suspend also wakes up when some other request (an abandoned one)
  // completes, so the wait goes on until this one is done or time is up.
  while (gai_error(&p->request) == EAI_INPROGRESS) {
    // Computed anew on each pass, so early wake-ups don't stretch the total wait beyond the
    // deadline.
    const int left_ms = until.poll_ms();
    if (left_ms <= 0) break;
    // Splits milliseconds into seconds and nanoseconds: 2500 gives 2 s and 500000000 ns.
    const timespec ts{left_ms / 1000, (left_ms % 1000) * 1000000L};
    int r = gai_suspend(list, 1, &ts);
    // These codes mean a completed request, a signal or an expired wait, and the loop condition
    // and deadline decide what follows. Any other code ends the wait early.
    if (r != 0 && r != EAI_ALLDONE && r != EAI_INTR && r != EAI_AGAIN) break;
  }
  // Asked again after the loop, so an answer that arrives just as time runs out is still used.
  int err = gai_error(&p->request);
  if (err != EAI_INPROGRESS) {
    *res = p->request.ar_result;
    return err;
  }
  // Three outcomes: a cancelled request is freed with `p`; one the resolver is working on must be
  // kept alive; one that finished since the check above has a result to free, as the caller is
  // told of a time-out.
  int c = gai_cancel(&p->request);
  if (c == EAI_NOTCANCELED) {
    state.abandoned.push_back(std::move(p));
  } else if (c == EAI_ALLDONE && p->request.ar_result) {
    freeaddrinfo(p->request.ar_result);
  }
  // Set last, because the calls above may change errno and `lookup_host` reads it to word the
  // message.
  errno = ETIMEDOUT;
  return EAI_SYSTEM;
}

using addrinfo_ptr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

void print_resolving(const std::string &host) {
  std::string shown = escnonprint(host.c_str());
  if (opt.iri) {
    if (std::optional<std::string> decoded = idn_decode(host)) shown = *decoded + " (" + shown + ")";
  }
  logprintf(LOG_IF_VERBOSE, _("Resolving %s... "), shown.c_str());
}

void print_addresses(const address_list &al) {
  // With five addresses and `showalldnsentries` off, three are printed, followed by ", ..."; with
  // exactly three there is no ellipsis.
  int shown = opt.showalldnsentries ? al.count : std::min(al.count, 3);
  for (int i = 0; i < shown; ++i) {
    if (i > 0) logputs(LOG_IF_VERBOSE, ", ");
    logputs(LOG_IF_VERBOSE, print_address(al.addresses[static_cast<size_t>(i)]).c_str());
  }
  if (shown < al.count) logputs(LOG_IF_VERBOSE, ", ...");
  logputs(LOG_IF_VERBOSE, "\n");
}

void cache_store(const std::string &host, const address_list_ref &al) {
  // The key is lower-cased just as in `lookup_host`, or the entry would not be found again.
  // Storing the reference adds a holder for the cache.
  state.cache.insert_or_assign(xstrdup_lower(host), al);
  if (log_levels().debug) {
    debug_logprintf("Caching %s =>", host.c_str());
    for (const ip_address &ip : al->addresses) debug_logprintf(" %s", print_address(ip).c_str());
    debug_logprintf("\n");
  }
}

}  // namespace

void address_list_ref::reset() {
  if (!list_) return;
  // Taking the pointer out first leaves this reference empty, while `held` keeps the list alive
  // until both debug lines are written; the list is freed, if at all, on return.
  const std::shared_ptr<address_list> held = std::move(list_);
  // `held` itself is counted, hence the subtraction: a list shared by the cache and one caller
  // shows 1 when the caller lets go.
  const long left = held.use_count() - 1;
  if (!releasing_at_exit)
    debug_logprintf("Releasing 0x%0*lx (new refcount %ld).\n", pointer_hex_width, pointer_value(held.get()), left);
  if (left <= 0 && !releasing_at_exit)
    debug_logprintf("Deleting unused 0x%0*lx.\n", pointer_hex_width, pointer_value(held.get()));
}

ip_address ip_address_from_sockaddr(const sockaddr *sa) {
  ip_address ip;
  ip.family = sa->sa_family;
  if (sa->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
    // Fills the first 4 of 16 bytes; the rest keep their zero initial value.
    std::memcpy(ip.address.data(), &sin->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    std::memcpy(ip.address.data(), &sin6->sin6_addr, 16);
    ip.scope_id = sin6->sin6_scope_id;
  } else {
    std::abort();
  }
  return ip;
}

socklen_t sockaddr_from_ip_address(const ip_address &ip, int port, sockaddr_storage *ss) {
  // Clears the fields not set below, such as the IPv6 flow information.
  std::memset(ss, 0, sizeof *ss);
  if (ip.family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    // The cast keeps only 16 bits, so `port` must lie in 0 to 65535.
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip.address.data(), 4);
    return sizeof *sin;
  }
  if (ip.family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip.address.data(), 16);
    sin6->sin6_scope_id = ip.scope_id;
    return sizeof *sin6;
  }
  std::abort();
}

address_list_ref lookup_host(const std::string &host, int flags) {
  double timeout = opt.dnstimeout;
  bool numeric = is_valid_ipv4_address(host) || is_valid_ipv6_address(host);
  bool use_cache = opt.dnscache && !numeric && !(flags & LOOKUP_BIND);
  bool silent = flags & LOOKUP_SILENT;

  if (use_cache) {
    auto it = state.cache.find(xstrdup_lower(host));
    if (it != state.cache.end()) {
      // The entry goes before the new lookup, so if that fails the old addresses are not served
      // again.
      if (flags & LOOKUP_REFRESH) {
        state.cache.erase(it);
      } else {
        debug_logprintf("Found %s in host_name_addresses_map (%p)\n", host.c_str(),
                        static_cast<void *>(it->second.get()));
        // The caller shares this list, so `faulty` and `connected` marks made by one user are seen
        // by later ones.
        return it->second;
      }
    }
  }

  if (!silent && !numeric) print_resolving(host);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = opt.inet4only ? AF_INET : opt.inet6only ? AF_INET6 : AF_UNSPEC;
  if (flags & LOOKUP_BIND) hints.ai_flags |= AI_PASSIVE;
  if (numeric) {
    hints.ai_flags |= AI_NUMERICHOST;
    // Zero selects plain getaddrinfo below; parsing a numeric address needs no network wait.
    timeout = 0;
  }
  addrinfo *raw = nullptr;
  // A look-up may wait on the network.
  log_flush_pending();
  int err = timeout > 0 ? getaddrinfo_with_timeout(host, hints, timeout, &raw)
                        : getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Saved at once, before later calls can overwrite it.
  int sys_err = errno;
  addrinfo_ptr res(raw, &freeaddrinfo);
  if (err != 0) {
    if (!silent)
      logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"), err == EAI_SYSTEM ? strerror(sys_err) : gai_strerror(err));
    // Failures are not cached, so the next call for this host resolves again.
    return {};
  }

  auto list = std::make_shared<address_list>();
  for (const addrinfo *ai = res.get(); ai; ai = ai->ai_next) {
    if (ai->ai_addr && (ai->ai_family == AF_INET || ai->ai_family == AF_INET6))
      list->addresses.push_back(ip_address_from_sockaddr(ai->ai_addr));
  }
  if (list->addresses.empty()) {
    logputs(LOG_IF_VERBOSE, _("failed: No IPv4/IPv6 addresses for host.\n"));
    return {};
  }
  list->count = static_cast<int>(list->addresses.size());
  address_list_ref al(std::move(list));
  // Done before the list is shared, because `faulty` is an index into the final order.
  address_list_sort_by_family(*al);

  if (!silent && !numeric) print_addresses(*al);
  if (use_cache) cache_store(host, al);
  return al;
}

void address_list_sort_by_family(address_list &al) {
  if (opt.preferfamily != PREFER_IPV4 && opt.preferfamily != PREFER_IPV6) return;
  int preferred = opt.preferfamily == PREFER_IPV4 ? AF_INET : AF_INET6;
  // With IPv4 preferred, v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b: the resolver's order
  // survives within each family.
  std::stable_partition(al.addresses.begin(), al.addresses.end(),
                        [preferred](const ip_address &ip) { return ip.family == preferred; });
}

void address_list_get_bounds(const address_list &al, int *first, int *end) {
  *first = al.faulty;
  *end = al.count;
}

const ip_address &address_list_address_at(const address_list &al, int index) {
  if (index < al.faulty || index >= al.count) std::abort();
  return al.addresses[static_cast<size_t>(index)];
}

void address_list_set_faulty(address_list &al, int index) {
  if (index != al.faulty) std::abort();
  // With three addresses, successive failures move the mark 0, 1, 2 and back to 0, so the range of
  // valid indices never becomes empty.
  if (++al.faulty >= al.count) al.faulty = 0;
}

void address_list_set_connected(address_list &al) { al.connected = true; }

bool address_list_connected_p(const address_list &al) { return al.connected; }

bool address_list_contains(const address_list &al, const ip_address &ip) {
  // IPv4 compares only the 4 bytes in use.
  size_t len = ip.family == AF_INET ? 4 : 16;
  return std::any_of(al.addresses.begin(), al.addresses.end(), [&](const ip_address &a) {
    return a.family == ip.family && std::memcmp(a.address.data(), ip.address.data(), len) == 0 &&
           (ip.family != AF_INET6 || a.scope_id == ip.scope_id);
  });
}

void address_list_release(address_list_ref &ref) { ref.reset(); }

std::string print_address(const ip_address &ip) {
  // Longer than the longest IPv6 text, which takes 46 bytes with its terminator.
  char buf[64];
  if (!inet_ntop(ip.family, ip.address.data(), buf, sizeof buf))
    return std::string("<error: ") + strerror(errno) + ">";
  return buf;
}

bool sufmatch(const std::vector<std::string> &suffixes, std::string_view host) {
  return std::any_of(suffixes.begin(), suffixes.end(), [host](const std::string &suffix) {
    return !suffix.empty() && match_tail(host, suffix, true);
  });
}

bool accept_domain(const url &u) {
  if (u.host.empty()) std::abort();
  // An empty list means no restriction, which needs its own test because `sufmatch` returns false
  // for one.
  if (!opt.domains.empty() && !sufmatch(opt.domains, u.host)) return false;
  // Exclusion wins: with example.com accepted and ads.example.com excluded, the host
  // ads.example.com is refused.
  if (!opt.excludedomains.empty() && sufmatch(opt.excludedomains, u.host)) return false;
  return true;
}

void host_cleanup() {
  state.cache.clear();
  // Lookups still in progress remain in the list and are left to the destructor of `state`.
  reap_abandoned();
}
