/*
 * Feeds multipart/form-data bodies to the incremental Parser and to FormReader and compares what
 * comes out with expected text. transcript() and read_form() run the same loop: call next(), hand
 * over a chunk when input is asked for, call finish() once the chunks are used up, and note the
 * events in a string until the end or an error. A Chunker decides how the body is cut, so the
 * table tests run each body whole and byte by byte and demand the same string, error text
 * included. Other tests cover the Content-Type boundary, large content and calls after a failure.
 */
#include "platform/multipart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace marlith::platform::multipart {
namespace {

// ---- Content-Type boundary ----

struct BoundaryCase {
  std::string_view content_type;
  std::string_view boundary;  // empty: refused with `error`
  std::string_view error = {};
};

// One boundary at the longest length accepted and one a byte beyond it.
const std::string k70(70, 'b');
const std::string k71(71, 'b');

TEST(MultipartBoundary, FromContentType) {
  // Named strings rather than temporaries, because the cases hold only views into them.
  const std::string at70 = "multipart/form-data; boundary=" + k70;
  const std::string at71 = "multipart/form-data; boundary=" + k71;
  // The type and the parameter name match in any case, and blanks around `;` and `=` are dropped.
  // Quotes come off but blanks inside them stay, so `"a b:c?"` gives `a b:c?`, while `"ab "` is
  // refused for the blank at its end. A quoted empty value counts as no boundary at all; an
  // unquoted one is reported as a parameter without a value.
  const BoundaryCase cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=abc", "abc"},
      {"multipart/form-data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data ; charset=utf-8 ; boundary = xyz ", "xyz"},
      {"multipart/form-data; boundary=xyz; charset=utf-8", "xyz"},
      {"  multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {at70, k70},
      {at71, "", "multipart boundary is longer than 70 bytes"},
      {"multipart/form-data", "", "multipart/form-data Content-Type has no boundary"},
      {"multipart/form-data; boundary=\"\"", "", "multipart/form-data Content-Type has no boundary"},
      {"multipart/form-data; charset=utf-8", "", "multipart/form-data Content-Type has no boundary"},
      {"multipart/mixed; boundary=abc", "", "Content-Type is not multipart/form-data"},
      {"text/plain", "", "Content-Type is not multipart/form-data"},
      {"multipart/form-dataX; boundary=abc", "", "Content-Type is not multipart/form-data"},
      {"", "", "Content-Type is not multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b", "", "Content-Type has more than one boundary"},
      {"multipart/form-data; boundary=\"abc", "", "unterminated quoted Content-Type parameter 'boundary'"},
      {"multipart/form-data; boundary=", "", "Content-Type parameter 'boundary' has no value"},
      {"multipart/form-data; boundary", "", "Content-Type parameter 'boundary' has no value"},
      {"multipart/form-data; boundary=\"a@b\"", "", "multipart boundary holds a character that is not allowed"},
      {"multipart/form-data; boundary=\"ab \"", "", "multipart boundary holds a character that is not allowed"},
      {"multipart/form-data; boundary=abc junk", "", "malformed Content-Type parameters"},
  };
  for (const auto& c : cases) {
    auto b = boundary_from_content_type(c.content_type);
    if (c.boundary.empty()) {
      ASSERT_FALSE(b) << c.content_type;
      EXPECT_EQ(b.error().message(), c.error) << c.content_type;
      // One error kind covers all these refusals, whatever the message.
      EXPECT_TRUE(b.error().is(ErrorKind::InvalidInput));
    } else {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error().to_string();
      EXPECT_EQ(*b, c.boundary) << c.content_type;
    }
  }
}

// ---- Parser ----

// Splits a body into the chunks fed to a parser.
using Chunker = std::function<std::vector<std::string_view>(std::string_view)>;

// Here and in the other chunkers the chunks are views, so the body has to outlive them. An empty
// body still gives one empty chunk.
std::vector<std::string_view> whole(std::string_view body) { return {body}; }
// An empty body gives no chunks, so the first request for input is answered with finish().
std::vector<std::string_view> bytewise(std::string_view body) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < body.size(); ++i) out.push_back(body.substr(i, 1));
  return out;
}
// At 0 and at the full size one of the two chunks is empty; a larger `at` makes substr() throw.
Chunker split_at(std::size_t at) {
  return [at](std::string_view body) { return std::vector{body.substr(0, at), body.substr(at)}; };
}
// The generator is seeded inside the lambda, so one seed cuts a body the same way each time and a
// failing seed can be run again. Chunks are 1 to 23 bytes; the last is shortened to what is left.
Chunker random_chunks(unsigned seed) {
  return [seed](std::string_view body) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> len(1, 23);
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < body.size();) {
      std::size_t n = std::min(len(rng), body.size() - i);
      out.push_back(body.substr(i, n));
      i += n;
    }
    return out;
  };
}

