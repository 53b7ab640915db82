// multipart.cpp: the multipart/form-data state machine, header-parameter parsing and the form reader.
#include "platform/multipart.hpp"

#include <algorithm>
#include <set>

#include "platform/ascii.hpp"
#include "platform/unicode.hpp"

namespace marlith::platform::multipart {
namespace {

// Turns a multipart/form-data body that arrives in arbitrary pieces into a stream of events.
// Parser keeps its unread bytes in buf_ from pos_ on, and next() runs the step function of the
// current state until one yields an event or a failure; a step that returns nullopt has changed
// state or consumed input, so the loop runs again. FormReader pulls those events, passes file
// parts through and gathers the other parts into fields_. Both store their first failure in error_
// and repeat it on later calls. After NeedInput the caller must feed bytes or call finish() before
// asking again.
constexpr std::size_t kMaxBoundary = 70;
// Transport padding is legal after a boundary; more than this is no honest client.
constexpr std::size_t kMaxPadding = 256;

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Space is accepted here because it may stand inside a boundary; boundary_from_content_type()
// rejects it separately as the last character.
bool is_bchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Reads `type *( OWS ";" OWS name OWS "=" OWS ( token / quoted-string ) ) OWS`, the shape
// shared by Content-Type and Content-Disposition values.
class ParamReader {
 public:
  explicit ParamReader(std::string_view s) : s_(s) {}

  // May return an empty view, which callers treat as a syntax error. The result points into the
  // text given to the constructor, so it must not outlive that text.
  std::string_view token() {
    std::size_t n = 0;
    while (n < s_.size() && is_tchar(s_[n])) ++n;
    auto t = s_.substr(0, n);
    s_.remove_prefix(n);
    return t;
  }

  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  void skip_ows() {
    while (!s_.empty() && ascii::is_ows(s_.front())) s_.remove_prefix(1);
  }

  bool at_end() const { return s_.empty(); }

