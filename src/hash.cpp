// Keyed string hashing (SipHash-2-4 with a per-run random key) and the
// pointer hash behind the hash tables.
#include "hash.h"

#include <array>
#include <ctime>

#include <sys/random.h>
#include <unistd.h>

#include "utils.h"

namespace {

// Turns text into 64-bit hashes by running its bytes, eight at a time, through a mixing state
// seeded from one process-wide key. The exact and case-folding hashes share that code and key,
// differing only in how each byte is read. Pointers take a separate, unkeyed path.
std::array<uint64_t, 2> make_key() {
  std::array<uint64_t, 2> key{};
  if (getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    // No kernel randomness: still differ from run to run.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Both words are overwritten, so a partial getrandom result is discarded.
    key[0] = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20);
    key[1] = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&key);
  }
  return key;
}

// The key is made on first use and then stays fixed; a change would strand entries already placed
// in tables.
const std::array<uint64_t, 2> &hash_key() {
  static const std::array<uint64_t, 2> key = make_key();
  return key;
}

// `bits` must be 1 to 63, since 0 would shift by 64, which is undefined.
constexpr uint64_t rotl(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

template <bool fold>
uint64_t siphash(std::string_view text) {
  const auto &key = hash_key();
  sip_state s{0x736f6d6570736575ULL ^ key[0], 0x646f72616e646f6dULL ^ key[1], 0x6c7967656e657261ULL ^ key[0],
              0x7465646279746573ULL ^ key[1]};
  auto byte = [&](size_t i) -> uint64_t {
    char c = fold ? c_tolower(text[i]) : text[i];
    // Without the unsigned step, a negative char would sign-extend and set all higher bits of the
    // word.
    return static_cast<unsigned char>(c);
  };
  size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
    s.absorb(m);
  }
  // At most 7 bytes remain, leaving the top byte for the length modulo 256: for n = 10, bytes 8
  // and 9 fill the low 16 bits.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (int j = 0; i + j < n; ++j) last |= byte(i + j) << (8 * j);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t string_hash(std::string_view text) { return siphash<false>(text); }
uint64_t string_hash_nocase(std::string_view text) { return siphash<true>(text); }

// Each step is reversible, so distinct addresses get distinct results; null gives 0.
uint64_t pointer_hash(const void *pointer) {
  // The finaliser of MurmurHash3: every input bit affects every output bit.
  auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

bool nocase_string_equal::operator()(std::string_view a, std::string_view b) const { return c_strcaseeq(a, b); }
