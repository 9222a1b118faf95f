/*
 * Exercises the tables and sets of hash.h through their own operations, with fresh containers in
 * each test, so no state passes between tests. The checks centre on three properties: keys that
 * differ only in ASCII case share an entry in the nocase types, iteration follows insertion order,
 * and a walk stays valid while its callback adds, removes or clears entries. Tests put and remove
 * keys, then compare lookups, counts and the full key order, which keys_of reads off a table and
 * to_array off a set.
 */
#include <cctype>
#include "hash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

template <typename Table>
std::vector<std::string> keys_of(const Table &table) {
  std::vector<std::string> keys;
  for (const auto &e : table) keys.push_back(e.key);
  return keys;
}

TEST(HashTable, PutGetRemove) {
  string_hash_table<int> t;
  EXPECT_EQ(t.get("a"), nullptr);
  t.put("a", 1);
  t.put("b", 2);
  ASSERT_NE(t.get("a"), nullptr);
  EXPECT_EQ(*t.get("a"), 1);
  EXPECT_TRUE(t.contains("b"));
  EXPECT_FALSE(t.contains("A"));  // exact keys are case-sensitive
  EXPECT_EQ(t.count(), 2u);
  t.put("a", 10);
  EXPECT_EQ(*t.get("a"), 10);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_TRUE(t.remove("a"));
  EXPECT_FALSE(t.remove("a"));
  EXPECT_EQ(t.get("a"), nullptr);
  EXPECT_EQ(t.count(), 1u);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
}

TEST(HashTable, CaseInsensitiveKeepsTheFirstKey) {
  nocase_string_hash_table<std::string> t;
  t.put("Host", "one");
  t.put("HOST", "two");
  EXPECT_EQ(t.count(), 1u);
  // get would show just the value; the pair also shows that the first spelling of the key survived
  // the second put.
  auto *e = t.get_pair("host");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, "Host");
  EXPECT_EQ(e->value, "two");
  EXPECT_TRUE(t.remove("hOsT"));
  EXPECT_TRUE(t.empty());
}

TEST(HashTable, IteratesInInsertionOrder) {
  string_hash_table<int> t;
  for (const char *k : {"zeta", "alpha", "mid", "beta", "omega"}) t.put(k, 0);
  t.remove("mid");
  t.put("alpha", 5);  // replacing keeps the position
  t.put("mid", 1);    // re-inserting goes to the end
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"zeta", "alpha", "beta", "omega", "mid"}));
}

TEST(HashTable, ManyKeysStayReachableAfterRemovals) {
  string_hash_table<int> t(4);
  // Must stay even: with n = 5 the removal of 1 and 3 would leave three keys, while n / 2 is 2.
  const int n = 5000;
  for (int i = 0; i < n; ++i) t.put("k" + std::to_string(i), i);
  for (int i = 1; i < n; i += 2) ASSERT_TRUE(t.remove("k" + std::to_string(i)));
  EXPECT_EQ(t.count(), static_cast<size_t>(n / 2));
  for (int i = 0; i < n; ++i) {
    const int *v = t.get("k" + std::to_string(i));
    if (i % 2) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i);
    }
  }
}

TEST(HashTable, RemovalDuringWalkVisitsEveryOtherEntryOnce) {
  // Removing the current entry, a later one and an earlier one in the
  // middle of a walk.
  string_hash_table<int> t;
  for (int i = 0; i < 10; ++i) t.put(std::to_string(i), i);
  std::map<std::string, int> visits;
  t.for_each([&](const std::string &key, int &) {
    ++visits[key];
    if (key == "2") t.remove("2");
    if (key == "4") t.remove("7");
    if (key == "6") t.remove("1");
    return false;
  });
  // Key 7 goes while the walk is at 4, so it is never reached and operator[] supplies 0. Key 1 was
  // visited before 6 removed it and still counts once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(visits[std::to_string(i)], i == 7 ? 0 : 1) << i;
  EXPECT_EQ(t.count(), 7u);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"0", "3", "4", "5", "6", "8", "9"}));
}