// Makes control and non-ASCII bytes readable in expected strings. The casts matter where char is
// signed: 0x8b would otherwise be formatted as a negative number.
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

// Runs a body through a parser: one line per part (its headers and all its data), then
// "end", or the parts read so far and "error: ...".
std::string transcript(std::string_view body, const Chunker& chunker, Limits limits = {},
                       std::string boundary = "XyZ") {
  Parser p(std::move(boundary), limits);
  auto chunks = chunker(body);
  std::size_t next_chunk = 0;
  std::string out, data;
  for (;;) {
    auto ev = p.next();
    // Data of the unfinished part is left out, so a body cut off inside its content shows only the
    // error. Transcripts therefore agree even if chunkings differ in how much data came out before
    // the failure.
    if (!ev) return out + "error: " + ev.error().message();
    switch (ev->kind) {
      case EventKind::NeedInput:
        // One chunk per request, as the parser can give several events from a chunk before it asks
        // again. After the last chunk finish() says that no more will come, which lets the parser
        // report a body that ends too early.
        if (next_chunk < chunks.size()) p.feed(chunks[next_chunk++]);
        else p.finish();
        break;
      case EventKind::PartBegin: data.clear(); break;
      case EventKind::PartData:
        EXPECT_FALSE(ev->data.empty());
        EXPECT_TRUE(p.in_part());
        // The size of the pieces depends on the chunking, so they are joined before they are
        // compared.
        data += ev->data;
        break;
      case EventKind::PartEnd: {
        const auto& h = p.part();
        // `-` marks a missing value, so an absent filename gives `[f|-|-]` and a present but empty
        // one `[f||-]`.
        out += fmt::format("[{}|{}|{}] {}\n", h.name, h.filename ? *h.filename : "-",
                           h.content_type ? *h.content_type : "-", visible(data));
        break;
      }
      case EventKind::End: return out + "end";
    }
  }
}

// The file's data keeps starting the delimiter `\r\n--XyZ` and breaking off: `\r\n--XyYZ` differs
// only at the delimiter's last byte, and `\r\r\n--X` starts it again after a stray CR. Such bytes
// must come out as data. The CRLF right before the closing boundary belongs to the delimiter, so
// the data ends in just two CRLFs.
const std::string kTwoParts =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "demo\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"content\"; filename=\"demo-1.0.tar.gz\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\x1f\x8b\r\n--XyYZ\r\n-\r\r\n--X\r\n\r\n"
    "\r\n--XyZ--\r\n";

struct BodyCase {
  std::string_view label;
  // Owned, because some bodies are joined from pieces and a view of the result would dangle.
  std::string body;
  std::string_view expected;
};