  // The next parameter, none at the end of the value; fails for malformed text.
  Result<std::optional<std::pair<std::string, std::string>>> next_param(std::string_view what) {
    skip_ows();
    if (at_end()) return std::nullopt;
    // This also catches junk after the previous value: in name="a"b the first call stops after the
    // closing quote, and the next call finds b where ';' is required.
    if (!take(';')) return fail(invalid(fmt::format("malformed {} parameters", what)));
    skip_ows();
    auto name = token();
    // A trailing semicolon ends up here, since nothing follows it that could be a name.
    if (name.empty()) return fail(invalid(fmt::format("malformed {} parameters", what)));
    skip_ows();
    if (!take('=')) return fail(invalid(fmt::format("{} parameter '{}' has no value", what, name)));
    skip_ows();
    std::string value;
    if (take('"')) {
      bool closed = false;
      while (!s_.empty()) {
        char c = s_.front();
        s_.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // The backslash is dropped and the byte after it is taken literally, so "a\"b" gives a"b
        // and a quote behind a backslash does not close the string. A backslash as the last byte
        // leaves closed false and fails below.
        if (c == '\\') {
          if (s_.empty()) break;
          c = s_.front();
          s_.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return fail(invalid(fmt::format("unterminated quoted {} parameter '{}'", what, name)));
    } else {
      // An unquoted value must have at least one character, while the quoted form may be empty.
      auto t = token();
      if (t.empty()) return fail(invalid(fmt::format("{} parameter '{}' has no value", what, name)));
      value = std::string(t);
    }
    // Lower-casing the name lets callers compare against lower-case literals and makes their
    // duplicate checks ignore case. The value keeps its case.
    return std::pair{ascii::lower(name), std::move(value)};
  }

 private:
  std::string_view s_;
};

// `form-data` and its parameters, into `part`.
Result<void> parse_disposition(std::string_view value, PartHeaders& part) {
  ParamReader r(value);
  auto type = r.token();
  if (type.empty()) return fail(invalid("malformed Content-Disposition header"));
  if (!ascii::iequals(type, "form-data"))
    return fail(invalid(fmt::format("multipart part is '{}', not form-data", type)));
  std::set<std::string> seen;
  for (;;) {
    auto p = r.next_param("Content-Disposition");
    if (!p) return fail(std::move(p.error()));
    if (!*p) return {};
    auto& [name, v] = **p;
    // Parameters that are otherwise ignored are recorded too, so repeating an unknown one also
    // fails. A name such as filename* is distinct from filename and is not stored.
    if (!seen.insert(name).second)
      return fail(invalid(fmt::format("repeated Content-Disposition parameter '{}'", name)));
    if (name == "name") part.name = std::move(v);
    else if (name == "filename") part.filename = std::move(v);
  }
}

}  // namespace

Result<std::string> boundary_from_content_type(std::string_view content_type) {
  ParamReader r(ascii::trim_ows(content_type));
  auto type = r.token();
  // '/' is not a token character, so the first token stops in front of it and the subtype is read
  // as a second token.
  bool slash = r.take('/');
  auto subtype = r.token();
  if (!slash || !ascii::iequals(type, "multipart") || !ascii::iequals(subtype, "form-data"))
    return fail(invalid("Content-Type is not multipart/form-data"));
  std::optional<std::string> boundary;
  for (;;) {
    auto p = r.next_param("Content-Type");
    if (!p) return fail(std::move(p.error()));
    if (!*p) break;
    // Other parameters are skipped, but next_param() has already required them to be well formed.
    if ((*p)->first != "boundary") continue;
    if (boundary) return fail(invalid("Content-Type has more than one boundary"));
    boundary = std::move((*p)->second);
  }
  // The empty case can arise only from boundary="", because an unquoted empty value has already
  // failed in next_param().
  if (!boundary || boundary->empty()) return fail(invalid("multipart/form-data Content-Type has no boundary"));
  if (boundary->size() > kMaxBoundary)
    return fail(invalid(fmt::format("multipart boundary is longer than {} bytes", kMaxBoundary)));
  if (!std::all_of(boundary->begin(), boundary->end(), is_bchar) || boundary->back() == ' ')
    return fail(invalid("multipart boundary holds a character that is not allowed"));
  return std::move(*boundary);
}

// delimiter_ is built from the member boundary_, as the parameter has been moved from by then;
// boundary_ must therefore stay declared before delimiter_. A boundary of x gives the five bytes
// CR LF - - x.
Parser::Parser(std::string boundary, Limits limits)
    : boundary_(std::move(boundary)), delimiter_("\r\n--" + boundary_), limits_(limits) {}

void Parser::feed(std::string_view bytes) {
  // Consumed bytes are dropped here and not after each event, because a PartData view points into
  // buf_ and has to survive until the next call. line_scanned_ counts from pos_, so it stays right
  // after the erase.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Only sets a flag. Steps that would otherwise ask for input check it and then either complete or
// fail.
void Parser::finish() { finished_ = true; }

void Parser::release_buffer() {
  std::string rest = buf_.substr(pos_);
  buf_ = std::move(rest);  // a short string lives in the object
  pos_ = 0;
}

Result<Event> Parser::fail_with(Error e) {
  error_ = e;
  return fail(std::move(e));
}

namespace {

constexpr Event kNeedInput{EventKind::NeedInput, {}};

}  // namespace

Parser::Step Parser::start(std::string_view view) {
  // The body may open with the boundary itself, without the CRLF of later delimiters.
  std::string_view dash = std::string_view(delimiter_).substr(2);
  if (view.size() >= dash.size()) {
    if (view.starts_with(dash)) {
      pos_ += dash.size();
      state_ = State::AfterBoundary;
    } else {
      // pos_ stays put, so preamble() sees the same bytes again. A body that opens with CRLF
      // before its first boundary takes this way and is matched there at offset 0.
      state_ = State::Preamble;
    }
    return std::nullopt;
  }
  // Too few bytes for a full comparison. With boundary x, "--" could still become "--x" and waits,
  // while "-a" cannot and goes straight to the preamble.
  if (!dash.starts_with(view)) {
    state_ = State::Preamble;
    return std::nullopt;
  }
  if (finished_) return fail_with(invalid("multipart body ends before its first boundary"));
  return kNeedInput;
}

Parser::Step Parser::preamble(std::string_view view) {
  auto at = view.find(delimiter_);
  // Without a match, all but the last delimiter_.size() - 1 bytes can be skipped; those may be the
  // start of a delimiter whose rest has not arrived. With a 5-byte delimiter and 10 bytes in view,
  // 6 are skipped and 4 kept.
  std::size_t skip = at != std::string_view::npos       ? at
                     : view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1)
                                                        : 0;
  preamble_ += skip;
  if (preamble_ > limits_.max_preamble_bytes)
    return fail_with(invalid(
        fmt::format("multipart body has more than {} bytes before its first boundary", limits_.max_preamble_bytes)));
  if (at != std::string_view::npos) {
    pos_ += at + delimiter_.size();
    state_ = State::AfterBoundary;
    return std::nullopt;
  }
  pos_ += skip;
  if (finished_) return fail_with(invalid("multipart body ends before its first boundary"));
  return kNeedInput;
}

Parser::Step Parser::after_boundary(std::string_view view) {
  // A single '-' cannot be judged until the next byte arrives, so it waits as an empty view does.
  if (view.empty() || (view[0] == '-' && view.size() < 2)) {
    if (finished_) return fail_with(invalid("multipart body ends before its closing boundary"));
    return kNeedInput;
  }
  // Reset at each boundary, so the padding cap applies to each one separately.
  padding_ = 0;
  if (view[0] == '-') {
    if (view[1] != '-') return fail_with(invalid("unexpected bytes after a multipart boundary"));
    pos_ += 2;
    state_ = State::AfterClose;
  } else {
    state_ = State::Padding;
  }
  return std::nullopt;
}

Parser::Step Parser::padding(std::string_view view) {
  const bool closing = state_ == State::AfterClose;
  std::size_t n = 0;
  while (n < view.size() && ascii::is_ows(view[n])) ++n;
  // Padding is consumed at once even when the line end is still to come, and padding_ carries the
  // count over to the next call, so the cap holds across chunks.
  pos_ += n;
  padding_ += n;
  view.remove_prefix(n);
  if (padding_ > kMaxPadding) return fail_with(invalid("unexpected bytes after a multipart boundary"));
  if (view.empty() || (view[0] == '\r' && view.size() < 2)) {
    if (!finished_) return kNeedInput;
    // The body may end directly after the closing boundary or its padding, with no CRLF and no
    // epilogue.
    if (closing && view.empty()) {
      state_ = State::Done;
      return std::nullopt;
    }
    return fail_with(invalid("multipart body ends before its closing boundary"));
  }
  // view[1] exists whenever it is read: a lone '\r' was dealt with above, and any other first byte
  // ends the test early.
  if (view[0] != '\r' || view[1] != '\n')
    return fail_with(invalid(closing ? "unexpected bytes after the closing multipart boundary"
                                     : "unexpected bytes after a multipart boundary"));
  pos_ += 2;
  if (closing) {
    state_ = State::Epilogue;
    return std::nullopt;
  }
  if (parts_ >= limits_.max_parts)
    return fail_with(invalid(fmt::format("multipart body has more than {} parts", limits_.max_parts)));
  ++parts_;
  // The previous part's headers stay readable through part() up to this point. line_scanned_ needs
  // no reset, since headers() leaves it at zero after each complete line.
  part_ = PartHeaders{};
  has_disposition_ = false;
  header_bytes_ = 0;
  state_ = State::Headers;
  return std::nullopt;
}

Parser::Step Parser::headers(std::string_view view) {
  // Resume the search where the last one stopped, so a line that arrives a byte at a
  // time is not rescanned from its start.
  auto lf = view.find('\n', line_scanned_);
  line_scanned_ = 0;
  // An unfinished line counts with all the bytes seen so far, so an overlong line fails before its
  // line end arrives and buf_ cannot grow without limit.
  std::size_t line_bytes = lf == std::string_view::npos ? view.size() : lf + 1;
  // Compares with what is left of the cap, so no sum can overflow. With 16384 allowed and 16000
  // used, the line may take 384 bytes.
  if (line_bytes > limits_.max_header_bytes - std::min(header_bytes_, limits_.max_header_bytes))
    return fail_with(invalid(fmt::format("multipart part headers are larger than {} bytes", limits_.max_header_bytes)));
  if (lf == std::string_view::npos) {
    if (finished_) return fail_with(invalid("multipart body ends inside a part's headers"));
    line_scanned_ = view.size();
    return kNeedInput;
  }
  // Testing lf == 0 first keeps view[lf - 1] in range. A bare LF is refused.
  if (lf == 0 || view[lf - 1] != '\r') return fail_with(invalid("multipart header line does not end in CRLF"));
  header_bytes_ += line_bytes;
  std::string_view line = view.substr(0, lf - 1);
  pos_ += line_bytes;
  // Each non-empty line is handled on its own and returns nullopt, which makes next() call this
  // step again for the following line.
  if (!line.empty()) {
    auto taken = take_header_line(line);
    if (!taken) return fail_with(std::move(taken.error()));
    return std::nullopt;
  }
  if (!has_disposition_) return fail_with(invalid("multipart part has no Content-Disposition header"));
  state_ = State::Content;
  return Event{EventKind::PartBegin, {}};
}

Parser::Step Parser::content(std::string_view view) {
  auto at = view.find(delimiter_);
  // Data in front of a delimiter is handed out first, so the end of a part is seen on a later call
  // with the delimiter at offset 0. "abc" plus delimiter gives PartData "abc", then PartEnd; an
  // empty part gives PartEnd alone.
  if (at == 0) {
    pos_ += delimiter_.size();
    state_ = State::AfterBoundary;
    return Event{EventKind::PartEnd, {}};
  }
  std::size_t safe = at;
  if (at == std::string_view::npos) {
    // Hold back a tail that may be the start of a delimiter split across chunks.
    safe = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
    // Moves forward to the first '\r' whose whole tail is a prefix of the delimiter. With boundary
    // x and "hello\r\n" in view, the scan starts at 3, stops at 5, releases "hello" and keeps the
    // CRLF. Ordinary data is thus released completely.
    while (safe < view.size() && !(view[safe] == '\r' && std::string_view(delimiter_).starts_with(view.substr(safe))))
      ++safe;
  }
  if (safe > 0) {
    pos_ += safe;
    return Event{EventKind::PartData, view.substr(0, safe)};
  }
  if (finished_) return fail_with(invalid("multipart body ends inside a part"));
  return kNeedInput;
}

Parser::Step Parser::epilogue(std::string_view view) {
  // Bytes here are counted and thrown away, whatever they hold. Done is reached only after
  // finish(), so the cap covers all that follows.
  epilogue_ += view.size();
  pos_ += view.size();
  if (epilogue_ > limits_.max_epilogue_bytes)
    return fail_with(invalid(
        fmt::format("multipart body has more than {} bytes after its closing boundary", limits_.max_epilogue_bytes)));
  if (!finished_) return kNeedInput;
  state_ = State::Done;
  return std::nullopt;
}

Result<Event> Parser::next() {
  if (error_) return fail(*error_);
  for (;;) {
    // Taken anew on each pass, because the step before may have moved pos_.
    std::string_view view = std::string_view(buf_).substr(pos_);
    Step out;
    switch (state_) {
      case State::Start: out = start(view); break;
      case State::Preamble: out = preamble(view); break;
      case State::AfterBoundary: out = after_boundary(view); break;
      case State::Padding:
      case State::AfterClose: out = padding(view); break;
      case State::Headers: out = headers(view); break;
      case State::Content: out = content(view); break;
      case State::Epilogue: out = epilogue(view); break;
      case State::Done: return Event{EventKind::End, {}};
    }
    if (out) return std::move(*out);
  }
}

Result<void> Parser::take_header_line(std::string_view line) {
  // The line must not be empty, as front() is read at once; headers() handles the empty line
  // itself.
  if (ascii::is_ows(line.front())) return fail(invalid("folded multipart header line"));
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar))
    return fail(invalid("malformed multipart header line"));
  std::string_view raw = line.substr(colon + 1);
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 text through.
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
      }))
    return fail(invalid("multipart header holds a control character"));
  if (part_.headers.size() >= limits_.max_headers)
    return fail(invalid(fmt::format("multipart part has more than {} headers", limits_.max_headers)));
  std::string name = ascii::lower(line.substr(0, colon));
  std::string_view value = ascii::trim_ows(raw);
  if (name == "content-disposition") {
    if (has_disposition_) return fail(invalid("multipart part has more than one Content-Disposition header"));
    has_disposition_ = true;
    // Writes name and filename straight into part_. A failure may leave it half filled, but the
    // parser then answers nothing but that error.
    auto parsed = parse_disposition(value, part_);
    if (!parsed) return parsed;
  } else if (name == "content-type") {
    if (part_.content_type) return fail(invalid("multipart part has more than one Content-Type header"));
    part_.content_type = std::string(value);
  }
  part_.headers.emplace_back(std::move(name), std::string(value));
  return {};
}

