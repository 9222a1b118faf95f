// Hash tables and string sets.  Entries are visited in insertion order, so
// that whatever reaches output (cookie files, reports, conversion order) is
// reproducible; strings are hashed with a per-run random key, so keys chosen
// by servers or documents cannot force collisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

/// Keyed hash of the bytes of `text` (key chosen once per run).
uint64_t string_hash(std::string_view text);
/// `string_hash` of the text with ASCII letters lower-cased.
uint64_t string_hash_nocase(std::string_view text);
/// Bit-mixing hash of a pointer value.
uint64_t pointer_hash(const void *pointer);

struct string_hasher {
  size_t operator()(std::string_view text) const { return static_cast<size_t>(string_hash(text)); }
};
struct nocase_string_hasher {
  size_t operator()(std::string_view text) const { return static_cast<size_t>(string_hash_nocase(text)); }
};
/// Equality with ASCII case ignored.
struct nocase_string_equal {
  bool operator()(std::string_view a, std::string_view b) const;
};
struct pointer_hasher {
  template <typename T>
  size_t operator()(T *pointer) const {
    return static_cast<size_t>(pointer_hash(pointer));
  }
};

/// Map from keys to values that keeps insertion order.  `put` on an existing
/// key replaces the value and keeps the first key.  `for_each` allows the
/// callback to put and remove entries (the current one included): removed
/// entries are skipped, every other entry is visited exactly once, and
/// entries added during the walk are visited too.
template <typename K, typename V, typename Hash, typename Equal>
class hash_table {
 public:
  /// How a key is passed in: a view for string keys, the key itself otherwise.
  using key_view = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

  struct entry {
    const K key;
    V value;
  };

 private:
  struct node {
    entry e;
    bool removed = false;
  };
  using node_list = std::list<node>;

  template <typename NodeIt, typename Entry>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry *;
    using reference = Entry &;

    basic_iterator(NodeIt it, NodeIt end) : it_(it), end_(end) { skip(); }
    reference operator*() const { return it_->e; }
    pointer operator->() const { return &it_->e; }
    basic_iterator &operator++() {
      ++it_;
      skip();
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const basic_iterator &other) const { return it_ == other.it_; }

   private:
    void skip() {
      while (it_ != end_ && it_->removed) ++it_;
    }
    NodeIt it_, end_;
  };

 public:
  using iterator = basic_iterator<typename node_list::iterator, entry>;
  using const_iterator = basic_iterator<typename node_list::const_iterator, const entry>;

  hash_table() = default;
  /// `expected` entries fit without rehashing.
  explicit hash_table(size_t expected) { index_.reserve(expected); }
  hash_table(const hash_table &) = delete;
  hash_table &operator=(const hash_table &) = delete;
  hash_table(hash_table &&) = default;
  hash_table &operator=(hash_table &&) = default;

  /// The value stored under `key`, or null.
  V *get(key_view key) {
    entry *e = get_pair(key);
    return e ? &e->value : nullptr;
  }
  const V *get(key_view key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->e.value;
  }
  /// The stored key and value for `key`, or null.
  entry *get_pair(key_view key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->e;
  }
  bool contains(key_view key) const { return index_.find(key) != index_.end(); }

  /// Inserts or replaces; returns the stored value.
  V &put(key_view key, V value) {
    if (entry *e = get_pair(key)) {
      e->value = std::move(value);
      return e->value;
    }
    nodes_.push_back(node{entry{K(key), std::move(value)}});
    auto it = std::prev(nodes_.end());
    index_.emplace(view_of(it->e.key), it);
    return it->e.value;
  }

  /// Removes the entry of `key`; false when there was none.
  bool remove(key_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    auto it = found->second;
    index_.erase(found);
    if (walking_)
      it->removed = true;  // unlinked when the walk ends
    else
      nodes_.erase(it);
    return true;
  }

  void clear() {
    index_.clear();
    if (walking_) {
      for (auto &n : nodes_) n.removed = true;
    } else {
      nodes_.clear();
    }
  }

  size_t count() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  /// Calls `callback(key, value)` for every entry in insertion order; stops
  /// when it returns true.
  template <typename Callback>
  void for_each(Callback &&callback) {
    ++walking_;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->removed) continue;
      if (callback(it->e.key, it->e.value)) break;
    }
    if (--walking_ == 0) nodes_.remove_if([](const node &n) { return n.removed; });
  }

  /// Iteration in insertion order; the table must not change meanwhile.
  iterator begin() { return iterator(nodes_.begin(), nodes_.end()); }
  iterator end() { return iterator(nodes_.end(), nodes_.end()); }
  const_iterator begin() const { return const_iterator(nodes_.begin(), nodes_.end()); }
  const_iterator end() const { return const_iterator(nodes_.end(), nodes_.end()); }

 private:
  static key_view view_of(const K &key) { return key_view(key); }

  node_list nodes_;
  std::unordered_map<key_view, typename node_list::iterator, Hash, Equal> index_;
  int walking_ = 0;
};

