/*
 * Pins the stored JSON form of the Inventory counters and which other bodies parse_inventory
 * accepts or refuses. The first table compares exact bytes and reads them back; the second sends
 * looser or broken bodies through refusal, which folds both outcomes into one string.
 */
#include "model/inventory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marlith {
namespace {

// The marker stands for success, so a single expected column covers both outcomes and error() is
// read on failure alone.
std::string refusal(const Result<Inventory>& r) { return r ? std::string("<decoded>") : r.error().to_string(); }

// Both the worker's dirty pass and the audit sweep store these bytes, and followers
// read them back: the form must not drift.
TEST(Inventory, GoldenBytesAndRoundTrips) {
  struct Case {
    Inventory inventory;
    std::string_view bytes;
  };
  // The last row carries the largest unsigned 64-bit value, which has to survive both directions
  // unrounded.
  const Case cases[] = {
      {{}, R"({"projects":0,"releases":0,"files":0,"bytes":0})"},
      {{3, 5, 5, 17}, R"({"projects":3,"releases":5,"files":5,"bytes":17})"},
      {{1, 0, 0, 18446744073709551615ULL}, R"({"projects":1,"releases":0,"files":0,"bytes":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_inventory(c.inventory), c.bytes);
    EXPECT_EQ(parse_inventory(c.bytes), c.inventory) << c.bytes;
  }
}

TEST(Inventory, Readings) {
  struct Case {
    std::string_view body;
    std::string want;  // "<decoded>" or the refusal
  };
  // The accepted rows carry the same four distinct values, so one comparison below would expose
  // swapped fields, also in the array form, where position decides. A repeated key is refused as
  // soon as its name ends, at column 24 of that body, before the missing fields are noticed.
  const Case cases[] = {
      {" {\"bytes\":4,\"files\":3,\"releases\":2,\"projects\":1}\n", "<decoded>"},
      {"{\"projects\":1,\"releases\":2,\"files\":3,\"bytes\":4,\"later\":true}", "<decoded>"},
      {"[1,2,3,4]", "<decoded>"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{not json", "key must be a string at line 1 column 2"},
      {"{\"projects\":1,\"releases\":2,\"files\":3}", "missing field `bytes` at line 1 column 37"},
      {"{\"projects\":-1,\"releases\":2,\"files\":3,\"bytes\":4}",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"{\"projects\":1.5,\"releases\":2,\"files\":3,\"bytes\":4}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {"{\"projects\":1,\"projects\":1}", "duplicate field `projects` at line 1 column 24"},
      {"\"x\"", "invalid type: string \"x\", expected struct Inventory at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto got = parse_inventory(c.body);
    EXPECT_EQ(refusal(got), c.want) << c.body;
    if (got) {
      EXPECT_EQ(*got, (Inventory{1, 2, 3, 4})) << c.body;
    }
  }
}

}  // namespace
}  // namespace marlith