TEST(HashTable, WalkStopsAndSeesAdditions) {
  string_hash_table<int> t;
  t.put("a", 1);
  t.put("b", 2);
  std::vector<std::string> seen;
  t.for_each([&](const std::string &key, int &value) {
    seen.push_back(key);
    // The callback gets the stored value by reference: a goes from 1 to 10, and c, added during
    // the walk, from 3 to 30.
    value *= 10;
    if (key == "a") t.put("c", 3);
    return key == "c";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*t.get("a"), 10);
  EXPECT_EQ(*t.get("c"), 30);

  seen.clear();
  // Returning true ends the walk. The first walk stopped at its last key, so this one stops at b
  // with c still ahead.
  t.for_each([&](const std::string &key, int &) {
    seen.push_back(key);
    return key == "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(HashTable, ClearDuringWalk) {
  string_hash_table<int> t;
  for (const char *k : {"a", "b", "c"}) t.put(k, 0);
  int calls = 0;
  t.for_each([&](const std::string &, int &) {
    ++calls;
    // b and c are gone before the walk gets to them, so there is just one call; the table must
    // still take new keys afterwards.
    t.clear();
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.empty());
  t.put("d", 1);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"d"}));
}

TEST(HashTable, PointerKeysCompareByAddress) {
  // Both hold 0, so a comparison of the pointed-to values would merge the two entries.
  int a = 0, b = 0;
  pointer_hash_table<const int *, std::string> t;
  t.put(&a, "a");
  t.put(&b, "b");
  EXPECT_EQ(*t.get(&a), "a");
  EXPECT_EQ(*t.get(&b), "b");
  t.remove(&a);
  EXPECT_EQ(t.get(&a), nullptr);
}

TEST(HashFunctions, CaseInsensitiveHashFoldsOnlyAscii) {
  EXPECT_EQ(string_hash_nocase("Content-TYPE"), string_hash_nocase("content-type"));
  EXPECT_EQ(string_hash("same"), string_hash("same"));
  nocase_string_hash_table<int> t;
  t.put("\xc3\x89t\xc3\xa9", 1);              // "Été": non-ASCII bytes stay as they are
  EXPECT_FALSE(t.contains("\xc3\xa9t\xc3\xa9"));  // "été"
  // Only the t differs from the stored key, and it folds. The lookup above differs in the byte
  // after c3, a9 against 89, which does not.
  EXPECT_TRUE(t.contains("\xc3\x89T\xc3\xa9"));
}

TEST(ShortNameTable, LooksUpIgnoringCaseAmongNamesOfEveryLength) {
  short_name_table<int> table;
  const char *const names[] = {"a", "img", "href", "Src", "background", "b", "http-equiv"};
  for (int k = 0; k < static_cast<int>(std::size(names)); ++k) table.put(names[k], k);
  for (int k = 0; k < static_cast<int>(std::size(names)); ++k) {
    std::string upper = names[k];
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(table.get(upper)) << upper;
    EXPECT_EQ(*table.get(upper), k);
  }
  // Near misses: the empty name, prefixes, one letter too many, a changed last letter, and a name
  // longer than any stored.
  for (const char *absent : {"", "i", "im", "imgs", "hre", "srcs", "backgroune", "http-equivs", "a-very-long-name"})
    EXPECT_FALSE(table.contains(absent)) << absent;

  table.put("IMG", 10);  // an equal name: the value is replaced
  EXPECT_EQ(table.count(), std::size(names));
  EXPECT_EQ(*table.get("img"), 10);
  EXPECT_TRUE(table.remove("HTTP-EQUIV"));
  EXPECT_FALSE(table.remove("http-equiv"));
  EXPECT_FALSE(table.contains("http-equiv"));
  // background is as long as the removed http-equiv, and b as long as a, so removing a name must
  // not lose another of its length. The values 4 and 5 are their indexes in names.
  EXPECT_EQ(*table.get("background"), 4);
  EXPECT_TRUE(table.remove("a"));
  EXPECT_EQ(*table.get("b"), 5);

  short_name_set set;
  set.add("Style");
  EXPECT_TRUE(set.contains("STYLE"));
  EXPECT_FALSE(set.contains("styles"));
}

TEST(StringSet, AddContainsAndOrder) {
  string_set s;
  s.add("b");
  s.add("a");
  s.add("b");
  s.add("c");
  EXPECT_EQ(s.count(), 3u);
  EXPECT_TRUE(s.contains("a"));
  EXPECT_FALSE(s.contains("d"));
  EXPECT_EQ(s.to_array(), (std::vector<std::string>{"b", "a", "c"}));
  std::string text = "temporary";
  s.add(text);
  text = "changed";
  EXPECT_TRUE(s.contains("temporary"));  // the set holds its own copy
  EXPECT_TRUE(s.remove("a"));
  EXPECT_EQ(s.to_array(), (std::vector<std::string>{"b", "c", "temporary"}));

  nocase_string_set hosts;
  hosts.add("Example.COM");
  EXPECT_TRUE(hosts.contains("example.com"));
  hosts.add("EXAMPLE.com");
  EXPECT_EQ(hosts.to_array(), (std::vector<std::string>{"Example.COM"}));
}

TEST(StringSet, WalkMayRemove) {
  string_set s;
  for (const char *k : {"x", "y", "z"}) s.add(k);
  std::vector<std::string> seen;
  s.for_each([&](const std::string &text) {
    // Copied before the remove below drops the entry being visited.
    seen.push_back(text);
    s.remove(text);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(s.empty());
}

}  // namespace
