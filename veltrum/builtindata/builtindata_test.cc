/*
 * Checks the built-in tag table from its stored bytes up to its decoded records. The counts pin
 * the table's present content, so a change to the data has to change these numbers too. Further
 * tests fix the wire form of a record and feed damaged bytes to DecodeTable, the same path
 * TagMetadata takes, to show that each failure comes back as an error.
 */
#include "veltrum/builtindata/builtindata.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/gzip.h"
#include "platform/prototext/codec.h"

namespace zb::builtindata {
namespace {

using Record = stats_veltrum::TagMetadata;
using stats_veltrum::TagPropagation;

bool Has(const Record& m, TagPropagation::AllowVia v) {
  for (int x : m.allow_propagation_via()) {
    if (x == v) return true;
  }
  return false;
}

bool ValidKey(const std::string& k) {
  // Read as unsigned char because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (unsigned char c : k) {
    if (!(isalnum(c) || c == '+' || c == '*' || c == '_')) return false;
  }
  // An empty key passes the loop without a test, so it is refused here.
  return !k.empty();
}

TEST(BuiltinData, StoredTableIsOneGzipMemberThatInflatesToTheTable) {
  const std::string_view gz = internal::StoredTable();
  const std::string header = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03";
  ASSERT_GE(gz.size(), header.size());
  EXPECT_EQ(gz.substr(0, header.size()), header);

  auto raw = platform::GzipDecompress(gz, internal::kMaxInflatedSize);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw->size(), 23791u);
}

TEST(BuiltinData, TableHoldsEveryCount) {
  auto table = builtindata::TagMetadata();
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->tag_metadata_size(), 883);

  std::set<std::string> keys;
  int pii_written = 0, pii = 0, prop_written = 0, prop_true = 0, critical = 0;
  int layer_written = 0, layer = 0, excluded = 0, via = 0, rpc = 0, queue = 0, storage = 0;
  int owner_or_description = 0, layer_and_rpc = 0;
  bool sorted = true;
  std::string last;
  for (const Record& m : table->tag_metadata()) {
    ASSERT_TRUE(m.has_key());
    const std::string& k = m.key();
    EXPECT_GE(k.size(), 2u) << k;
    EXPECT_LE(k.size(), 49u) << k;
    EXPECT_TRUE(ValidKey(k)) << k;
    EXPECT_TRUE(keys.insert(k).second) << "twice: " << k;
    if (!last.empty() && k < last) sorted = false;
    last = k;
    // Each bool adds 0 or 1. Counting has_ apart from the value tells a field written as false
    // from one left out: 883 records write contains_pii, but 5 set it.
    pii_written += m.has_contains_pii();
    pii += m.contains_pii();
    prop_written += m.has_allow_propagation();
    prop_true += m.allow_propagation();
    critical += m.critical();
    layer_written += m.has_is_layer_local();
    layer += m.is_layer_local();
    excluded += m.exclude_from_stats();
    via += m.allow_propagation_via_size() > 0;
    rpc += Has(m, TagPropagation::RPC);
    queue += Has(m, TagPropagation::QUEUE);
    storage += Has(m, TagPropagation::STORAGE);
    owner_or_description += m.has_owner() || m.has_description();
    layer_and_rpc += m.is_layer_local() && Has(m, TagPropagation::RPC);
    if (k == "cidc" || k == "cid") {
      EXPECT_TRUE(m.critical()) << k;
      // Checked with ASSERT because the next line reads element 0.
      ASSERT_EQ(m.allow_propagation_via_size(), 1) << k;
      EXPECT_EQ(m.allow_propagation_via(0), TagPropagation::RPC) << k;
    }
  }
  // The records are not in key order, so a lookup by binary search over the table would miss keys.
  EXPECT_FALSE(sorted);
  EXPECT_EQ(keys.count("cidc"), 1u);
  EXPECT_EQ(keys.count("cid"), 1u);
  EXPECT_EQ(pii_written, 883);
  EXPECT_EQ(pii, 5);
  EXPECT_EQ(prop_written, 11);
  EXPECT_EQ(prop_true, 0);
  EXPECT_EQ(critical, 6);
  EXPECT_EQ(layer_written, 76);
  EXPECT_EQ(layer, 69);
  EXPECT_EQ(excluded, 39);
  // Counts records that name at least one route. The three counts below overlap, since a record
  // may name several: 793 + 776 + 5 is far more than 797.
  EXPECT_EQ(via, 797);
  EXPECT_EQ(rpc, 793);
  EXPECT_EQ(queue, 776);
  EXPECT_EQ(storage, 5);
  EXPECT_EQ(owner_or_description, 0);
  EXPECT_EQ(layer_and_rpc, 0);
}

TEST(BuiltinData, RecordsAreWrittenInFieldOrderAndPacked) {
  Record m;
  m.set_key("cidc");
  m.set_contains_pii(false);
  m.set_critical(true);
  m.add_allow_propagation_via(TagPropagation::RPC);
  auto wire = prototext::Marshal(m);
  ASSERT_TRUE(wire.ok());
  // The length 13 is explicit because the literal contains a zero byte. "cidc" stands in its own
  // literal so that its leading c is not read as another hex digit of \x04. The false value is
  // still written, as it was set explicitly.
  EXPECT_EQ(*wire, std::string("\x0a\x04"
                               "cidc"
                               "\x18\x00\x30\x01\x42\x01\x03",
                               13));

  // The stored table's own "cidc" record reads back the same way.
  auto table = builtindata::TagMetadata();
  ASSERT_TRUE(table.ok());
  for (const Record& r : table->tag_metadata()) {
    if (r.key() != "cidc") continue;
    auto again = prototext::Marshal(r);
    ASSERT_TRUE(again.ok());
    // Looks for the packed route field alone: its tag, a length of 1 and the value 3.
    EXPECT_NE(again->find("\x42\x01\x03"), std::string::npos);
  }

  Record empty;
  EXPECT_FALSE(empty.has_exclude_from_stats());
  EXPECT_FALSE(empty.exclude_from_stats());
}

TEST(BuiltinData, DamagedTableFails) {
  const std::string good(internal::StoredTable());
  ASSERT_TRUE(internal::DecodeTable(good).ok());

  // One byte of the deflate data flipped, at several places, and the stream
  // cut by one byte: the inflater or the checksum refuses each.
  for (size_t at : {size_t{10}, size_t{40}, good.size() / 2, good.size() - 9}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0xff);
    EXPECT_FALSE(internal::DecodeTable(bad).ok()) << "flipped byte " << at;
  }
  EXPECT_FALSE(internal::DecodeTable(good.substr(0, good.size() - 1)).ok());
  EXPECT_FALSE(internal::DecodeTable("").ok());

  // Well-formed gzip around bytes that are no table.
  auto junk = platform::GzipCompress("\x0a\x05\x0a");
  ASSERT_TRUE(junk.ok());
  EXPECT_FALSE(internal::DecodeTable(*junk).ok());
}

}  // namespace
}  // namespace zb::builtindata