// parser_ copies limits.multipart before limits is moved into limits_, which holds because parser_
// is declared first.
FormReader::FormReader(std::string boundary, FormLimits limits)
    : parser_(std::move(boundary), limits.multipart), limits_(std::move(limits)) {}

// Names match exactly, and the first entry wins if one is listed twice.
std::size_t FormReader::limit_for(std::string_view name) const {
  for (const auto& f : limits_.field_bytes_for)
    if (f.name == name) return f.max_bytes;
  return limits_.field_bytes;
}

bool FormReader::is_file_field(std::string_view name) const {
  return std::find(limits_.file_fields.begin(), limits_.file_fields.end(), name) != limits_.file_fields.end();
}

Result<FormEvent> FormReader::refuse(FormFailure why, Error e) {
  failure_ = why;
  error_ = e;
  return fail(std::move(e));
}

Result<FormEvent> FormReader::next() {
  if (error_) return fail(*error_);
  for (;;) {
    auto ev = parser_.next();
    if (!ev) return refuse(FormFailure::Syntax, std::move(ev.error()));
    switch (ev->kind) {
      case EventKind::NeedInput: return FormEvent{FormEventKind::NeedInput, {}};

      case EventKind::PartBegin: {
        const std::string& name = parser_.part().name;
        if (is_file_field(name)) {
          if (file_parts_ >= limits_.max_file_parts)
            return refuse(FormFailure::TooManyFileParts, invalid("Form has too many file parts"));
          ++file_parts_;
          in_file_ = true;
          return FormEvent{FormEventKind::FileBegin, {}};
        }
        text_name_ = name;
        text_.clear();
        text_limit_ = limit_for(name);
        continue;
      }

      case EventKind::PartData:
        if (in_file_) return FormEvent{FormEventKind::FileData, ev->data};
        // This check keeps text_ at or below text_limit_, so the subtraction cannot wrap. With a
        // limit of 10 and 8 bytes held, a piece of 3 is refused before it is appended.
        if (ev->data.size() > text_limit_ - text_.size())
          return refuse(FormFailure::FieldTooLarge, invalid(fmt::format("Form field '{}' is too large", text_name_)));
        text_.append(ev->data);
        continue;

      case EventKind::PartEnd: {
        if (in_file_) {
          in_file_ = false;
          return FormEvent{FormEventKind::FileEnd, {}};
        }
        // A dropped value leaves an earlier value of the same name in place and uses up none of
        // the totals. text_ is cleared by the next PartBegin.
        if (text_.empty() || !is_valid_utf8(text_)) continue;
        if (text_.size() > limits_.total_text_bytes - total_text_)
          return refuse(FormFailure::TextTooLarge, invalid("Metadata fields too large"));
        // Never reduced when a value is replaced: two 10-byte values for one name count as 20.
        total_text_ += text_.size();
        auto it = fields_.find(text_name_);
        if (it == fields_.end()) {
          // Only a new name is checked, so a known field can still be replaced once the map is
          // full.
          if (fields_.size() >= limits_.max_field_names)
            return refuse(FormFailure::TooManyFields, invalid("Too many metadata fields"));
          fields_.emplace(std::move(text_name_), std::move(text_));
        } else {
          it->second = std::move(text_);
        }
        // Both strings may have been moved from; clearing puts them in a known state.
        text_.clear();
        text_name_.clear();
        continue;
      }

      case EventKind::End: return FormEvent{FormEventKind::End, {}};
    }
  }
}

}  // namespace marlith::platform::multipart
