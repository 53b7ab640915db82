/*
 * Feeds hand-built upload requests to the form reader and compares the outcome with exact fields,
 * files, status codes and texts. The early tests call the length, permission and body-piece
 * helpers directly. The later ones build multipart bodies, post them through `PostedForm` and look
 * at the parsed result or the refusal. The body source can be told to fail or stall at a byte
 * offset, and spool files go to a temporary directory, so a file left behind shows up there.
 */
#include "publish/form.hpp"

#include <gtest/gtest.h>

#include "publish/upload_fixture.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using namespace upload_testing;
using platform::crypto::hex_lower;
using testing::run_on_own_runtime;
using testing::TempDir;

TEST(UploadForm, DeclaredLength) {
  // One leading plus sign is accepted, so "+100" reads as 100, while a minus, a second plus or a
  // stray byte gives nullopt. The range is the full 64 bits: 18446744073709551615 is kept, and one
  // more gives nullopt instead of wrapping to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    http::Headers h;
    h.add("Content-Length", value);
    EXPECT_EQ(declared_upload_length(h), want) << value;
  }
  EXPECT_EQ(declared_upload_length(http::Headers{}), std::nullopt);
}

TEST(UploadForm, PermissionRefusals) {
  // Either of the first two arguments is enough to allow the upload. With both false, the reply
  // depends on the rest: a false third argument means 403 because no upload credential is
  // configured, a true fourth means 403 for a credential without the right, and otherwise the
  // reply is 401.
  EXPECT_EQ(upload_permission_refusal(true, false, true), std::nullopt);
  EXPECT_EQ(upload_permission_refusal(false, true, true), std::nullopt);
  EXPECT_EQ(upload_permission_refusal(false, false, true), (UploadReply{401, "Unauthorized"}));
  // A valid credential without the right: refused, but no failed login.
  EXPECT_EQ(upload_permission_refusal(false, false, true, true),
            (UploadReply{403, "The supplied credential does not grant uploads"}));
  EXPECT_EQ(upload_permission_refusal(false, false, false),
            (UploadReply{403, "Uploads are disabled (no upload credential configured)"}));
  http::Response r = upload_response(UploadReply{400, "Missing filename"});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(r.body), "Missing filename");
}

TEST(UploadForm, BodyComesInCappedPiecesUpToTheLimit) {
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    bool over;
  };
  // The limit is inclusive: 200,000 bytes pass under a limit of 200,000 and fail under 199,999. An
  // empty body under a limit of 0 ends normally.
  const Case cases[] = {{200'000, 200'000, false}, {200'000, 199'999, true}, {0, 0, false}};
  for (const Case& c : cases) {
    testing::StringBody source(pattern_bytes(c.size), 150'000);
    http::BodyReader reader;
    reader.reset(&source, true, std::nullopt);
    // The coroutine reaches its captures through this lambda object, so the lambda, the reader and
    // the source must outlive the run below.
    auto task = [&]() -> asio::awaitable<Result<std::string>> {
      UploadBody body(reader, c.limit);
      std::string got;
      for (;;) {
        Result<std::string_view> piece = co_await body.next();
        if (!piece) co_return fail(std::move(piece.error()));
        if (piece->empty()) co_return got;
        // EXPECT is used here because the ASSERT macros leave with a plain `return`, which a
        // coroutine does not allow.
        EXPECT_LE(piece->size(), kUploadPieceBytes);
        got += *piece;
      }
    };
    Result<std::string> got = run_on_own_runtime(task());
    if (c.over) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "upload body over the size limit");
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, pattern_bytes(c.size));
    }
  }
}

std::vector<Part> fields_named(std::size_t n, std::size_t value_bytes, bool distinct) {
  std::vector<Part> parts;
  for (std::size_t i = 0; i < n; ++i)
    parts.push_back({distinct ? "f" + std::to_string(i) : "summary", std::string(value_bytes, 'v')});
  return parts;
}

