// multipart.hpp: a streaming multipart/form-data parser (RFC 7578, RFC 2046): bytes are
// pushed in as they arrive, events are pulled out, so a coroutine reading a request body
// can await between events (a spool write, the next body chunk) without callbacks.
//
//   Parser p(boundary, limits);
//   for (;;) {
//     auto ev = p.next();
//     if (!ev) ...refuse...;
//     switch (ev->kind) {
//       case EventKind::NeedInput: { auto chunk = co_await read(); chunk empty ? p.finish() : p.feed(chunk); break; }
//       case EventKind::PartBegin: ...p.part()...; break;
//       case EventKind::PartData: ...ev->data...; break;
//       case EventKind::PartEnd: ...; break;
//       case EventKind::End: co_return ...;
//     }
//   }
//
// Memory stays bounded by one fed chunk plus one header section: part data is handed out
// as it arrives, holding back only the bytes that may begin a delimiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform::multipart {

// The boundary of a `multipart/form-data` Content-Type value. Fails (InvalidInput) for
// another media type, a missing, repeated or empty boundary, one longer than 70 bytes,
// one holding characters outside RFC 2046's set or ending in a space, and for a
// malformed parameter list.
[[nodiscard]] Result<std::string> boundary_from_content_type(std::string_view content_type);

struct Limits {
  std::size_t max_parts = 4096;
  std::size_t max_header_bytes = 16 * 1024;  // one part's header lines, line ends included
  std::size_t max_headers = 32;              // header lines of one part
  std::size_t max_preamble_bytes = 4096;     // before the first boundary
  std::size_t max_epilogue_bytes = 4096;     // after the closing boundary
};

// What a part's header section says.
struct PartHeaders {
  std::string name;                     // Content-Disposition `name`; empty when absent
  std::optional<std::string> filename;  // Content-Disposition `filename`, unescaped
  std::optional<std::string> content_type;
  // Every header line in order, names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class EventKind : std::uint8_t {
  NeedInput,  // feed() more bytes, or finish() at the end of the body
  PartBegin,  // a part's headers are read: see part()
  PartData,   // some of the current part's content in `data` (never empty)
  PartEnd,    // the current part is complete
  End,        // the closing boundary was read and the input is finished
};

struct Event {
  EventKind kind = EventKind::NeedInput;
  // PartData only; valid until the next call of feed(), finish() or next().
  std::string_view data;
};

class Parser {
 public:
  // `boundary` as boundary_from_content_type() returns it.
  explicit Parser(std::string boundary, Limits limits = {});

  // Appends body bytes. Call when next() asked for input; feeding earlier only grows
  // the buffer.
  void feed(std::string_view bytes);
  // Marks the end of the body.
  void finish();
  // Gives back the buffer's storage, keeping its unread bytes: for a caller about to
  // wait long for input. Call when next() asked for input.
  void release_buffer();

  // The next event. Fails (InvalidInput) for a malformed body: bytes after a boundary
  // other than padding and a line end, a header line without CRLF or of bad syntax, a
  // part without a form-data Content-Disposition, repeated Content-Disposition or
  // Content-Type headers or parameters, a header section or preamble or epilogue over
  // its cap, too many headers or parts, and input ending before the closing boundary.
  // After a failure every call fails the same way.
  [[nodiscard]] Result<Event> next();

  // The current part's headers, from PartBegin until the next PartBegin.
  const PartHeaders& part() const { return part_; }
  // Parts begun so far.
  std::size_t parts_seen() const { return parts_; }
  // True between PartBegin and PartEnd, and after a failure inside a part's content.
  bool in_part() const { return state_ == State::Content; }

 private:
  enum class State : std::uint8_t {
    Start,          // before the first boundary
    Preamble,       // skipping bytes up to the first delimiter
    AfterBoundary,  // a boundary was read: "--" closes, anything else opens a part
    Padding,        // padding and CRLF before a part's headers
    Headers,        // header lines up to the empty line
    Content,        // part data up to the next delimiter
    AfterClose,     // padding and CRLF after the closing boundary
    Epilogue,       // skipping bytes after it
    Done,
  };

