// Host names to ordered address lists: the system resolver with a time-out,
// the run's cache of successful lookups, the address-family preference and
// the "Resolving" messages; also the domain-suffix tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "url.h"

/// One IPv4 or IPv6 address.
struct ip_address {
  int family = AF_INET;                 ///< AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  ///< network order; 4 bytes used for IPv4
  uint32_t scope_id = 0;                ///< IPv6 scope identifier
};

/// The address of an AF_INET or AF_INET6 socket address (any other family aborts).
ip_address ip_address_from_sockaddr(const sockaddr *sa);
/// Fills `ss` with `ip` and `port` (host order); returns the size to pass to the system.
socklen_t sockaddr_from_ip_address(const ip_address &ip, int port, sockaddr_storage *ss);

/// The addresses of one successful lookup, shared by the host cache and
/// the connections that use it.
struct address_list {
  int count = 0;                       ///< number of addresses, at least 1
  std::vector<ip_address> addresses;   ///< in preference order
  int faulty = 0;                      ///< leading addresses that failed; attempts start here
  bool connected = false;              ///< a connection through this list has succeeded
};

/// One holder of a shared address list.  Copying adds a holder; destroying
/// or resetting drops it (`address_list_release`) with a debug line, and the
/// last holder frees the list.
class address_list_ref {
 public:
  address_list_ref() = default;
  explicit address_list_ref(std::shared_ptr<address_list> list) : list_(std::move(list)) {}
  address_list_ref(const address_list_ref &other) = default;
  address_list_ref(address_list_ref &&other) noexcept = default;
  address_list_ref &operator=(address_list_ref other) noexcept {
    list_.swap(other.list_);
    return *this;
  }
  ~address_list_ref() { reset(); }

  void reset();
  address_list *get() const { return list_.get(); }
  address_list &operator*() const { return *list_; }
  address_list *operator->() const { return list_.get(); }
  explicit operator bool() const { return list_ != nullptr; }
  /// Holders of the list, this one included; 0 when empty.
  long use_count() const { return list_.use_count(); }

 private:
  std::shared_ptr<address_list> list_;
};

/// Lookup flags (a bit set).
enum {
  LOOKUP_SILENT = 1,   ///< no messages
  LOOKUP_BIND = 2,     ///< a local address to bind: passive, never cached
  LOOKUP_REFRESH = 4,  ///< drop the cached entry and resolve anew
};

/// The `preferfamily` values.
enum { PREFER_IPV4 = 0, PREFER_IPV6 = 1, PREFER_NONE = 2 };

/// The addresses of `host`, holding one reference for the caller, or an
/// empty reference when the host does not resolve.
address_list_ref lookup_host(const std::string &host, int flags);

/// Stable reorder putting the family of the `preferfamily` setting first
/// (a step of lookup_host).
void address_list_sort_by_family(address_list &al);

/// Valid indices are [first, end): first = faulty, end = count.
void address_list_get_bounds(const address_list &al, int *first, int *end);
const ip_address &address_list_address_at(const address_list &al, int index);
/// Marks the address at `index` (which must equal `faulty`) as failed; after
/// the last one the mark wraps to 0.
void address_list_set_faulty(address_list &al, int index);
void address_list_set_connected(address_list &al);
bool address_list_connected_p(const address_list &al);
/// True when an address of the same family and bytes (and IPv6 scope) is in the list.
bool address_list_contains(const address_list &al, const ip_address &ip);
/// Drops the reference `ref` holds (same as ref.reset()).
void address_list_release(address_list_ref &ref);

/// Numeric text form of an address, or "<error: %s>".
std::string print_address(const ip_address &ip);

/// True when some non-empty entry of `suffixes` ends `host` (ASCII case ignored).
bool sufmatch(const std::vector<std::string> &suffixes, std::string_view host);
/// The crawler's test of `domains` and `excludedomains` against the URL's host.
bool accept_domain(const url &u);

/// Empties the host cache (end of run).
void host_cleanup();