TEST(UploadForm, Refusals) {
  const std::string text_part = multipart_body({{"name", "demo"}});
  const std::string file_part =
      multipart_body({{"name", "demo"}, {"content", pattern_bytes(50'000), "demo-1.0.tar.gz"}});
  // Finds the blank line that ends the file part's headers; searching from "filename" skips the
  // one in the part before it. Adding 1000 passes the blank line's four bytes and 996 bytes of the
  // file, so a cut here falls inside its 50,000 bytes.
  const std::size_t in_file = file_part.find("\r\n\r\n", file_part.find("filename")) + 1000;
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> content_type{};
    std::optional<std::string> content_length{};
    bool is_admin = false;
    std::optional<std::size_t> fail_at{};
    bool missing_spool_dir = false;
    UploadReply want{};
  };
  // The size cases sit one step past their limits, and a declared length is refused although the
  // body is tiny. For the text total, 512 values of 65,536 bytes make exactly 33,554,432 bytes, or
  // 32 MiB, so 513 go over. Sharing one name keeps those parts clear of the 256-name cap, and a
  // value of 65,536 bytes is still within the per-field cap.
  const Case cases[] = {
      {.what = "declared over the limit",
       .body = text_part,
       .content_length = "1073741825",
       .want = {413, "Upload is larger than this server accepts (1073741824 bytes)"}},
      {.what = "declared over the admin limit",
       .body = text_part,
       .content_length = "+5368709121",
       .is_admin = true,
       .want = {413, "Upload is larger than this server accepts (5368709120 bytes)"}},
      {.what = "not multipart",
       .body = text_part,
       .content_type = "application/x-www-form-urlencoded",
       .want = {400, "Invalid `boundary` for `multipart/form-data` request"}},
      {.what = "no boundary",
       .body = text_part,
       .content_type = "multipart/form-data",
       .want = {400, "Invalid `boundary` for `multipart/form-data` request"}},
      {.what = "not a multipart body", .body = "name=demo", .want = {400, "Invalid multipart form data"}},
      {.what = "ends inside a text field",
       .body = text_part.substr(0, text_part.size() - 20),
       .want = {400, "Invalid multipart form data"}},
      {.what = "ends inside the file",
       .body = file_part.substr(0, in_file),
       .want = {400, "Could not read uploaded file"}},
      {.what = "peer gone inside a text field",
       .body = text_part,
       .fail_at = text_part.size() - 20,
       .want = {400, "Invalid multipart form data"}},
      {.what = "peer gone inside the file",
       .body = file_part,
       .fail_at = in_file,
       .want = {400, "Could not read uploaded file"}},
      {.what = "two file parts",
       .body = multipart_body({{"file", "one", "a-1.0.tar.gz"}, {"content", "two", "b-1.0.tar.gz"}}),
       .want = {400, "Upload form has more than one file part"}},
      {.what = "field over 64 KiB",
       .body = multipart_body({{"summary", std::string(65'537, 's')}}),
       .want = {400, "Form field 'summary' is too large"}},
      {.what = "provenance over 4 MiB",
       .body = multipart_body({{"provenance", std::string(4'194'305, 'p')}}),
       .want = {400, "Form field 'provenance' is too large"}},
      {.what = "257 names",
       .body = multipart_body(fields_named(257, 1, true)),
       .want = {400, "Too many metadata fields"}},
      {.what = "over 32 MiB of text",
       .body = multipart_body(fields_named(513, 65'536, false)),
       .want = {400, "Metadata fields too large"}},
      {.what = "spool directory missing",
       .body = file_part,
       .missing_spool_dir = true,
       // The spool's directory is named ({dir}): a bare "No such file or directory" says not which.
       .want = {500,
                "Could not open upload spool: open upload spool in {dir}/missing: No such file or directory (os "
                "error 2)"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PostedForm post(c.body, c.content_type, c.content_length);
    post.body.fail_at = c.fail_at;
    auto got = post.read(c.missing_spool_dir ? dir.path() + "/missing" : dir.path(), c.is_admin);
    ASSERT_FALSE(got) << c.what;
    UploadReply want = c.want;
    if (auto at = want.text.find("{dir}"); at != std::string::npos) want.text.replace(at, 5, dir.path());
    EXPECT_EQ(got.error(), want) << c.what;
    // Checked while `got` is still alive: the spool must be gone by the time the refusal is
    // returned, even if part of the file had arrived.
    EXPECT_TRUE(dir.files().empty()) << c.what;
  }
}

TEST(UploadForm, FieldsAndTheFilePart) {
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::map<std::string, std::string> fields;
    std::optional<std::string> file_name;
    std::optional<std::string> file;
  };
  // These values reach the 32 MiB total exactly, which is accepted. The last one is made of 'w' so
  // that the result shows which value won.
  std::vector<Part> many = fields_named(512, 65'536, false);
  many.back().data = std::string(65'536, 'w');
  // The file part is the one named `file` or `content`, with or without a file name; `File` is
  // stored as text even though it carries one. Text that is empty or not UTF-8 is dropped: it does
  // not replace an earlier value, so "kept" survives, and it creates no entry, so "other" is
  // absent.
  const Case cases[] = {
      {"file and fields",
       {{":action", "file_upload"}, {"content", "bytes", "demo-1.0.tar.gz"}, {"name", "demo"}},
       {{":action", "file_upload"}, {"name", "demo"}},
       "demo-1.0.tar.gz",
       "bytes"},
      {"file part without a file name",
       {{"file", "bytes"}, {"filename", "x.tar.gz"}},
       {{"filename", "x.tar.gz"}},
       std::nullopt,
       "bytes"},
      {"a File part is text", {{"File", "bytes", "x.tar.gz"}}, {{"File", "bytes"}}, std::nullopt, std::nullopt},
      {"nameless part", {{"", "v", std::nullopt, true}}, {{"", "v"}}, std::nullopt, std::nullopt},
      {"empty and non-UTF-8 values leave the earlier one",
       {{"summary", "kept"}, {"summary", ""}, {"summary", "\xff\xfe"}, {"other", ""}},
       {{"summary", "kept"}},
       std::nullopt,
       std::nullopt},
      {"values at their caps",
       {{"summary", std::string(65'536, 's')}, {"provenance", std::string(4'194'304, 'p')}},
       {{"summary", std::string(65'536, 's')}, {"provenance", std::string(4'194'304, 'p')}},
       std::nullopt,
       std::nullopt},
      {"32 MiB under one name, the last wins",
       many,
       {{"summary", std::string(65'536, 'w')}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PostedForm post(multipart_body(c.parts));
    auto got = post.read(dir.path());
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(got->fields, c.fields) << c.what;
    EXPECT_EQ(got->file_name, c.file_name) << c.what;
    ASSERT_EQ(got->spool.has_value(), c.file.has_value()) << c.what;
    if (c.file) {
      EXPECT_EQ(read_file(got->spool->path()), *c.file) << c.what;
    }
  }
  TempDir dir;
  PostedForm post(multipart_body(fields_named(256, 3, true)));
  auto distinct = post.read(dir.path());
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->fields.size(), 256u);
}

TEST(UploadForm, ACancelledUploadLeavesNoSpool) {
  TempDir dir;
  const std::string body = multipart_body({{"content", pattern_bytes(400'000), "demo-1.0.tar.gz"}});
  PostedForm post(body);
  post.body.stall_at = 300'000;
  std::promise<void> stalled;
  std::size_t files_while_stalled = 0;
  post.body.on_stall = [&] {
    // Counted before the promise is set, because setting it lets the waiting side go on to destroy
    // the coroutine and its spool.
    files_while_stalled = dir.files().size();
    stalled.set_value();
  };
  auto task = [&]() -> asio::awaitable<void> {
    FormReadOptions options{.spool_dir = dir.path()};
    auto form = co_await read_upload_form(post.request, std::move(options));
    ADD_FAILURE() << "the stalled read ended";
  };
  destroy_when_parked(task(), stalled.get_future());
  // Proves that a spool existed during the stall; without it, the empty directory below could also
  // mean that none was opened.
  EXPECT_EQ(files_while_stalled, 1u);
  EXPECT_TRUE(dir.files().empty());
}

}  // namespace
}  // namespace marlith