TEST(MultipartParser, Bodies) {
  // The CRLF that ends the headers does not also start a delimiter, so content may begin with
  // `--XyZ x`. The error for a body that stops early names the place: before the first boundary,
  // after a delimiter, in the headers or in the content. `--XyZ-` at the end is a closing boundary
  // cut short, while `--XyZ-x` is unexpected bytes.
  const BodyCase cases[] = {
      {"two parts, the file's data full of near-delimiters", kTwoParts,
       "[name|-|-] demo\n"
       "[content|demo-1.0.tar.gz|application/octet-stream] \\x1f\\x8b\\r\\n--XyYZ\\r\\n-\\r\\r\\n--X\\r\\n\\r\\n\nend"},
      {"quoted-pair escapes and an unquoted name",
       "--XyZ\r\ncontent-disposition: Form-Data; name=f; filename=\"a\\\"b\\\\c;d\"\r\n\r\nx\r\n--XyZ--",
       "[f|a\"b\\c;d|-] x\nend"},
      {"no name parameter is the empty name; empty content",
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\n\r\n--XyZ--\r\n", "[|-|-] \nend"},
      {"empty filename is present; unknown parameters ignored",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"; filename*=utf-8''x\r\n\r\nx\r\n--XyZ--",
       "[f||-] x\nend"},
      {"non-ASCII filename kept as sent",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d\xc3\xa9mo.whl\"\r\n\r\nx\r\n--XyZ--",
       "[f|d\xc3\xa9mo.whl|-] x\nend"},
      {"the boundary inside content without a preceding CRLF is data",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ x--XyZ\r\n--XyZ--", "[a|-|-] --XyZ x--XyZ\nend"},
      {"preamble, padding and epilogue",
       "junk\r\n--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ-- \r\nepilogue\r\n",
       "[a|-|-] v\nend"},
      {"a body opening with CRLF", "\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",
       "[a|-|-] v\nend"},
      {"no parts at all", "--XyZ--", "end"},
      {"end inside content", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue",
       "error: multipart body ends inside a part"},
      {"end after a delimiter", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ",
       "[a|-|-] v\nerror: multipart body ends before its closing boundary"},
      {"end after a delimiter's CRLF", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ\r\n",
       "[a|-|-] v\nerror: multipart body ends inside a part's headers"},
      {"end after a single dash", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ-",
       "[a|-|-] v\nerror: multipart body ends before its closing boundary"},
      {"empty body", "", "error: multipart body ends before its first boundary"},
      {"no boundary anywhere", "hello", "error: multipart body ends before its first boundary"},
      {"another boundary", "--Other\r\n\r\n", "error: multipart body ends before its first boundary"},
      {"junk after a boundary", "--XyZjunk\r\n", "error: unexpected bytes after a multipart boundary"},
      {"a longer boundary than ours", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZZ--",
       "[a|-|-] v\nerror: unexpected bytes after a multipart boundary"},
      {"a single dash after a boundary", "--XyZ-x", "error: unexpected bytes after a multipart boundary"},
      {"junk after the closing boundary", "--XyZ--junk",
       "error: unexpected bytes after the closing multipart boundary"},
      {"bare LF after a boundary", "--XyZ\nContent-Disposition: form-data\r\n\r\n\r\n--XyZ--",
       "error: unexpected bytes after a multipart boundary"},
      {"endless padding", "--XyZ" + std::string(300, ' ') + "\r\n",
       "error: unexpected bytes after a multipart boundary"},
      {"header line ended by LF alone", "--XyZ\r\nContent-Disposition: form-data\n\r\nv\r\n--XyZ--",
       "error: multipart header line does not end in CRLF"},
      {"folded header line", "--XyZ\r\nContent-Disposition: form-data\r\nX-A: 1\r\n 2\r\n\r\nv\r\n--XyZ--",
       "error: folded multipart header line"},
      {"header without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--",
       "error: malformed multipart header line"},
      {"space before the colon", "--XyZ\r\nContent-Disposition : form-data\r\n\r\nv\r\n--XyZ--",
       "error: malformed multipart header line"},
      {"control character in a header", "--XyZ\r\nContent-Disposition: form-data; name=\"a\rb\"\r\n\r\nv\r\n--XyZ--",
       "error: multipart header holds a control character"},
      {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--",
       "error: multipart part has no Content-Disposition header"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--XyZ--",
       "error: multipart part is 'attachment', not form-data"},
      {"two Content-Disposition headers",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\ncontent-disposition: form-data; name=b\r\n\r\nv\r\n--XyZ--",
       "error: multipart part has more than one Content-Disposition header"},
      {"two Content-Type headers",
       "--XyZ\r\nContent-Disposition: form-data\r\nContent-Type: a/b\r\nContent-Type: c/d\r\n\r\nv\r\n--XyZ--",
       "error: multipart part has more than one Content-Type header"},
      {"repeated name parameter", "--XyZ\r\nContent-Disposition: form-data; name=a; NAME=b\r\n\r\nv\r\n--XyZ--",
       "error: repeated Content-Disposition parameter 'name'"},
      {"unterminated quoted filename", "--XyZ\r\nContent-Disposition: form-data; filename=\"a\\\"\r\n\r\nv\r\n--XyZ--",
       "error: unterminated quoted Content-Disposition parameter 'filename'"},
      {"parameter without a value", "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--XyZ--",
       "error: Content-Disposition parameter 'name' has no value"},
      {"missing semicolon", "--XyZ\r\nContent-Disposition: form-data name=a\r\n\r\nv\r\n--XyZ--",
       "error: malformed Content-Disposition parameters"},
  };
  Limits limits;
  for (const auto& c : cases) {
    // The first pair names its type because bare braces have none to deduce from. Fed byte by
    // byte, each delimiter, header and escape is cut at every point, so the result may not depend
    // on where a chunk ends.
    for (const auto& [how, chunker] : {std::pair<const char*, Chunker>{"whole", whole}, {"bytewise", bytewise}}) {
      EXPECT_EQ(transcript(c.body, chunker, limits), c.expected) << c.label << " (" << how << ")";
    }
  }
}

struct LimitCase {
  std::string_view label;
  // A case sets just the cap it tests; the rest keep their defaults.
  Limits limits;
  std::string body;
  std::string_view expected;
};

TEST(MultipartParser, Caps) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  const std::string header_line = "Content-Disposition: form-data; name=a\r\n";
  // The line is 40 bytes with its CRLF, and the blank line that ends the headers adds 2. So 42 is
  // the smallest cap this part passes, and one less gives the 41 named in the error.
  const std::size_t header_section = header_line.size() + 2;
  // A cap is the largest amount still accepted. The line break between preamble or epilogue and
  // the boundary is not counted: `abcd` plus CRLF passes a preamble cap of 4 and `abcde` does not.
  // The endless header line and preamble never reach their end, so the cap has to stop them while
  // they are read.
  const LimitCase cases[] = {
      {"parts at the cap", {.max_parts = 2}, part + part + "--XyZ--", "[a|-|-] v\n[a|-|-] v\nend"},
      {"one part over the cap",
       {.max_parts = 2},
       part + part + part + "--XyZ--",
       "[a|-|-] v\n[a|-|-] v\nerror: multipart body has more than 2 parts"},
      {"header section at the cap", {.max_header_bytes = header_section}, part + "--XyZ--", "[a|-|-] v\nend"},
      {"header section one byte over",
       {.max_header_bytes = header_section - 1},
       part + "--XyZ--",
       "error: multipart part headers are larger than 41 bytes"},
      {"an endless header line",
       {.max_header_bytes = 64},
       "--XyZ\r\nX: " + std::string(100, 'x'),
       "error: multipart part headers are larger than 64 bytes"},
      {"headers at the cap",
       {.max_headers = 2},
       "--XyZ\r\nContent-Disposition: form-data\r\nX-A: 1\r\n\r\n\r\n--XyZ--",
       "[|-|-] \nend"},
      {"headers over the cap",
       {.max_headers = 2},
       "--XyZ\r\nContent-Disposition: form-data\r\nX-A: 1\r\nX-B: 2\r\n\r\n\r\n--XyZ--",
       "error: multipart part has more than 2 headers"},
      {"preamble at the cap", {.max_preamble_bytes = 4}, "abcd\r\n" + part + "--XyZ--", "[a|-|-] v\nend"},
      {"preamble over the cap",
       {.max_preamble_bytes = 4},
       "abcde\r\n" + part + "--XyZ--",
       "error: multipart body has more than 4 bytes before its first boundary"},
      {"no preamble allowed",
       {.max_preamble_bytes = 0},
       "x\r\n" + part + "--XyZ--",
       "error: multipart body has more than 0 bytes before its first boundary"},
      {"an endless preamble",
       {.max_preamble_bytes = 16},
       std::string(1000, 'j'),
       "error: multipart body has more than 16 bytes before its first boundary"},
      {"epilogue at the cap", {.max_epilogue_bytes = 4}, part + "--XyZ--\r\nabcd", "[a|-|-] v\nend"},
      {"epilogue over the cap",
       {.max_epilogue_bytes = 4},
       part + "--XyZ--\r\nabcde",
       "[a|-|-] v\nerror: multipart body has more than 4 bytes after its closing boundary"},
  };
  for (const auto& c : cases) {
    for (const auto& [how, chunker] : {std::pair<const char*, Chunker>{"whole", whole}, {"bytewise", bytewise}}) {
      EXPECT_EQ(transcript(c.body, chunker, c.limits), c.expected) << c.label << " (" << how << ")";
    }
  }
}

TEST(MultipartParser, EveryChunkingGivesTheSameParts) {
  const std::string expected = transcript(kTwoParts, whole);
  // Rules out a reference that is itself an error, which the comparisons below would then confirm.
  ASSERT_EQ(expected.substr(expected.size() - 3), "end");
  EXPECT_EQ(transcript(kTwoParts, bytewise), expected);
  // Includes both ends, where one chunk is empty, so a single cut is tried at every position of
  // the body.
  for (std::size_t at = 0; at <= kTwoParts.size(); ++at)
    EXPECT_EQ(transcript(kTwoParts, split_at(at)), expected) << "split at " << at;
  // Adds bodies cut in many places at once, with chunks both shorter and longer than the 7-byte
  // delimiter.
  for (unsigned seed = 1; seed <= 200; ++seed)
    EXPECT_EQ(transcript(kTwoParts, random_chunks(seed)), expected) << "seed " << seed;
}

TEST(MultipartParser, StreamsLargeContentInChunkSizedPieces) {
  // Content full of CRs, so the held-back tail keeps being tried.
  std::string content;
  // 4 MiB with a CR at every seventh byte, each a possible start of the delimiter. There is no LF,
  // so none of them becomes one.
  for (std::size_t i = 0; i < (4u << 20); ++i) content.push_back(i % 7 == 0 ? '\r' : static_cast<char>('a' + i % 26));
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=file; filename=x\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  constexpr std::size_t kChunk = 64 * 1024;
  Parser p("XyZ");
  std::size_t fed = 0, pieces = 0, largest = 0;
  std::string got;
  bool ended = false;
  while (!ended) {
    auto ev = p.next();
    ASSERT_TRUE(ev) << ev.error().to_string();
    switch (ev->kind) {
      case EventKind::NeedInput:
        if (fed < body.size()) {
          std::size_t n = std::min(kChunk, body.size() - fed);
          p.feed(std::string_view(body).substr(fed, n));
          fed += n;
        } else {
          p.finish();
        }
        break;
      case EventKind::PartData:
        ++pieces;
        largest = std::max(largest, ev->data.size());
        got += ev->data;
        break;
      case EventKind::End: ended = true; break;
      default: break;
    }
  }
  // Compared with == under EXPECT_TRUE, so a mismatch does not print megabytes of content.
  EXPECT_TRUE(got == content);
  // At least 64 pieces, 4 MiB over 64 KiB: the content has to be handed over as it comes in, not
  // gathered until the part ends.
  EXPECT_GE(pieces, content.size() / kChunk);
  // The delimiter `\r\n--XyZ` has 7 bytes, so a held-back beginning of it fits in the 8 extra
  // bytes.
  EXPECT_LE(largest, kChunk + 8);  // a chunk plus the held-back tail of the one before
}

TEST(MultipartParser, FailureRepeats) {
  Parser p("XyZ");
  p.feed("--XyZjunk");
  auto first = p.next();
  ASSERT_FALSE(first);
  // Feeding after a failure is accepted but changes nothing: the parser gives its first error
  // again.
  p.feed("\r\n");
  auto again = p.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
}

TEST(MultipartParser, KeepsEveryHeader) {
  Parser p("b");
  // Nothing follows the blank line, so PartBegin has to come as soon as the headers are complete.
  p.feed("--b\r\nContent-Disposition: form-data; name=x\r\nX-Extra:  v  \r\n\r\n");
  auto ev = p.next();
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->kind, EventKind::PartBegin);
  using H = std::vector<std::pair<std::string, std::string>>;
  // Names come out in lower case and values without the blanks around them. The extra header is
  // kept too, in the order sent.
  EXPECT_EQ(p.part().headers, (H{{"content-disposition", "form-data; name=x"}, {"x-extra", "v"}}));
  // A part counts from its beginning; its end has not been seen here.
  EXPECT_EQ(p.parts_seen(), 1u);
}

