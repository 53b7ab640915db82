// json.cpp: the reader drives Boost.JSON's SAX parser and, in step with its events, a
// small scanner over the already validated text that records where each token lies.
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/json_escape.hpp"

namespace marlith::platform::json {

using detail::Node;
using detail::NodeKind;

namespace {

// Turns JSON text into a flat tree, reads that tree into C++ values with positioned refusals, and
// writes JSON back out. Boost.JSON checks the grammar and calls Builder for each token; Builder
// walks its own cursor over the same text and appends one node per token, in text order, to the
// Document. Nodes refer to each other and to decoded text by index, so a Value is just a document
// and a node number, and the Document must outlive it. The read functions and Record take Values
// apart and place their errors with the offsets stored in the nodes; Writer serialises values or
// whole subtrees.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of the number token at `i` by the JSON grammar (a leading 0 takes no more digits).
std::size_t number_token_end(std::string_view t, std::size_t i) {
  // Accepts an empty run as well. The grammar is the parser's job; this scan has to find where an
  // accepted number ends.
  auto digits = [&] {
    while (i < t.size() && is_digit(t[i])) ++i;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // For "01" the scan ends after the 0. The digit left behind is what lets syntax_error report an
  // invalid number instead of a missing comma.
  if (i < t.size() && t[i] == '0') ++i;
  else digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits();
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    digits();
  }
  return i;
}

// Unlike Builder::skip this records no newlines, so it can look ahead without disturbing the
// document. Returns text.size() when nothing but white space is left.
std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

// Position of a byte offset straight from the text (used on the syntax-error path).
Position position_in(std::string_view text, std::size_t offset) {
  // Callers pass an index plus one to name a byte, which can reach past the end of the text.
  offset = std::min(offset, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(offset - line_start)};
}

std::string with_position(std::string_view message, Position p) {
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

// Without a position the message stands alone; settled_position gives none for a value that no
// comma or bracket follows.
Error decode_error(std::string_view message, std::optional<Position> p) {
  if (!p) return Error(std::string(message), ErrorKind::InvalidInput);
  return Error(with_position(message, *p), ErrorKind::InvalidInput);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tree builder: the SAX handler
// ---------------------------------------------------------------------------

namespace detail {

// The handler Boost's parser calls. A callback that returns false with ec set stops the parse. The
// cursor depends on seeing the events in text order, one call per finished token, because each
// token's place is found by scanning on from the end of the one before.
class Builder {
 public:
  // The parser requires these four constants of its handler. The largest size_t leaves sizes
  // unlimited here; parse() caps the whole text and add() caps the number of values.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Both limits stop the parser with the same Boost error code, so the real reason is kept here
  // and parse() reads it before looking at the code.
  enum class Fault : std::uint8_t { None, TooManyValues, NumberOutOfRange };
  // The kind of the last recorded token. syntax_error derives from it what could have come next.
  enum class Last : std::uint8_t { Nothing, Open, Key, Value };

  Builder(std::string_view text, const Limits& limits, Document& doc) : text_(text), limits_(limits), doc_(doc) {
    // A default Document already holds one node. It has to go, so that the root of the parsed text
    // gets index 0.
    doc_.nodes_.clear();
    doc_.nodes_.reserve(text.size() / 8 + 1);
    doc_.arena_.reserve(text.size());
    stack_.reserve(32);
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) {
    // No further token will settle the root's trailing white space, so it is done here. With
    // nothing after the root its delim becomes '\0', which settled_position reads as the whole
    // document.
    to_next_token();
    return true;
  }

  bool on_array_begin(boost::json::error_code& ec) { return open(NodeKind::Array, ec); }
  bool on_object_begin(boost::json::error_code& ec) { return open(NodeKind::Object, ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // A string can arrive in pieces. They gather in the arena from text_start_ on, and text_token
    // measures the total once the last piece is in.
    doc_.arena_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return text_token(NodeKind::String, s, ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    doc_.arena_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return text_token(NodeKind::Key, s, ec);
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // Boost reports non-negative integers here too when they fit. They are stored as Uint64, so an
  // Int64 node is negative in every case and the integer readers can rely on that.
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    Node* n = number(ec);
    if (!n) return false;
    // Taken from the arena rather than from the callback's argument, which may hold just the last
    // part of the number.
    std::string_view t(doc_.arena_.data() + n->text, n->count);
    if (i == 0 && t.starts_with('-')) {
      // "-0" has no integer form; it reads as the float -0.0.
      n->kind = NodeKind::Double;
      n->num.d = -0.0;
    } else if (i < 0) {
      n->kind = NodeKind::Int64;
      n->num.i = i;
    } else {
      n->kind = NodeKind::Uint64;
      n->num.u = static_cast<std::uint64_t>(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    Node* n = number(ec);
    if (!n) return false;
    n->kind = NodeKind::Uint64;
    n->num.u = u;
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
    Node* n = number(ec);
    if (!n) return false;
    n->kind = NodeKind::Double;
    // Convert again from the text: the library's own conversion is not always the
    // nearest double.
    std::string_view t(doc_.arena_.data() + n->text, n->count);
    double v = 0;
    auto [ptr, err] = std::from_chars(t.data(), t.data() + t.size(), v);
    // out_of_range covers both too large and too small. strtod tells them apart: 1e-400 becomes
    // zero or a tiny value and is accepted, 1e400 becomes infinity and is refused below.
    if (err == std::errc::result_out_of_range || ptr != t.data() + t.size()) {
      // strtod needs a terminated string, and the arena's text runs straight on into the next
      // token's.
      std::string copy(t);
      v = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(v) || std::isinf(d)) {
      fault_ = Fault::NumberOutOfRange;
      // The end is already one past the last digit, so as a position it names that digit: 1e400
      // alone in a text is refused at column 5.
      fault_offset_ = n->end;
      ec = boost::json::error::exception;
      return false;
    }
    n->num.d = v;
    return true;
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    // The literal's length is enough to move the cursor, since the parser has already matched its
    // letters.
    Node* n = scalar(NodeKind::Bool, b ? 4 : 5, ec);
    if (!n) return false;
    n->flag = b;
    return true;
  }
  bool on_null(boost::json::error_code& ec) { return scalar(NodeKind::Null, 4, ec) != nullptr; }
  // Required by the handler interface; parse() leaves the parser's comment option off.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  Fault fault() const { return fault_; }
  std::uint32_t fault_offset() const { return fault_offset_; }
  // While tokens are still coming this is the byte just after the last recorded one, before any
  // white space or separator, which is where syntax_error resumes.
  std::size_t cursor() const { return cur_; }
  Last last() const { return last_; }
  bool in_object() const { return !stack_.empty() && doc_.nodes_[stack_.back()].kind == NodeKind::Object; }
  bool in_container() const { return !stack_.empty(); }
  // The token that ended right before the failure, if it was a number.
  std::optional<std::size_t> number_end() const {
    if (last_ != Last::Value || doc_.nodes_.empty()) return std::nullopt;
    const Node& n = doc_.nodes_[last_node_];
    bool numeric = n.kind == NodeKind::Int64 || n.kind == NodeKind::Uint64 || n.kind == NodeKind::Double;
    if (!numeric) return std::nullopt;
    return n.end;
  }

 private:
  // Moves the scanner over white space and one separator to the start of the next token,
  // noting where the previous token's trailing white space ends.
  void to_next_token() {
    skip();
    // Done before the separator is passed, so trail is the offset of the first non-blank byte
    // after the token and delim is that byte. In "[1 , 2]" the node for 1 gets end 2, trail 3 and
    // delim ','; the cursor then moves to 5, where the 2 begins.
    if (pending_ != kNoNode) {
      Node& p = doc_.nodes_[pending_];
      p.trail = static_cast<std::uint32_t>(cur_);
      p.delim = cur_ < text_.size() ? text_[cur_] : '\0';
      pending_ = kNoNode;
    }
    // One separator at most can stand between two tokens, because the parser has accepted the text
    // up to here.
    if (cur_ < text_.size() && (text_[cur_] == ',' || text_[cur_] == ':')) {
      ++cur_;
      skip();
    }
  }
  void skip() {
    while (cur_ < text_.size() && is_ws(text_[cur_])) {
      // A raw newline is illegal inside a string, so white space is the sole place to look for
      // one. The cursor moves forward only, which leaves the list sorted as position_of's binary
      // search needs.
      if (text_[cur_] == '\n') doc_.newlines_.push_back(static_cast<std::uint32_t>(cur_));
      ++cur_;
    }
  }

  Node* add(NodeKind kind, std::size_t begin, std::size_t end, boost::json::error_code& ec) {
    // Keys are free; containers count as values themselves. With max_values 2, "[1,2]" fails at
    // the 2, the array and the 1 having used up the limit.
    if (kind != NodeKind::Key && ++values_ > limits_.max_values) {
      fault_ = Fault::TooManyValues;
      fault_offset_ = static_cast<std::uint32_t>(begin);
      ec = boost::json::error::exception;
      return nullptr;
    }
    auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    // The reference, and the pointer returned from it, hold until the next node is added, since
    // growing the vector moves its nodes. Callers fill the node in at once.
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(end);
    // Right for a scalar, and for a key, whose value is the following node. A container's link is
    // corrected in close().
    n.next = index + 1;
    if (!stack_.empty()) {
      Node& parent = doc_.nodes_[stack_.back()];
      // An object counts its members by their names.
      if (parent.kind == NodeKind::Array || kind == NodeKind::Key) ++parent.count;
    }
    last_node_ = index;
    return &n;
  }

  // The end set here is provisional until close() replaces it. The container goes on the stack
  // after add(), so that it counts towards its parent and not towards itself.
  bool open(NodeKind kind, boost::json::error_code& ec) {
    to_next_token();
    Node* n = add(kind, cur_, cur_ + 1, ec);
    if (!n) return false;
    stack_.push_back(last_node_);
    ++cur_;
    last_ = Last::Open;
    return true;
  }

  bool close() {
    to_next_token();
    // The parser has matched the brackets, so a container is open here.
    std::uint32_t index = stack_.back();
    stack_.pop_back();
    Node& n = doc_.nodes_[index];
    ++cur_;
    n.end = static_cast<std::uint32_t>(cur_);
    // The first index after the whole subtree, which lets iteration hop over nested content. In
    // "[[1,2],3]" the inner array is node 1 and its next is 4, the node of the 3.
    n.next = static_cast<std::uint32_t>(doc_.nodes_.size());
    // The closed container is now the token waiting for its trailing white space, in place of its
    // last child.
    pending_ = index;
    last_node_ = index;
    last_ = Last::Value;
    return true;
  }

  // A string or key whose earlier parts are already in the arena.
  bool text_token(NodeKind kind, boost::json::string_view last_part, boost::json::error_code& ec) {
    doc_.arena_.append(last_part.data(), last_part.size());
    to_next_token();
    std::size_t begin = cur_;
    // Scans the raw text for the closing quote, stepping over a backslash and the byte after it
    // together so that \" does not end the token. The decoded text cannot give this length,
    // because escapes are longer than what they stand for.
    std::size_t i = begin + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    cur_ = std::min(i + 1, text_.size());
    // Covers all the parts appended since the previous text ended. After the key "id" the arena
    // holds two bytes, so a following string "x" gets text 2 and count 1.
    std::size_t length = doc_.arena_.size() - text_start_;
    Node* n = add(kind, begin, cur_, ec);
    if (!n) return false;
    n->text = static_cast<std::uint32_t>(text_start_);
    // The count field holds the byte length for texts and numbers, and the number of children for
    // containers.
    n->count = static_cast<std::uint32_t>(length);
    text_start_ = doc_.arena_.size();
    pending_ = last_node_;
    last_ = kind == NodeKind::Key ? Last::Key : Last::Value;
    return true;
  }

  Node* number(boost::json::error_code& ec) {
    to_next_token();
    std::size_t begin = cur_;
    cur_ = number_token_end(text_, begin);
    // The kind is a placeholder; the calling callback sets the real kind and value.
    Node* n = add(NodeKind::Uint64, begin, cur_, ec);
    if (!n) return nullptr;
    n->text = static_cast<std::uint32_t>(doc_.arena_.size());
    n->count = static_cast<std::uint32_t>(cur_ - begin);
    // The number is kept as written, so the Writer can repeat it digit for digit. text_start_ must
    // move past it, or the next string would begin with these digits.
    doc_.arena_.append(text_.substr(begin, cur_ - begin));
    text_start_ = doc_.arena_.size();
    pending_ = last_node_;
    last_ = Last::Value;
    return n;
  }

  Node* scalar(NodeKind kind, std::size_t length, boost::json::error_code& ec) {
    to_next_token();
    std::size_t begin = cur_;
    cur_ = std::min(begin + length, text_.size());
    Node* n = add(kind, begin, cur_, ec);
    if (!n) return nullptr;
    pending_ = last_node_;
    last_ = Last::Value;
    return n;
  }

  std::string_view text_;
  const Limits& limits_;
  Document& doc_;
  // Open containers, outermost first. Indices rather than pointers, since nodes_ may reallocate
  // while they are open.
  std::vector<std::uint32_t> stack_;
  std::size_t cur_ = 0;
  // Where in the arena the text now being collected begins.
  std::size_t text_start_ = 0;
  std::size_t values_ = 0;
  // The finished token whose trail and delim are still to be filled in, or kNoNode.
  std::uint32_t pending_ = kNoNode;
  std::uint32_t last_node_ = 0;
  Last last_ = Last::Nothing;
  Fault fault_ = Fault::None;
  std::uint32_t fault_offset_ = 0;
};

}  // namespace detail

namespace {

// What went wrong inside a string token that starts at `begin`, the parser having
// stopped at `at`.
std::string_view string_fault(std::string_view text, std::size_t begin, std::size_t at, boost::json::error_code ec) {
  if (at >= text.size()) return "EOF while parsing a string";
  if (ec == boost::json::error::illegal_leading_surrogate || ec == boost::json::error::illegal_trailing_surrogate)
    return "lone leading surrogate in hex escape";
  auto c = static_cast<unsigned char>(text[at]);
  std::size_t i = begin + 1;
  while (i < at) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    // The stop is on the byte right after a backslash, so that byte names no escape.
    if (i + 1 == at) return "invalid escape";
    if (text[i + 1] == 'u') {
      // The stop is among the four hex digits.
      if (at < i + 6) return "invalid escape";
      if (at == i + 6) {
        // Stopped right after \uD800-\uDBFF: the second half of the pair is missing.
        std::string_view hex = text.substr(i + 2, 4);
        unsigned v = 0;
        std::from_chars(hex.data(), hex.data() + 4, v, 16);
        if (v >= 0xD800 && v <= 0xDBFF) return "unexpected end of hex escape";
      }
      i += 6;
    } else {
      i += 2;
    }
  }
  // The stop is outside any escape, so the byte itself is at fault: a raw control character, or
  // else malformed UTF-8.
  if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (c >= 0x80) return "invalid unicode code point";
  return "invalid escape";
}

// Turns the parser's stop into the reader's message, judged from the last event and
// the text between it and the stop.
Error syntax_error(std::string_view text, std::size_t at, boost::json::error_code ec, const detail::Builder& b) {
  const bool eof = at >= text.size();
  // One is added because positions count bytes up to and including the one named. At the end of
  // the text there is no such byte, so the column is the length of the last line.
  auto here = [&](std::string_view msg) { return decode_error(msg, position_in(text, eof ? text.size() : at + 1)); };
  if (ec == boost::json::error::too_deep) return here("recursion limit exceeded");

  enum class Expect {
    TopValue,
    FirstOrEnd,
    KeyOrEnd,
    Colon,
    CommaOrEnd,
    ValueAfterColon,
    ValueAfterComma,
    KeyAfterComma
  };
  using Last = detail::Builder::Last;
  // Stays as it is while no container is open.
  Expect expect = Expect::TopValue;
  if (b.in_container()) {
    switch (b.last()) {
      case Last::Open: expect = b.in_object() ? Expect::KeyOrEnd : Expect::FirstOrEnd; break;
      case Last::Key: expect = Expect::Colon; break;
      default: expect = Expect::CommaOrEnd; break;
    }
  }
  // The Builder passes a separator when the next token arrives, so a comma or colon the parser has
  // already taken still lies ahead of the cursor. It is stepped over here if it comes before the
  // stop; at the stop it is the offending byte itself.
  std::size_t p = skip_ws(text, b.cursor());
  if (expect == Expect::Colon && p < at && text[p] == ':') {
    p = skip_ws(text, p + 1);
    expect = Expect::ValueAfterColon;
  } else if (expect == Expect::CommaOrEnd && p < at && text[p] == ',') {
    p = skip_ws(text, p + 1);
    expect = b.in_object() ? Expect::KeyAfterComma : Expect::ValueAfterComma;
  }

  if (p < at) {  // the parser stopped inside a token
    char c = text[p];
    // Tested before eof, because an unfinished string has its own message for the end of the text.
    if (c == '"') return here(string_fault(text, p, at, ec));
    if (eof) return here("EOF while parsing a value");
    if (c == '-' || is_digit(c)) return here("invalid number");
    return here("expected ident");
  }
  if (eof) {
    switch (expect) {
      case Expect::FirstOrEnd: return here("EOF while parsing a list");
      case Expect::KeyOrEnd:
      case Expect::Colon: return here("EOF while parsing an object");
      case Expect::CommaOrEnd: return here(b.in_object() ? "EOF while parsing an object" : "EOF while parsing a list");
      default: return here("EOF while parsing a value");
    }
  }
  // The end of the text has been dealt with above, so there is a byte at the stop.
  char c = text[at];
  const bool value_wanted = expect == Expect::TopValue || expect == Expect::FirstOrEnd ||
                            expect == Expect::ValueAfterColon || expect == Expect::ValueAfterComma;
  if (value_wanted && (c == 't' || c == 'f' || c == 'n')) {
    // The parser stops at the start of a misspelt literal; the reader names the first
    // character that differs.
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    // In "[trie]" the stop is at 1; t and r match, i differs from u at index 3, and the error is
    // placed at column 4.
    std::size_t i = at;
    while (i < text.size() && i - at < word.size() && text[i] == word[i - at]) ++i;
    // The text ran out while the letters still matched, as in "[tru", so it is cut short rather
    // than misspelt.
    if (i >= text.size()) return decode_error("EOF while parsing a value", position_in(text, text.size()));
    return decode_error("expected ident", position_in(text, i + 1));
  }
  switch (expect) {
    case Expect::KeyOrEnd: return here("key must be a string");
    // For {"a":1,} the comma has been passed and the brace is the stop, so the comma gets the
    // blame. The same goes for a bracket after a comma in an array.
    case Expect::KeyAfterComma: return here(c == '}' ? "trailing comma" : "key must be a string");
    case Expect::ValueAfterComma: return here(c == ']' ? "trailing comma" : "expected value");
    case Expect::Colon: return here("expected `:`");
    case Expect::CommaOrEnd:
      // "[01]" records the 0 with end 2 and stops at 2 on a digit: a badly formed number. In "[1
      // 2]" the number ends at 2 but the stop is at 3, so a separator is missing.
      if (auto end = b.number_end(); end && *end == at && is_digit(c)) return here("invalid number");
      return here(b.in_object() ? "expected `,` or `}`" : "expected `,` or `]`");
    default: return here("expected value");
  }
}

}  // namespace

Result<Document> parse(std::string_view text, const Limits& limits) {
  // Offsets and node numbers are 32-bit. A node takes at least one byte of text, so below this cap
  // an index cannot reach kNoNode, and an offset plus one still fits.
  std::size_t cap = std::min<std::size_t>(limits.max_bytes, std::numeric_limits<std::uint32_t>::max() - 1);
  if (text.size() > cap)
    return fail(ErrorKind::InvalidInput, "JSON text of {} bytes exceeds the limit of {} bytes", text.size(), cap);

  Document doc;
  boost::json::parse_options opt;
  // A depth_limit of 128 admits 127 nested containers. Zero is treated like one, both admitting
  // none, so the subtraction cannot wrap round to a huge limit.
  opt.max_depth = limits.depth_limit > 0 ? limits.depth_limit - 1 : 0;
  boost::json::basic_parser<detail::Builder> parser(opt, text, limits, doc);
  boost::json::error_code ec;
  // The false says that no more text follows, so an incomplete value is an error. The result is
  // the number of bytes taken, which on failure is the index of the stop.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  const detail::Builder& b = parser.handler();
  if (ec) {
    // The Builder's own refusals come first; their error code is a mere stop signal and would
    // mislead syntax_error.
    switch (b.fault()) {
      case detail::Builder::Fault::TooManyValues:
        // The fault offset is the value's first byte, so one is added to name it. The number fault
        // below holds an end offset and needs no such step.
        return fail(decode_error(fmt::format("more than {} values", limits.max_values),
                                 position_in(text, b.fault_offset() + 1)));
      case detail::Builder::Fault::NumberOutOfRange:
        return fail(decode_error("number out of range", position_in(text, b.fault_offset())));
      case detail::Builder::Fault::None: break;
    }
    return fail(syntax_error(text, n, ec, b));
  }
  // The parser stops after one complete value and the white space behind it. For "1 2" it has
  // taken two bytes, and the error is at column 3.
  if (n < text.size()) return fail(decode_error("trailing characters", position_in(text, n + 1)));
  return doc;
}

// ---------------------------------------------------------------------------
// Document and Value
// ---------------------------------------------------------------------------

Document::Document() { nodes_.emplace_back().next = 1; }

Position Document::position_of(std::uint32_t offset) const {
  auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  auto line = static_cast<std::uint32_t>(it - newlines_.begin()) + 1;
  std::uint32_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
  return {line, offset - line_start};
}

// A subtree is one unbroken run of nodes and its texts one unbroken stretch of the arena, so both
// are copied whole and their links shifted to start at zero. Source offsets stay as they were.
Document Document::extract(Value v) const {
  Document out;
  std::uint32_t first = v.index_;
  std::uint32_t last = nodes_[first].next;
  out.nodes_.assign(nodes_.begin() + first, nodes_.begin() + last);
  // Finds the stretch of arena the subtree uses. Nodes that hold no text are passed over, as their
  // text field would distort the minimum.
  std::uint32_t text_begin = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t text_end = 0;
  for (const Node& n : out.nodes_) {
    bool has_text = n.kind == NodeKind::String || n.kind == NodeKind::Key || n.kind == NodeKind::Int64 ||
                    n.kind == NodeKind::Uint64 || n.kind == NodeKind::Double;
    if (!has_text) continue;
    text_begin = std::min(text_begin, n.text);
    text_end = std::max(text_end, n.text + n.count);
  }
  if (text_end > 0) out.arena_.assign(arena_, text_begin, text_end - text_begin);
  for (Node& n : out.nodes_) {
    // If the subtree was nodes 4 to 6 with next 7, it becomes nodes 0 to 2 with next 3.
    n.next -= first;
    // The comparison keeps the unsigned field of a node without text from wrapping below zero.
    if (n.text >= text_begin && text_end > 0) n.text -= text_begin;
  }
  // Copied whole because the nodes still carry offsets into the original text; errors raised on
  // the extract therefore name lines and columns of that text.
  out.newlines_ = newlines_;
  return out;
}

const Node& Value::node() const { return doc_->nodes_[index_]; }

// The two enums must keep the same numbers for the kinds they share. A key node has no counterpart
// in Kind, so a Value must not be made on one.
Kind Value::kind() const { return static_cast<Kind>(node().kind); }

bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::Int64 || k == Kind::Uint64 || k == Kind::Double;
}

bool Value::as_bool() const {
  // The typed getters check the kind by assert alone, which release builds may drop; callers must
  // test the kind first.
  assert(is_bool());
  return node().flag;
}
std::int64_t Value::as_int64() const {
  assert(kind() == Kind::Int64);
  return node().num.i;
}
std::uint64_t Value::as_uint64() const {
  assert(kind() == Kind::Uint64);
  return node().num.u;
}
// Takes all three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 comes back
// as 9007199254740992.
double Value::as_double() const {
  switch (kind()) {
    case Kind::Int64: return static_cast<double>(node().num.i);
    case Kind::Uint64: return static_cast<double>(node().num.u);
    default: assert(kind() == Kind::Double); return node().num.d;
  }
}
std::string_view Value::as_string() const {
  assert(is_string());
  const Node& n = node();
  // A view into the document's arena, so it lasts no longer than the document does.
  return std::string_view(doc_->arena_).substr(n.text, n.count);
}
std::string_view Value::number_text() const {
  assert(is_number());
  const Node& n = node();
  return std::string_view(doc_->arena_).substr(n.text, n.count);
}

std::size_t Value::size() const {
  assert(is_array() || is_object());
  return node().count;
}

Value::ElementIterator& Value::ElementIterator::operator++() {
  index_ = doc_->nodes_[index_].next;
  return *this;
}
Value::MemberIterator& Value::MemberIterator::operator++() {
  // The iterator stands on a key and its value is the node after it; the value's next is the
  // following key or the end. In {"a":[1,2],"b":3} key a is node 1, its array node 2 with next 5,
  // and node 5 is key b.
  index_ = doc_->nodes_[index_ + 1].next;
  return *this;
}

Value::Range<Value::ElementIterator> Value::elements() const {
  assert(is_array());
  // An empty container's next is its own index plus one, so begin and end are equal.
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, node().next)};
}
Value::Range<Value::MemberIterator> Value::members() const {
  assert(is_object());
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, node().next)};
}

// Walks from the first element, so a loop over an array should use elements() instead of calling
// this for each index.
Value Value::element(std::size_t index) const {
  assert(is_array() && index < size());
  std::uint32_t i = index_ + 1;
  while (index-- > 0) i = doc_->nodes_[i].next;
  return Value(doc_, i);
}

// A linear search that returns the first of several members with the same name.
std::optional<Value> Value::find(std::string_view key) const {
  for (Member m : members())
    if (m.key() == key) return m.value();
  return std::nullopt;
}

Position Value::end_position() const { return doc_->position_of(node().end); }

std::string_view Member::key() const {
  const Node& n = doc_->nodes_[key_index_];
  return std::string_view(doc_->arena_).substr(n.text, n.count);
}

// The trail offset is where the colon stands, so the position names the byte before it: column 4
// in {"a": 1}, the closing quote.
Position Member::key_position() const { return doc_->position_of(doc_->nodes_[key_index_].trail); }

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so 1 and 1.0 differ although their values are equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int64: return a.as_int64() == b.as_int64();
    case Kind::Uint64: return a.as_uint64() == b.as_uint64();
    case Kind::Double:
      // Compares bits, which keeps 0.0 and -0.0 apart. Spelling does not matter: 1.0 equals 1.00.
      return std::bit_cast<std::uint64_t>(a.as_double()) == std::bit_cast<std::uint64_t>(b.as_double());
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      if (a.size() != b.size()) return false;
      auto x = a.elements().begin(), y = b.elements().begin();
      for (; x != a.elements().end(); ++x, ++y)
        if (!(*x == *y)) return false;
      return true;
    }
    case Kind::Object: {
      if (a.size() != b.size()) return false;
      // Members are compared pairwise in text order, so the same members in another order are
      // unequal. The equal sizes tested above keep y within its range.
      auto x = a.members().begin(), y = b.members().begin();
      for (; x != a.members().end(); ++x, ++y)
        if ((*x).key() != (*y).key() || !((*x).value() == (*y).value())) return false;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Describing values the way refusals show them
// ---------------------------------------------------------------------------

namespace {

// Shortest round-trip digits laid out as Ryu's pretty printer does:
// 1.5, 1.0, 1e16, 1.8446744073709552e19, 0.0001, 1e-7, -0.0.
std::string format_double(double d) {
  std::string out;
  // signbit also catches -0.0, which a comparison with zero would miss.
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) return out + "0.0";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), res.ptr - buf.data());
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign, and to_chars writes one for exponents from
  // zero up.
  if (es.starts_with('+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // exponent of the last digit
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // four digits.
  const int kk = length + k;           // 10^(kk-1) <= d < 10^kk
  // A whole number of up to 16 digits. 1e15 has kk 16 and is written out with its zeros; 1e16 has
  // kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Code points shown escaped in a quoted text although they are not controls: marks that
// join the previous character and invisible formatting characters.
bool shown_escaped(char32_t c) {
  struct R {
    char32_t lo, hi;
  };
  static constexpr R ranges[] = {
      {0x7F, 0x9F},     {0xAD, 0xAD},     {0x300, 0x36F},   {0x483, 0x489},     {0x591, 0x5BD},
      {0x600, 0x605},   {0x61C, 0x61C},   {0x6DD, 0x6DD},   {0x70F, 0x70F},     {0x180E, 0x180E},
      {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x206F},
      {0x20D0, 0x20FF}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // Both ends of a range are included, so a range with equal ends stands for one code point.
  for (const R& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// The text in double quotes, escaped for display.
std::string quote_for_display(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence; the next line keeps a sequence cut off
    // by the end of the text from reading past it.
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    // Keeps the lead byte's payload bits, to which each following byte adds six. C3 A9 gives 3
    // shifted by six plus 29 hex, which is E9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (cp < 0x20 || shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Strings are quoted in full, while containers are named without their content. Both integer kinds
// read alike, so a message does not reveal how a number is stored.
std::string describe(Value v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int64: return fmt::format("integer `{}`", v.as_int64());
    case Kind::Uint64: return fmt::format("integer `{}`", v.as_uint64());
    case Kind::Double: return fmt::format("floating point `{}`", format_double(v.as_double()));
    case Kind::String: return "string " + quote_for_display(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

// Where refusals are placed; mirrors how a pull reader stands when each refusal is made.
struct Decode {
  static const Node& node(Value v) { return v.node(); }
  static const Document& doc(Value v) { return *v.doc_; }
  // An offset used as a position names the byte before it; callers that mean the byte itself add
  // one.
  static Position at(Value v, std::uint32_t offset) { return v.doc_->position_of(offset); }

  // A container where a scalar was wanted is refused before it is entered; anything
  // else once it has been read.
  static Position type_position(Value v) {
    const Node& n = node(v);
    // With a number wanted, {"n": [1]} is refused at column 6, just before the bracket, and {"n":
    // "5"} at column 9, the closing quote.
    return v.is_array() || v.is_object() ? at(v, n.begin) : at(v, n.end);
  }

  static std::optional<Position> settled_position(Value v) {
    const Node& n = node(v);
    switch (n.delim) {
      case '}':
      // The last value of its container: the position names the closing bracket itself.
      case ']': return at(v, n.trail + 1);
      case ',': {
        // next skips the value's own subtree. A key there means the value sits in an object, and
        // the position is then just before the comma: column 6 for the 1 in {"a":1,"b":2}. In "[1,
        // 2]" the 1 gets column 4, just before the 2.
        const Node& next = doc(v).nodes_[n.next];
        // Inside an array the reader has stepped over the comma to the next element.
        return next.kind == NodeKind::Key ? at(v, n.trail) : at(v, next.begin);
      }
      default: return std::nullopt;  // the whole document
    }
  }
};

Error invalid_type(Value v, std::string_view expected) {
  return decode_error(fmt::format("invalid type: {}, expected {}", describe(v), expected), Decode::type_position(v));
}

// For a value of the right kind that does not fit, as opposed to invalid_type. It has been read by
// then, so its end is the place.
Error invalid_value(Value v, std::string_view expected) {
  return decode_error(fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end_position());
}

Error custom_error(Value v, std::string_view message) { return decode_error(message, Decode::settled_position(v)); }

Result<void> read(Value v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  // Copies the text, so the result does not depend on the document. On a refusal out keeps what it
  // held.
  out.assign(v.as_string());
  return {};
}

Result<void> read(Value v, bool& out) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

namespace {

template <typename T>
Result<void> read_unsigned(Value v, T& out, std::string_view name) {
  switch (v.kind()) {
    case Kind::Uint64:
      // 70000 for a u16 is a bad value, not a bad type.
      if (v.as_uint64() > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
      out = static_cast<T>(v.as_uint64());
      return {};
    // Int64 nodes are negative, so none fits an unsigned target.
    case Kind::Int64: return fail(invalid_value(v, name));
    // A number written with a fraction or exponent is a Double and is refused as a type, even 1.0.
    default: return fail(invalid_type(v, name));
  }
}

template <typename T>
Result<void> read_signed(Value v, T& out, std::string_view name) {
  switch (v.kind()) {
    case Kind::Uint64:
      // Compared as unsigned, so a value above the int64 range is caught before the cast could
      // turn it negative.
      if (v.as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(v, name));
      out = static_cast<T>(v.as_uint64());
      return {};
    case Kind::Int64:
      // The value is negative here, so the lower bound alone can be broken: -3000000000 is refused
      // for an i32.
      if (v.as_int64() < std::numeric_limits<T>::min()) return fail(invalid_value(v, name));
      out = static_cast<T>(v.as_int64());
      return {};
    default: return fail(invalid_type(v, name));
  }
}

}  // namespace

Result<void> read(Value v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Result<void> read(Value v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Result<void> read(Value v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
Result<void> read(Value v, std::int64_t& out) { return read_signed(v, out, "i64"); }
Result<void> read(Value v, std::int32_t& out) { return read_signed(v, out, "i32"); }

Result<void> read(Value v, double& out) {
  // Integers are accepted as well; as_double converts them.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}

Result<void> read(Value v, Document& out) {
  out = Decode::doc(v).extract(v);
  return {};
}

// Gives the position of the string in names, so the caller's list must follow the order in which
// it interprets the index. The comparison is exact, case included.
Result<std::size_t> read_variant(Value v, std::span<const std::string_view> names) {
  if (!v.is_string())
    // A name was wanted; the reader refuses before taking the value in.
    return fail(decode_error("expected value", Decode::at(v, Decode::node(v).begin + 1)));
  std::string_view s = v.as_string();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  std::string expected = names.empty() ? "there are no variants" : "expected " + one_of(names);
  return fail(decode_error(fmt::format("unknown variant `{}`, {}", s, expected), v.end_position()));
}

Record::Record(std::string_view name, UnknownFields unknown, DuplicateFields duplicates)
    : name_(name), unknown_(unknown), duplicates_(duplicates) {
  fields_.reserve(16);
}

// The order of the calls matters: it is the order in which the array form is read and in which
// messages list the fields.
Record& Record::add(std::string_view key, bool required, Reader reader) {
  fields_.push_back(Field{key, required, std::move(reader)});
  return *this;
}

std::string Record::expected_fields() const {
  if (fields_.empty()) return "there are no fields";
  std::vector<std::string_view> names;
  names.reserve(fields_.size());
  for (const Field& f : fields_) names.push_back(f.key);
  return "expected " + one_of(names);
}

// Accepts an object, matched by name, or an array, matched by position. Readers run as their
// values are met, so on a failure the fields before it have already been read.
Result<void> Record::decode(Value v) const {
  if (v.is_object()) {
    // One flag per field, by its index in fields_; it serves both the duplicate check and the
    // search for missing fields.
    std::vector<bool> seen(fields_.size());
    for (Member m : v.members()) {
      std::string_view key = m.key();
      auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == key; });
      if (it == fields_.end()) {
        if (unknown_ == UnknownFields::Refuse)
          return fail(decode_error(fmt::format("unknown field `{}`, {}", key, expected_fields()), m.key_position()));
        // The value of an ignored field is skipped without being looked at.
        continue;
      }
      auto index = static_cast<std::size_t>(it - fields_.begin());
      if (seen[index] && duplicates_ == DuplicateFields::Refuse)
        return fail(decode_error(fmt::format("duplicate field `{}`", key), m.key_position()));
      // Where duplicates are allowed the reader simply runs again on the later value.
      seen[index] = true;
      auto r = it->reader(m.value());
      if (!r) return r;
    }
    // Reports the first missing field in the order of add(), at the end of the object, where its
    // absence is certain.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !seen[i])
        return fail(decode_error(fmt::format("missing field `{}`", fields_[i].key), v.end_position()));
    return {};
  }
  if (v.is_array()) {
    auto it = v.elements().begin();
    auto end = v.elements().end();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (it == end) {
        // When the array runs out, optional fields are left unread. For a required one i is its
        // index: two required fields and "[1]" give "invalid length 1" with 2 elements expected.
        if (!fields_[i].required) continue;
        std::size_t n = fields_.size();
        return fail(decode_error(
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, name_, n, n == 1 ? "" : "s"),
            v.end_position()));
      }
      auto r = fields_[i].reader(*it);
      if (!r) return r;
      ++it;
    }
    // Elements beyond the declared fields are refused, with the position on the first of them,
    // whatever the rule for unknown names.
    if (it != end) return fail(decode_error("trailing characters", Decode::at(v, Decode::node(*it).begin + 1)));
    return {};
  }
  return fail(invalid_type(v, fmt::format("struct {}", name_)));
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_escaped(out, s);
  out.push_back('"');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  // Nothing precedes the first member, so it takes no comma. The Writer does not check nesting;
  // callers pair begin with end and put a key before each member's value.
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // The closed object is now an item of whatever encloses it, so a following sibling needs a
  // comma.
  need_comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  write_json_string(out_, k);
  out_.push_back(':');
  // The value comes straight after the colon, without a comma.
  need_comma_ = false;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  write_json_string(out_, s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::integer(std::int64_t n) {
  separate();
  // The longest int64 takes 20 characters with its sign. to_chars adds no terminator, so the end
  // comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::integer(std::uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::boolean(bool b) { return raw(b ? "true" : "false"); }
Writer& Writer::null() { return raw("null"); }
// Appends the text unescaped and unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

// Calls itself for children, so the stack depth follows the nesting of the value. Member order and
// repeated names are kept.
Writer& Writer::value(Value v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::Int64:
    case Kind::Uint64:
    // Writes the source spelling, so 1.50 or a long fraction comes out unchanged, with no rounding
    // through a double.
    case Kind::Double: return raw(v.number_text());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (Value e : v.elements()) value(e);
      return end_array();
    case Kind::Object:
      begin_object();
      for (Member m : v.members()) {
        key(m.key());
        value(m.value());
      }
      return end_object();
  }
  return *this;
}

// Drops the white space between tokens. Strings are escaped anew from their decoded text, so their
// spelling may differ from the source.
std::string to_compact(Value v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}

}  // namespace marlith::platform::json