  // One state's step over the unread bytes: the event or failure next() answers, or
  // none when the state moved on and the next one is to run.
  using Step = std::optional<Result<Event>>;
  Step start(std::string_view view);
  Step preamble(std::string_view view);
  Step after_boundary(std::string_view view);
  Step padding(std::string_view view);  // after a boundary, and after the closing one
  Step headers(std::string_view view);
  Step content(std::string_view view);
  Step epilogue(std::string_view view);

  Result<Event> fail_with(Error e);
  Result<void> take_header_line(std::string_view line);

  std::string boundary_;
  std::string delimiter_;  // CRLF "--" boundary
  Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unread bytes in buf_
  bool finished_ = false;
  State state_ = State::Start;
  std::size_t padding_ = 0;  // transport padding seen after the current boundary
  std::size_t preamble_ = 0;
  std::size_t epilogue_ = 0;
  std::size_t header_bytes_ = 0;
  std::size_t line_scanned_ = 0;  // Headers: bytes of the current line already searched
  std::size_t parts_ = 0;
  bool has_disposition_ = false;
  PartHeaders part_;
  std::optional<Error> error_;
};

// Caps of a form read by FormReader.
struct FieldLimit {
  std::string name;
  std::size_t max_bytes = 0;
};

struct FormLimits {
  std::size_t field_bytes = 64 * 1024;              // each text value, unless listed below
  std::vector<FieldLimit> field_bytes_for;          // per-name caps, exact names
  std::size_t total_text_bytes = 32 * 1024 * 1024;  // every kept value, replaced ones included
  std::size_t max_field_names = 256;                // distinct names kept
  std::vector<std::string> file_fields;             // exact part names streamed out as files
  std::size_t max_file_parts = std::numeric_limits<std::size_t>::max();
  Limits multipart;
};

// Why a form was refused, for callers that answer each cause differently.
enum class FormFailure : std::uint8_t {
  None,
  Syntax,            // the parser's failure; see FormReader::in_file_part()
  FieldTooLarge,     // "Form field '{}' is too large"
  TextTooLarge,      // "Metadata fields too large"
  TooManyFields,     // "Too many metadata fields"
  TooManyFileParts,  // "Form has too many file parts"
};

enum class FormEventKind : std::uint8_t {
  NeedInput,  // feed() or finish()
  FileBegin,  // a file part begins: see file_part()
  FileData,   // some of its bytes in `data`
  FileEnd,    // the file part is complete
  End,        // the form is complete: see fields()
};

struct FormEvent {
  FormEventKind kind = FormEventKind::NeedInput;
  std::string_view data;  // FileData only; valid until the next call
};

// A form over Parser: parts named in `file_fields` stream out as file events; every
// other part is a text field held in memory under the caps. At the end of a text part
// an empty value or one that is not UTF-8 is dropped, as if never sent; otherwise its
// length counts against `total_text_bytes`, then its name against `max_field_names`,
// and it replaces any earlier value of that name.
class FormReader {
 public:
  FormReader(std::string boundary, FormLimits limits);

  void feed(std::string_view bytes) { parser_.feed(bytes); }
  void release_buffer() { parser_.release_buffer(); }
  void finish() { parser_.finish(); }

  // The next event; a failure carries the message of failure()'s cause (InvalidInput)
  // and repeats on every later call.
  [[nodiscard]] Result<FormEvent> next();

  // The current file part's headers, from FileBegin to FileEnd.
  const PartHeaders& file_part() const { return parser_.part(); }
  // True between FileBegin and FileEnd, and after a failure within a file part.
  bool in_file_part() const { return in_file_; }
  FormFailure failure() const { return failure_; }

  const std::map<std::string, std::string>& fields() const { return fields_; }
  std::map<std::string, std::string> take_fields() { return std::move(fields_); }

 private:
  Result<FormEvent> refuse(FormFailure why, Error e);
  std::size_t limit_for(std::string_view name) const;
  bool is_file_field(std::string_view name) const;

  Parser parser_;
  FormLimits limits_;
  std::map<std::string, std::string> fields_;
  std::size_t total_text_ = 0;
  std::size_t file_parts_ = 0;
  bool in_file_ = false;
  std::string text_name_;
  std::string text_;
  std::size_t text_limit_ = 0;
  FormFailure failure_ = FormFailure::None;
  std::optional<Error> error_;
};

}  // namespace marlith::platform::multipart