// ---- FormReader ----

struct FormRun {
  std::string outcome;  // file events and the end, or the error
  std::map<std::string, std::string> fields;
  FormFailure failure = FormFailure::None;
  // Whether the reader stood inside a file part when the run stopped.
  bool in_file = false;
};

// Drives a FormReader as transcript() drives a Parser. Text fields give no events of their own:
// they gather in the reader and are taken out at the end, so `outcome` shows files only.
FormRun read_form(std::string_view body, const FormLimits& limits, const Chunker& chunker) {
  FormReader r("XyZ", limits);
  auto chunks = chunker(body);
  std::size_t next_chunk = 0;
  FormRun run;
  for (;;) {
    auto ev = r.next();
    if (!ev) {
      // Appended to what came before: a file cut short reads `file file[a.whl] partialerror: ...`,
      // which shows that its bytes were passed on before the failure.
      run.outcome += "error: " + ev.error().message();
      break;
    }
    if (ev->kind == FormEventKind::NeedInput) {
      if (next_chunk < chunks.size()) r.feed(chunks[next_chunk++]);
      else r.finish();
    } else if (ev->kind == FormEventKind::FileBegin) {
      run.outcome += fmt::format("file {}[{}] ", r.file_part().name, r.file_part().filename.value_or("-"));
    } else if (ev->kind == FormEventKind::FileData) {
      run.outcome += ev->data;
    } else if (ev->kind == FormEventKind::FileEnd) {
      run.outcome += "; ";
    } else {
      run.outcome += "end";
      break;
    }
  }
  run.fields = r.take_fields();
  run.failure = r.failure();
  run.in_file = r.in_file_part();
  return run;
}

