// json.hpp: strict JSON reader into a small value tree, typed decoding helpers with
// exact refusal texts and positions, and a compact append-only writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform::json {

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Caps applied before and while parsing outside input.
struct Limits {
  std::size_t max_bytes = 16 * 1024 * 1024;  // whole text; refused before parsing
  // An array or object opened at this nesting level is refused ("recursion limit
  // exceeded"), so depth_limit - 1 levels pass.
  std::uint32_t depth_limit = 128;
  std::size_t max_values = 1024 * 1024;  // values of every kind, containers included
};

enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };

// Line (from 1) and column: the number of bytes before the spot on its line.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

namespace detail {
enum class NodeKind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object, Key };
struct Node {
  NodeKind kind = NodeKind::Null;
  bool flag = false;        // Bool's value
  std::uint32_t count = 0;  // Array/Object: elements or members; text kinds: byte length
  std::uint32_t text = 0;   // String/Key/number: offset of the text in the arena
  std::uint32_t next = 0;   // index one past this node's subtree
  std::uint32_t begin = 0;  // byte offset of the first character in the source
  std::uint32_t end = 0;    // byte offset one past the last character
  std::uint32_t trail = 0;  // byte offset after the white space following the token
  char delim = 0;           // what stands at `trail`: ',', '}', ']', ':' or nothing
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } num{.u = 0};
};
class Builder;
}  // namespace detail

class Document;
class Member;

// A view of one value inside a Document; valid while the Document lives and is not moved.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const;

  // Accessors assume the kind matches (checked in debug builds).
  bool as_bool() const;
  std::int64_t as_int64() const;    // Kind::Int64: always negative
  std::uint64_t as_uint64() const;  // Kind::Uint64: every non-negative integer up to 2^64-1
  double as_double() const;         // Kind::Double; also converts the integer kinds
  std::string_view as_string() const;
  std::string_view number_text() const;  // the number exactly as written

  // Elements of an array or members of an object.
  std::size_t size() const;

  class ElementIterator;
  class MemberIterator;
  template <typename It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  Range<ElementIterator> elements() const;  // array only
  Range<MemberIterator> members() const;    // object only, in document order, duplicates kept
  Value element(std::size_t index) const;   // array only, index < size()
  // The first member named `key`.
  std::optional<Value> find(std::string_view key) const;

  // Where the value ends in the source text.
  Position end_position() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Document;
  friend class Member;
  friend struct Decode;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const detail::Node& node() const;
  const Document* doc_;
  std::uint32_t index_;
};

class Member {
 public:
  std::string_view key() const;
  Value value() const { return Value(doc_, key_index_ + 1); }
  // Where a refusal of this member's name is reported: after the name and its white space.
  Position key_position() const;

 private:
  friend class Value::MemberIterator;
  Member(const Document* doc, std::uint32_t key_index) : doc_(doc), key_index_(key_index) {}
  const Document* doc_;
  std::uint32_t key_index_;
};

