/*
 * Feeds literal JSON texts to the reader, the record decoder and the writer, and compares the
 * results with exact strings, error positions included. In most tests `parse` builds a document,
 * and its root value then goes to the accessors, to `read`, to a `Record` or back to text through
 * `to_compact`. The syntax tables go through `parse_error`, while the record tests share `Sample`,
 * `read_mark` and `decode_sample`. The tests share no mutable state, so they can run in any order.
 * A change to a message, to the way columns are counted or to the field order of `Sample` shows up
 * as failures in several tables at once.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace marlith::platform::json {
namespace {

// Returns the error message, or the marker `<parsed>` on success, so that one string comparison
// can expect either a refusal or an acceptance. `Caps` uses both.
std::string parse_error(std::string_view text, const Limits& limits = {}) {
  auto doc = parse(text, limits);
  if (doc) return "<parsed>";
  // An ASSERT macro cannot stand here, because it returns without a value and this function
  // returns a string. EXPECT records the failure and still lets the message reach the caller.
  EXPECT_TRUE(doc.error().is(ErrorKind::InvalidInput));
  return doc.error().message();
}

// Gives `depth` opening brackets and as many closing ones, so the innermost array is empty and
// bracket number n stands at column n.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A number without fraction or exponent keeps an integer kind while it fits 64 bits: Int64 with a
// minus sign, Uint64 without, even for small values such as 0. One step past either end it turns
// into a Double: 18446744073709551615 is Uint64, 18446744073709551616 is not. `-0` is a Double
// too, since an integer would lose its sign.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Kind kind;
    // The text from `describe`, in the same form that type errors quote, as in "invalid type:
    // floating point `1.5`, expected u64".
    std::string_view shown;
  };
  // The rows sit on both sides of each switch. 1e15 is shown with all its digits and 1e16 with an
  // exponent. A value too small for a double becomes 0.0 (1e-400), whereas one too large is
  // refused, as `[1e400]` shows in `RefusalsNameWhatAndWhere`.
  const Case cases[] = {
      {"0", Kind::Uint64, "integer `0`"},
      {"9223372036854775807", Kind::Uint64, "integer `9223372036854775807`"},
      {"9223372036854775808", Kind::Uint64, "integer `9223372036854775808`"},
      {"18446744073709551615", Kind::Uint64, "integer `18446744073709551615`"},
      {"18446744073709551616", Kind::Double, "floating point `1.8446744073709552e19`"},
      {"-1", Kind::Int64, "integer `-1`"},
      {"-9223372036854775808", Kind::Int64, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Kind::Double, "floating point `-9.223372036854776e18`"},
      {"-0", Kind::Double, "floating point `-0.0`"},
      {"0.0", Kind::Double, "floating point `0.0`"},
      {"1.5", Kind::Double, "floating point `1.5`"},
      {"1e2", Kind::Double, "floating point `100.0`"},
      {"1e15", Kind::Double, "floating point `1000000000000000.0`"},
      {"1e16", Kind::Double, "floating point `1e16`"},
      {"1234.5e30", Kind::Double, "floating point `1.2345e33`"},
      {"0.0001", Kind::Double, "floating point `0.0001`"},
      {"1E-7", Kind::Double, "floating point `1e-7`"},
      {"1e-400", Kind::Double, "floating point `0.0`"},
      {"9007199254740993", Kind::Uint64, "integer `9007199254740993`"},
      // Nearest double, where a fast conversion can be one step off.
      {"2.2250738585072011e-308", Kind::Double, "floating point `2.225073858507201e-308`"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
    EXPECT_EQ(describe(doc->root()), c.shown) << c.text;
    // The source spelling survives next to the converted value: `1E-7` is described as `1e-7`, but
    // its number text still has the capital E.
    EXPECT_EQ(doc->root().number_text(), c.text);
  }
}

// The tree is a faithful record of the source: members stay in text order and a repeated key stays
// twice. Refusing or merging repeats is left to the decoders, which `JsonRecord` tests.
TEST(JsonReader, TreeKeepsOrderAndDuplicates) {
  auto doc = parse(" {\"b\" : [true, null, \"x\\u00e9\\n\"], \"a\":{}, \"b\":-2}\n");
  ASSERT_TRUE(doc) << doc.error().message();
  Value root = doc->root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string_view> keys;
  for (Member m : root.members()) keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b"}));
  // With a repeated key `find` gives the first member, here the array and not the -2 that follows
  // later.
  Value first = root.find("b").value();
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first.size(), 3u);
  EXPECT_TRUE(first.element(0).as_bool());
  EXPECT_TRUE(first.element(1).is_null());
  EXPECT_EQ(first.element(2).as_string(), "x\xc3\xa9\n");
  EXPECT_FALSE(root.find("c"));
  EXPECT_EQ(to_compact(root), "{\"b\":[true,null,\"x\xc3\xa9\\n\"],\"a\":{},\"b\":-2}");
}

TEST(JsonReader, RefusalsNameWhatAndWhere) {
  struct Case {
    // An owning string, since some rows are built at run time and one has its length given
    // explicitly.
    std::string text;
    std::string_view message;
  };
  // The depth rows count objects and arrays alike. In the last one the object is level 1, so the
  // 127th bracket opens level 128; five bytes precede the brackets, which gives column 5 + 127 =
  // 132.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,2]\n\n  ]", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"{\"a\":fals", "EOF while parsing a value at line 1 column 9"},
      {"[01]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-a", "invalid number at line 1 column 2"},
      {std::string("\"a\x01\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"[\"ok\", \"\xc3\"]", "invalid unicode code point at line 1 column 9"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// Checks both sides of each cap. Limits that a call does not name keep their defaults.
TEST(JsonReader, Caps) {
  EXPECT_EQ(parse_error(nested_arrays(127)), "<parsed>");
  // Nesting is refused on reaching `depth_limit`, not on passing it: with 2, the second bracket
  // already fails. That matches the default, where 127 levels parse and 128 do not.
  EXPECT_EQ(parse_error("[[1]]", {.depth_limit = 2}), "recursion limit exceeded at line 1 column 2");
  EXPECT_EQ(parse_error("[1,2]", {.max_bytes = 4}), "JSON text of 5 bytes exceeds the limit of 4 bytes");
  // The byte cap is inclusive: five bytes pass with a limit of 5.
  EXPECT_EQ(parse_error("[1,2]", {.max_bytes = 5}), "<parsed>");
  // Containers count as values and so does each element: `[1,2]` is three values and just fits.
  EXPECT_EQ(parse_error("[1,2]", {.max_values = 3}), "<parsed>");
  // The outer array, the 1 and the inner array use up the three values, so the 2 at column 5 is
  // one too many.
  EXPECT_EQ(parse_error("[1,[2]]", {.max_values = 3}), "more than 3 values at line 1 column 5");
  // Keys are not counted. The object and the first number make two values, and the second number
  // at column 12 is the third.
  EXPECT_EQ(parse_error("{\"a\":1,\"b\":2}", {.max_values = 2}), "more than 2 values at line 1 column 12");
}

// Reading a value into a `Document` must leave a result that does not depend on the source. The
// inner block destroys the source before `kept` is looked at; without that block the test would
// also pass for a result that still refers to it.
TEST(JsonReader, ExtractOutlivesItsSource) {
  Document kept;
  {
    auto doc = parse("{\"x\":1,\"meta\":{\"k\":[\"v\",2.50,-3]},\"y\":\"z\"}");
    ASSERT_TRUE(doc);
    auto r = read(doc->root().find("meta").value(), kept);
    ASSERT_TRUE(r);
  }
  // The extracted part keeps its number spelling, so 2.50 does not become 2.5.
  EXPECT_EQ(to_compact(kept.root()), "{\"k\":[\"v\",2.50,-3]}");
  auto again = parse("{\"k\":[\"v\",2.5,-3]}");
  ASSERT_TRUE(again);
  // Equality goes by value and not by spelling: 2.50 equals 2.5, while the changed sign below
  // makes the documents differ.
  EXPECT_EQ(kept, *again);
  auto other = parse("{\"k\":[\"v\",2.5,3]}");
  ASSERT_TRUE(other);
  EXPECT_NE(kept, *other);
}

// A record exercising every kind of field the decoding helpers offer.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  // Null and a missing member both leave this empty, so the two cannot be told apart after
  // decoding.
  std::optional<std::string> note;
  // Not an `std::optional`: the member may be missing, which keeps false, but an explicit null is
  // refused as a wrong type.
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<std::int64_t> delta;
  std::string mark;  // a flag or a text, read by hand
  struct Inner {
    std::string algo;
    std::string value;
  };
  // Its null is handled by hand in `decode_sample`, because the field is read by a function and
  // not by a built-in reader.
  std::optional<Inner> inner;
};

// Maps a boolean to the text "true" or "false" and takes a string as it is, so afterwards the
// boolean true and the string "true" look the same. For any other kind `out` keeps its old value.
Result<void> read_mark(Value v, std::string& out) {
  if (v.is_bool()) {
    out = v.as_bool() ? "true" : "false";
    return {};
  }
  if (v.is_string()) {
    out = v.as_string();
    return {};
  }
  // Passing `v` lets the error find its place in the document. As a record field, the 5 in
  // `"mark":5}` stands at column 29 of its row in `Refusals`, and the message names column 30, the
  // closing brace. A value that is itself the root gets no position.
  return fail(custom_error(v, "data did not match any variant of untagged enum Mark"));
}

// Parses and decodes in one step, and hands on either failure as it is. The document dies on
// return, which the result survives because `Sample` holds its own strings.
Result<Sample> decode_sample(std::string_view text, UnknownFields unknown = UnknownFields::Skip) {
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  Sample s;
  // The order of these calls matters twice: the array form fills the fields by position, and the
  // unknown-field message lists the names in this order. Adding or moving a field therefore
  // changes the "8 elements" messages, the rows with nine elements and the name list in
  // `UnknownAndRepeatedPolicies`. The calls only bind the targets; the values are read when
  // `decode` gets the root.
  auto r = Record("Sample", unknown)
               .required("name", s.name)
               .required("size", s.size)
               .optional("note", s.note)
               .optional("flag", s.flag)
               .optional("tags", s.tags)
               .optional("delta", s.delta)
               .optional("mark", [&](Value v) { return read_mark(v, s.mark); })
               .optional("inner",
                         [&](Value v) -> Result<void> {
                           // Success without touching `s.inner`, so null reads like a missing
                           // member, as it does for `note`.
                           if (v.is_null()) return {};
                           // Decoded into a local first, so that `s.inner` is set only once both
                           // of its fields have been read.
                           Sample::Inner in;
                           // The nested record does not take over `unknown`; it keeps its own
                           // default, under which the extra `more` member in `Accepts` is skipped.
                           auto ok = Record("Inner").required("algo", in.algo).required("value", in.value).decode(v);
                           if (!ok) return ok;
                           s.inner = std::move(in);
                           return {};
                         })
               .decode(doc->root());
  if (!r) return fail(r.error());
  return s;
}

// Covers the object form with members out of order and unknown ones in between, then the array
// form at the top level and in a nested record.
TEST(JsonRecord, Accepts) {
  auto s = decode_sample(
      "{\"extra\":{\"deep\":[1,{}]},\"size\":18446744073709551615,\"name\":\"n\",\"note\":null,"
      "\"flag\":true,\"tags\":[\"a\",\"b\"],\"delta\":-9223372036854775808,\"mark\":\"\","
      "\"inner\":{\"value\":\"v\",\"algo\":\"md5\",\"more\":0}}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->size, 18446744073709551615u);
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->delta, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->mark, "");
  ASSERT_TRUE(s->inner);
  EXPECT_EQ(s->inner->algo, "md5");
  EXPECT_EQ(s->inner->value, "v");

  // Elements fill the fields in declared order: name, size, note. The array may end once the
  // required fields are filled, and the other five keep their defaults.
  auto seq = decode_sample("[\"n\",7,\"hi\"]");
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(seq->size, 7u);
  EXPECT_EQ(seq->note, "hi");
  EXPECT_FALSE(seq->flag);
  EXPECT_TRUE(seq->tags.empty());

  auto nested_seq = decode_sample("{\"name\":\"n\",\"size\":0,\"inner\":[\"sha\",\"x\"]}");
  ASSERT_TRUE(nested_seq) << nested_seq.error().message();
  EXPECT_EQ(nested_seq->inner->algo, "sha");
}

// Errors come in document order, and missing fields are reported only at the end of the object:
// `{"name":true}` complains about the type, not about the absent `size`.
TEST(JsonRecord, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns count bytes, so the two-byte é in the long escaped string adds two. A wrong scalar is
  // placed at its last byte: the 22 for `"1"` is 12 + 7 + 3. A wrong container is placed one byte
  // before its bracket, 19 for `[1]`. A repeated key is placed on the byte before its colon, so a
  // space there moves it from 18 to 19.
  const Case cases[] = {
      // Missing and repeated fields.
      {"{\"size\":1}", "missing field `name` at line 1 column 10"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\"}", "missing field `size` at line 1 column 12"},
      {"{\n  \"name\": \"a\"\n}\n", "missing field `size` at line 3 column 1"},
      {"{\"name\":\"a\",\"name\":\"b\",\"size\":1}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\",\"name\" : \"b\"}", "duplicate field `name` at line 1 column 19"},
      {"{\"x\":1,\"x\":2,\"name\":\"a\",\"size\":1,\"note\":\"q\",\"note\":\"r\"}",
       "duplicate field `note` at line 1 column 50"},
      // Wrong types, placed after a scalar and before a container.
      {"{\"name\":\"a\",\"size\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 22"},
      {"{\"name\":\"a\",\"size\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"{\"name\":\"a\",\"size\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 39"},
      {"{\"name\":\"a\",\"size\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {"{\"name\":\"a\",\"size\":1e0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
      {"{\"name\":\"a\",\"size\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39"},
      {"{\"name\":\"a\",\"size\":null}", "invalid type: null, expected u64 at line 1 column 23"},
      {"{\"name\":\"a\",\"size\":[1]}", "invalid type: sequence, expected u64 at line 1 column 19"},
      {"{\"name\":\"a\",\"size\": {}}", "invalid type: map, expected u64 at line 1 column 20"},
      {"{\"name\":true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\"size\":1,\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 29"},
      {"{\"name\":\"a\",\"size\":1,\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 32"},
      {"{\"name\":\"a\",\"size\":1,\"tags\":\"t\"}",
       "invalid type: string \"t\", expected a sequence at line 1 column 31"},
      {"{\"name\":\"a\",\"size\":1,\"tags\":[\"t\",3]}",
       "invalid type: integer `3`, expected a string at line 1 column 34"},
      {"{\"name\":\"a\",\"size\":1,\"delta\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {"{\"name\":\"q\\\"\\\\\\n\\u0001\\u007f\xc3\xa9\\u0301\",\"size\":\"x\"}",
       "invalid type: string \"x\", expected u64 at line 1 column 48"},
      {"{\"name\":\"a\",\"size\":\"q\\\"\\\\\\n\\u0001\\u007f\xc3\xa9\\u0301\"}",
       "invalid type: string \"q\\\"\\\\\\n\\u{1}\\u{7f}\xc3\xa9\\u{301}\", expected u64 at line 1 column 48"},
      // The whole document of the wrong kind.
      {"\"abc\"", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {" null ", "invalid type: null, expected struct Sample at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      // The array form.
      {"[]", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
      {"[\"a\",1,null,false,[],null,true,null, 9]", "trailing characters at line 1 column 38"},
      {"[\"a\",1,null,false,[],null,true,null,\n9]", "trailing characters at line 2 column 1"},
      // A document's own rule, placed after what follows the value.
      {"{\"name\":\"a\",\"size\":1,\"mark\":5}",
       "data did not match any variant of untagged enum Mark at line 1 column 30"},
      {"{\"mark\":5 ,\"name\":\"a\",\"size\":1}",
       "data did not match any variant of untagged enum Mark at line 1 column 10"},
      {"{\"mark\":null\n}", "data did not match any variant of untagged enum Mark at line 2 column 1"},
      {"[\"a\",1,null,false,[],null,{}, null]",
       "data did not match any variant of untagged enum Mark at line 1 column 30"},
      {"[\"a\",1,null,false,[],null,{}]", "data did not match any variant of untagged enum Mark at line 1 column 29"},
      // Nested records.
      {"{\"name\":\"a\",\"size\":1,\"inner\":{\"algo\":\"x\"}}", "missing field `value` at line 1 column 41"},
      {"{\"name\":\"a\",\"size\":1,\"inner\":\"x\"}",
       "invalid type: string \"x\", expected struct Inner at line 1 column 32"},
      {"{\"name\":\"a\",\"size\":1,\"inner\":[\"x\"]}",
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 34"},
      // A syntax fault stops before any field is read.
      {"{\"name\":\"a\",\"size\":1", "EOF while parsing an object at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = decode_sample(c.text);
    // Stops the whole test if a text is accepted, because there would be no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
  }
}

TEST(JsonRecord, UnknownAndRepeatedPolicies) {
  // `size` is missing as well, but the unknown key is refused as soon as it is met, at the end of
  // the key (column 18), before the check for missing fields.
  auto strict = decode_sample("{\"name\":\"a\",\"nmae\":1}", UnknownFields::Refuse);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "unknown field `nmae`, expected one of `name`, `size`, `note`, `flag`, `tags`, `delta`, `mark`, `inner` "
            "at line 1 column 18");

  // The wording depends on how many fields are declared: none, one, two joined by "or", and from
  // the case above a list after "one of".
  struct Case {
    std::vector<std::string_view> fields;
    std::string_view message;
  };
  const Case cases[] = {
      {{}, "unknown field `k`, there are no fields at line 1 column 4"},
      {{"a"}, "unknown field `k`, expected `a` at line 1 column 4"},
      {{"a", "b"}, "unknown field `k`, expected `a` or `b` at line 1 column 4"},
  };
  auto doc = parse("{\"k\":1}");
  ASSERT_TRUE(doc);
  for (const auto& c : cases) {
    std::uint64_t sink = 0;
    Record rec("R", UnknownFields::Refuse);
    // `optional` adds the field to `rec` itself, so its return value can be dropped here. All the
    // fields may share `sink`, since `k` matches none of them and nothing is written.
    for (auto f : c.fields) rec.optional(f, sink);
    auto r = rec.decode(doc->root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }

  auto twice = parse("{\"s\":\"first\",\"s\":\"later\"}");
  ASSERT_TRUE(twice);
  std::string s;
  // `KeepLast` lets the second `s` overwrite the first. Without the third argument a repeated
  // declared field is an error, as `Refusals` shows.
  ASSERT_TRUE(Record("R", UnknownFields::Skip, DuplicateFields::KeepLast).required("s", s).decode(twice->root()));
  EXPECT_EQ(s, "later");
}

// Calls `read_mark` on the root directly, with no `Record` around it, so the message ends without
// a line and column.
TEST(JsonRecord, CustomErrorOfTheWholeDocumentHasNoPosition) {
  auto doc = parse(" 5 ");
  ASSERT_TRUE(doc);
  std::string mark;
  auto r = read_mark(doc->root(), mark);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum Mark");
}

// The values are taken out of one larger document, and their error positions still count from the
// start of that document, not from the start of the value.
TEST(JsonRecord, MapsAndVariants) {
  auto doc = parse(
      "{\"h\":{\"sha256\":\"a\",\"md5\":\"b\",\"sha256\":\"c\"},\"bad\":{\"x\":1},\"s\":\"archived\","
      "\"t\":\"gone\",\"u\":3}");
  ASSERT_TRUE(doc);
  Value root = doc->root();
  std::map<std::string, std::string> hashes;
  ASSERT_TRUE(read(root.find("h").value(), hashes));
  // A repeated key in a map is no error and the last value wins: `sha256` ends as "c", not "a".
  EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"md5", "b"}, {"sha256", "c"}}));
  auto bad = read(root.find("bad").value(), hashes);
  ASSERT_FALSE(bad);
  // The reader goes into the map before it fails: the column is that of the 1 inside `bad`, not
  // that of the map.
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string at line 1 column 55");
  auto not_map = read(root.find("s").value(), hashes);
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().message(), "invalid type: string \"archived\", expected a map at line 1 column 71");

  // `read_variant` returns an index into this array, so the order carries meaning: "archived"
  // gives 1. The unknown-variant message lists the names in the same order.
  static constexpr std::array<std::string_view, 4> names{"active", "archived", "quarantined", "deprecated"};
  auto found = read_variant(root.find("s").value(), names);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 1u);
  auto unknown = read_variant(root.find("t").value(), names);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `gone`, expected one of `active`, `archived`, `quarantined`, `deprecated` "
            "at line 1 column 82");
  // A value that is not a string gets the plain "expected value" text, without the list of names.
  auto number = read_variant(root.find("u").value(), names);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "expected value at line 1 column 88");
}

// Each text is read as both widths, so one row shows where the ranges part: 4294967295 is the
// largest u32 and already too large for i32, and -2147483648 is the smallest i32 and never a u32.
// The column is the length of the text, as a scalar is placed at its end.
TEST(JsonRecord, NarrowIntegers) {
  struct Case {
    std::string_view text;
    std::string_view u32;
    std::string_view i32;
  };
  const Case cases[] = {
      {"4294967295", "", "invalid value: integer `4294967295`, expected i32 at line 1 column 10"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
       "invalid value: integer `4294967296`, expected i32 at line 1 column 10"},
      {"-2147483648", "invalid value: integer `-2147483648`, expected u32 at line 1 column 11", ""},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u32 at line 1 column 11",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
  };
  // Turns success into an empty string, so that one comparison covers both an accepted and a
  // refused read.
  auto message = [](const Result<void>& r) { return r ? std::string() : r.error().message(); };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc);
    std::uint32_t u = 0;
    std::int32_t i = 0;
    EXPECT_EQ(message(read(doc->root(), u)), c.u32) << c.text;
    EXPECT_EQ(message(read(doc->root(), i)), c.i32) << c.text;
  }
}

// Only the quote, the backslash and bytes below 0x20 are escaped. 0x7f, the slash and UTF-8
// sequences go out unchanged.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    // Owning, with an explicit length in one row, because building it from a plain literal would
    // stop at the zero byte.
    std::string in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x0b\x1a\x1f", "\"\\u0001\\u000b\\u001a\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {" /</script>", "\" /</script>\""},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x90\x8d", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x90\x8d\""},
      {"a\"b\\c\nd\xc3\xa9", "\"a\\\"b\\\\c\\nd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the function appends to the buffer and does not replace what it
    // holds.
    std::string out = "x";
    write_json_string(out, c.in);
    EXPECT_EQ(out, std::string("x") + std::string(c.out));
  }
}

// The writer puts in commas and colons itself, also after nested and empty containers. Text given
// to `raw` is copied as it stands but still counts as an element, so it gets its comma.
TEST(JsonWriter, CompactStructure) {
  Writer w;
  w.begin_object()
      .key("sha256")
      .string("ab")
      .key("size")
      .integer(std::uint64_t{18446744073709551615u})
      .key("n")
      .integer(std::int64_t{-9223372036854775807 - 1})
      .key("small")
      .integer(7)
      .key("list")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .raw("1.5")
      .end_array()
      .key("yanked")
      .boolean(false)
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"sha256\":\"ab\",\"size\":18446744073709551615,\"n\":-9223372036854775808,\"small\":7,"
            "\"list\":[true,null,{},[],1.5],\"yanked\":false}");
  // A single scalar is a complete document; no object or array has to be opened first.
  Writer top;
  top.string("k\"");
  // `take` is called on an rvalue and hands over the text, so `top` is not used afterwards; `str`
  // above reads the text and leaves the writer in place.
  EXPECT_EQ(std::move(top).take(), "\"k\\\"\"");
}

// Text that is already compact and uses the writer's own escapes must come back byte for byte.
// This works for numbers because their spelling is kept, as in 1e300.
TEST(JsonWriter, RoundTrips) {
  const std::string_view compact[] = {
      "{}",
      "[]",
      "null",
      "\"\\u0000\\u001f\\\"\\\\\\b\\f\\n\\r\\t\xc3\xa9/\"",
      "{\"a\":[1,-2,3.25,1e300,18446744073709551615,-9223372036854775808],\"b\":{\"c\":[[],{}]},\"a\":false}",
      "[{\"sha256\":\"00\",\"size\":0,\"version\":\"1.0\",\"upload-time\":\"2025-01-31T23:59:59Z\",\"yanked\":\"why\"}]",
  };
  for (auto text : compact) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(to_compact(doc->root()), text);
  }
  // Long texts arrive from the parser in several pieces.
  std::string long_text;
  // Every seventh step adds 10 bytes of escapes and the others 4 bytes of plain text: 715 * 10 +
  // 4285 * 4 = 24290 bytes. Escapes and the two-byte é thus fall at many different offsets.
  for (int i = 0; i < 5000; ++i) long_text += i % 7 == 0 ? "\\n\\u0001\\\"" : "ab\xc3\xa9";
  // Used both as key and as value, since either can be long.
  std::string long_doc = "{\"" + long_text + "\":[\"" + long_text + "\"]}";
  auto long_parsed = parse(long_doc);
  ASSERT_TRUE(long_parsed) << long_parsed.error().message();
  EXPECT_EQ(to_compact(long_parsed->root()), long_doc);

  // Spaced-out text and escapes that need none come back compact and canonical.
  auto spaced = parse(" { \"k\" :\t[ \"\\u0041\\/\\u00E9\" , 1 ] }\r\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(to_compact(spaced->root()), "{\"k\":[\"A/\xc3\xa9\",1]}");
}

}  // namespace
}  // namespace marlith::platform::json