template <typename V>
using string_hash_table = hash_table<std::string, V, string_hasher, std::equal_to<>>;
/// Finds "Host" under "HOST".
template <typename V>
using nocase_string_hash_table = hash_table<std::string, V, nocase_string_hasher, nocase_string_equal>;
/// Keys are pointers compared by address.
template <typename P, typename V>
using pointer_hash_table = hash_table<P, V, pointer_hasher, std::equal_to<>>;

/// Set of owned strings in insertion order.
template <typename Hash, typename Equal>
class basic_string_set {
  using table = hash_table<std::string, bool, Hash, Equal>;

 public:
  basic_string_set() = default;
  explicit basic_string_set(size_t expected) : table_(expected) {}

  /// Stores a copy of `text` unless it is present.
  void add(std::string_view text) {
    if (!table_.contains(text)) table_.put(text, true);
  }
  bool contains(std::string_view text) const { return table_.contains(text); }
  bool remove(std::string_view text) { return table_.remove(text); }
  void clear() { table_.clear(); }
  size_t count() const { return table_.count(); }
  bool empty() const { return table_.empty(); }
  /// The strings in insertion order.
  std::vector<std::string> to_array() const {
    std::vector<std::string> out;
    out.reserve(table_.count());
    for (const auto &e : table_) out.push_back(e.key);
    return out;
  }
  /// Calls `callback(text)` for every string; stops when it returns true.
  /// The callback may add and remove strings.
  template <typename Callback>
  void for_each(Callback &&callback) {
    table_.for_each([&](const std::string &key, bool &) { return callback(key); });
  }

 private:
  table table_;
};

using string_set = basic_string_set<string_hasher, std::equal_to<>>;
using nocase_string_set = basic_string_set<nocase_string_hasher, nocase_string_equal>;

/// A handful of names, ASCII case ignored, each with a value: a lookup
/// compares the text only with the names of its length, which for a fixed
/// table of a few dozen short names costs less than hashing the text.
/// Meant for tables the program builds (tag and attribute names), not for
/// keys that outside input adds.
template <typename V>
class short_name_table {
 public:
  /// Stores `value` under `name`, replacing the value of an equal name.
  void put(std::string_view name, V value) {
    if (const size_t k = index_of(name); k != npos) {
      entries_[k].second = std::move(value);
      return;
    }
    auto at = entries_.begin();
    while (at != entries_.end() && at->first.size() <= name.size()) ++at;
    entries_.emplace(at, std::string(name), std::move(value));
    reindex();
  }
  bool remove(std::string_view name) {
    const size_t k = index_of(name);
    if (k == npos) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(k));
    reindex();
    return true;
  }
  const V *get(std::string_view name) const {
    const size_t k = index_of(name);
    return k == npos ? nullptr : &entries_[k].second;
  }
  bool contains(std::string_view name) const { return index_of(name) != npos; }
  size_t count() const { return entries_.size(); }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t index_of(std::string_view name) const {
    if (name.size() + 1 >= first_.size()) return npos;
    for (size_t k = first_[name.size()]; k < first_[name.size() + 1]; ++k)
      if (nocase_string_equal()(entries_[k].first, name)) return k;
    return npos;
  }
  /// first_[n]: the index of the first entry at least n bytes long.
  void reindex() {
    const size_t longest = entries_.empty() ? 0 : entries_.back().first.size();
    first_.assign(longest + 2, 0);
    size_t k = 0;
    for (size_t n = 0; n < first_.size(); ++n) {
      while (k < entries_.size() && entries_[k].first.size() < n) ++k;
      first_[n] = static_cast<uint32_t>(k);
    }
  }
  std::vector<std::pair<std::string, V>> entries_;  ///< shortest first
  std::vector<uint32_t> first_;
};

/// A short_name_table of names alone.
class short_name_set {
 public:
  void add(std::string_view name) { table_.put(name, true); }
  bool remove(std::string_view name) { return table_.remove(name); }
  bool contains(std::string_view name) const { return table_.contains(name); }
  size_t count() const { return table_.count(); }

 private:
  short_name_table<bool> table_;
};