class Value::ElementIterator {
 public:
  Value operator*() const { return Value(doc_, index_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator&) const = default;

 private:
  friend class Value;
  ElementIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

class Value::MemberIterator {
 public:
  Member operator*() const { return Member(doc_, index_); }
  MemberIterator& operator++();
  bool operator==(const MemberIterator&) const = default;

 private:
  friend class Value;
  MemberIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

// A parsed JSON text: one root value and everything under it.
class Document {
 public:
  Document();  // holds a single null
  Document(const Document&) = default;
  Document& operator=(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Value root() const { return Value(this, 0); }
  // A standalone copy of `v` (a value of this document); its positions stay those of
  // the original text.
  Document extract(Value v) const;

  friend bool operator==(const Document& a, const Document& b) { return a.root() == b.root(); }

 private:
  friend class Value;
  friend class Member;
  friend class detail::Builder;
  friend struct Decode;
  Position position_of(std::uint32_t offset) const;

  std::vector<detail::Node> nodes_;
  std::string arena_;                    // texts of strings, keys and numbers
  std::vector<std::uint32_t> newlines_;  // offsets of every line feed in the source
};

// Parses exactly one JSON value with only white space around it. Refusals read like
// "expected `,` or `}` at line 1 column 8", "trailing characters at line 1 column 9",
// "EOF while parsing a value at line 1 column 0", "recursion limit exceeded at ...".
// Duplicate member names are kept; decoders decide about them.
[[nodiscard]] Result<Document> parse(std::string_view text, const Limits& limits = {});

// ---------------------------------------------------------------------------
// Typed decoding
// ---------------------------------------------------------------------------

// How a value looks in a refusal: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(Value v);

// "invalid type: <describe(v)>, expected <expected>", placed as the reader places it.
Error invalid_type(Value v, std::string_view expected);
// "invalid value: <describe(v)>, expected <expected>", after the value.
Error invalid_value(Value v, std::string_view expected);
// A refusal made by a document's own rule about an already read value, placed after the
// value and what closes or separates it; a refusal of the whole document has no position.
Error custom_error(Value v, std::string_view message);

// Readers of plain values; each names its expectation as "a string", "u64", ...
[[nodiscard]] Result<void> read(Value v, std::string& out);
[[nodiscard]] Result<void> read(Value v, bool& out);
[[nodiscard]] Result<void> read(Value v, std::uint64_t& out);
[[nodiscard]] Result<void> read(Value v, std::uint32_t& out);
[[nodiscard]] Result<void> read(Value v, std::uint16_t& out);
[[nodiscard]] Result<void> read(Value v, std::int64_t& out);
[[nodiscard]] Result<void> read(Value v, std::int32_t& out);
[[nodiscard]] Result<void> read(Value v, double& out);
// Any value at all, kept undecoded.
[[nodiscard]] Result<void> read(Value v, Document& out);

// null reads as absent.
template <typename T>
[[nodiscard]] Result<void> read(Value v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  auto r = read(v, inner);
  if (!r) return r;
  out = std::move(inner);
  return {};
}

template <typename T>
[[nodiscard]] Result<void> read(Value v, std::vector<T>& out) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (Value e : v.elements()) {
    T item{};
    auto r = read(e, item);
    if (!r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

// An array whose elements a record decoder `read_row(Value, Row&)` reads.
template <typename Row, typename ReadRow>
[[nodiscard]] Result<std::vector<Row>> read_rows(Value v, ReadRow&& read_row) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<Row> rows;
  rows.reserve(v.size());
  for (Value e : v.elements()) {
    Row row;
    if (auto r = read_row(e, row); !r) return fail(std::move(r.error()));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A map from member names; a name given twice keeps its later value.
template <typename T, typename Compare>
[[nodiscard]] Result<void> read(Value v, std::map<std::string, T, Compare>& out) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  out.clear();
  for (Member m : v.members()) {
    T item{};
    auto r = read(m.value(), item);
    if (!r) return r;
    out.insert_or_assign(std::string(m.key()), std::move(item));
  }
  return {};
}

// One of a fixed set of names given as a JSON string; yields its index in `names`.
// Another name: "unknown variant `x`, expected one of `a`, `b`, `c`".
[[nodiscard]] Result<std::size_t> read_variant(Value v, std::span<const std::string_view> names);

enum class UnknownFields : std::uint8_t { Skip, Refuse };
enum class DuplicateFields : std::uint8_t { Refuse, KeepLast };

// The fields of one record, declared in order, read from a JSON object or from a JSON
// array of the values in field order. Refusals: "missing field `x`", "duplicate field `x`",
// "unknown field `x`, expected ...", "invalid type: ..., expected struct <Name>",
// "invalid length N, expected struct <Name> with M elements", "trailing characters".
//
//   auto r = json::Record("Lease")
//                .required("holder", lease.holder)
//                .optional("generation", lease.generation)
//                .decode(doc.root());
class Record {
 public:
  using Reader = std::function<Result<void>(Value)>;

  explicit Record(std::string_view name, UnknownFields unknown = UnknownFields::Skip,
                  DuplicateFields duplicates = DuplicateFields::Refuse);

  // A field that must be present. `target` is a variable read with `read(Value, T&)`,
  // or a callable taking the Value and returning Result<void>.
  template <typename T>
  Record& required(std::string_view key, T&& target) {
    return add(key, true, reader_for(std::forward<T>(target)));
  }
  // A field that may be absent; the target then keeps the value it has.
  template <typename T>
  Record& optional(std::string_view key, T&& target) {
    return add(key, false, reader_for(std::forward<T>(target)));
  }

  [[nodiscard]] Result<void> decode(Value v) const;

 private:
  struct Field {
    std::string_view key;
    bool required;
    Reader reader;
  };

  template <typename T>
  static Reader reader_for(T&& target) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_invocable_r_v<Result<void>, U&, Value>) {
      return Reader(std::forward<T>(target));
    } else {
      static_assert(std::is_lvalue_reference_v<T>, "a field reads into a variable");
      U* p = &target;
      return [p](Value v) { return read(v, *p); };
    }
  }

  Record& add(std::string_view key, bool required, Reader reader);
  std::string expected_fields() const;

  std::string_view name_;
  UnknownFields unknown_;
  DuplicateFields duplicates_;
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Appends `s` to `out` as a JSON string: '"' and '\' escaped with a backslash, \b \t \n \f \r,
// every other byte below 0x20 as \u00xx (lower-case hex), everything else as it is.
void write_json_string(std::string& out, std::string_view s);

// Append-only compact writer: no white space, members in the order written. The caller
// writes a well-formed sequence of calls (a key before each member value).
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string&& buffer) : out_(std::move(buffer)) { out_.clear(); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t n);
  Writer& integer(std::uint64_t n);
  template <typename T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Writer& integer(T n) {
    if constexpr (std::is_signed_v<T>) return integer(static_cast<std::int64_t>(n));
    else return integer(static_cast<std::uint64_t>(n));
  }
  Writer& boolean(bool b);
  Writer& null();
  // Already encoded JSON, written as it is.
  Writer& raw(std::string_view json);
  // A parsed value: members in document order, numbers as they were written.
  Writer& value(Value v);

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string out_;
  bool need_comma_ = false;
};

// `v` written compactly by Writer::value.
std::string to_compact(Value v);

}  // namespace marlith::platform::json