// Ends in a CRLF that belongs to the next delimiter and not to the value, so parts can be joined
// with `+` and closed with `kClose`. The arguments go in unescaped; a quote in `name` would end
// the parameter early.
std::string field(std::string_view name, std::string_view value) {
  return fmt::format("--XyZ\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", name, value);
}
std::string file(std::string_view name, std::string_view filename, std::string_view data) {
  return fmt::format("--XyZ\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n\r\n{}\r\n", name,
                     filename, data);
}
// Has no CRLF in front, as field() and file() already end in one.
const std::string kClose = "--XyZ--\r\n";

struct FormCase {
  std::string_view label;
  std::string body;
  std::string_view outcome;
  // Compared only for cases that expect no failure; the failing ones leave it empty.
  std::map<std::string, std::string> fields;
  FormFailure failure = FormFailure::None;
  bool in_file = false;
};

TEST(MultipartForm, Fields) {
  // Small caps so each boundary is a few bytes: text 8, "big" 16, total 24, 3 names, 1 file part.
  const FormLimits limits{.field_bytes = 8,
                          .field_bytes_for = {{"big", 16}},
                          .total_text_bytes = 24,
                          .max_field_names = 3,
                          .file_fields = {"file", "content"},
                          .max_file_parts = 1,
                          .multipart = {}};
  using F = FormFailure;
  // A part is a file by its name, with or without a filename, and `file` and `content` share the
  // cap of one. Each stored text counts toward the total even when it replaces another: three
  // values of 8 make 24 and pass, one more byte makes 25 and fails. Values that are empty or not
  // UTF-8 are dropped before they count, for the total as for the number of names, so an empty `d`
  // is accepted after three names.
  const FormCase cases[] = {
      {"fields and a file",
       field("name", "demo") + file("content", "d.whl", "PK\r\n--X") + field("version", "1.0") + kClose,
       "file content[d.whl] PK\r\n--X; end",
       {{"name", "demo"}, {"version", "1.0"}}},
      {"a file part without a filename",
       "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nx\r\n" + kClose,
       "file file[-] x; end",
       {}},
      {"names are exact: File is text", field("File", "x") + kClose, "end", {{"File", "x"}}},
      {"a nameless part is the empty name",
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n" + kClose,
       "end",
       {{"", "v"}}},
      {"the last value wins", field("a", "1") + field("a", "2") + kClose, "end", {{"a", "2"}}},
      {"empty and non-UTF-8 values leave the earlier one",
       field("a", "1") + field("a", "") + field("a", "\xff") + field("b", "") + kClose,
       "end",
       {{"a", "1"}}},
      {"a value at its cap", field("a", "12345678") + kClose, "end", {{"a", "12345678"}}},
      {"a value over its cap",
       field("a", "123456789") + kClose,
       "error: Form field 'a' is too large",
       {},
       F::FieldTooLarge},
      {"a per-name cap", field("big", "0123456789abcdef") + kClose, "end", {{"big", "0123456789abcdef"}}},
      {"over a per-name cap",
       field("big", "0123456789abcdefg") + kClose,
       "error: Form field 'big' is too large",
       {},
       F::FieldTooLarge},
      {"kept text at the total",
       field("a", "12345678") + field("a", "12345678") + field("b", "12345678") + kClose,
       "end",
       {{"a", "12345678"}, {"b", "12345678"}}},
      {"replaced values still count against the total",
       field("a", "12345678") + field("a", "12345678") + field("a", "12345678") + field("a", "1") + kClose,
       "error: Metadata fields too large",
       {},
       F::TextTooLarge},
      {"dropped values do not count",
       field("a", "12345678") + field("b", "12345678") + field("c", "") + field("c", "\xc3") + field("c", "12345678") +
           kClose,
       "end",
       {{"a", "12345678"}, {"b", "12345678"}, {"c", "12345678"}}},
      {"names at the cap, a repeated one not counted twice",
       field("a", "1") + field("b", "2") + field("c", "3") + field("a", "4") + kClose,
       "end",
       {{"a", "4"}, {"b", "2"}, {"c", "3"}}},
      {"a fourth distinct name",
       field("a", "1") + field("b", "2") + field("c", "3") + field("d", "4") + kClose,
       "error: Too many metadata fields",
       {},
       F::TooManyFields},
      {"an empty fourth name is dropped, not refused",
       field("a", "1") + field("b", "2") + field("c", "3") + field("d", "") + kClose,
       "end",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a second file part",
       file("file", "a.whl", "1") + file("content", "b.whl", "2") + kClose,
       "file file[a.whl] 1; error: Form has too many file parts",
       {},
       F::TooManyFileParts},
      {"a body ending inside a file",
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=a.whl\r\n\r\npartial",
       "file file[a.whl] partialerror: multipart body ends inside a part",
       {},
       F::Syntax,
       true},
      {"a body ending inside a text field",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\npartial",
       "error: multipart body ends inside a part",
       {},
       F::Syntax},
      {"a body ending between parts",
       field("a", "1") + "--XyZ",
       "error: multipart body ends before its closing boundary",
       {},
       F::Syntax},
  };
  for (const auto& c : cases) {
    for (const auto& [how, chunker] : {std::pair<const char*, Chunker>{"whole", whole}, {"bytewise", bytewise}}) {
      auto run = read_form(c.body, limits, chunker);
      EXPECT_EQ(run.outcome, c.outcome) << c.label << " (" << how << ")";
      if (c.failure == FormFailure::None) {
        EXPECT_EQ(run.fields, c.fields) << c.label;
      }
      EXPECT_EQ(run.failure, c.failure) << c.label;
      // True only for the body that ends inside a file; one that ends inside a text field leaves
      // it false.
      EXPECT_EQ(run.in_file, c.in_file) << c.label;
    }
  }
}

}  // namespace
}  // namespace marlith::platform::multipart
