/*
 * Feeds short literal XML documents to the storage layer's answer parsers and checks what comes
 * out, with no network or server involved. One table pins the conversion of ISO timestamps to
 * epoch seconds, and the S3 and Azure listing tests reuse its reference instant, 1704164645, for
 * the dates inside their documents. The listing tests draw the line between a bad field, which
 * costs only that field, and a wrong root element, which fails the whole parse. Each test stands
 * alone and shares no state with the others.
 */
#include "storage/xml_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marlith::storage {
namespace {

TEST(ParseIsoSeconds, Table) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // An accepted value counts whole seconds from 1970: 2024-01-02 is day 19724, so 19724 * 86400 +
  // 3 * 3600 + 4 * 60 + 5 gives 1704164645. Second 60 is accepted as a leap second and rolls over,
  // which makes 2024-02-29T23:59:60Z equal to midnight of 1 March, 1709251200. Hour 24 has no such
  // allowance.
  const Case cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-01-02T03:04:05.000Z", 1704164645},
      {"2024-02-29T23:59:60Z", 1709251200},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      // Hours past the range once overflowed the seconds arithmetic.
      {"2024-01-01T999999999:00:00Z", std::nullopt},
      {"-2024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00", std::nullopt},
      {"2024-01-01T00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_seconds(c.text), c.want) << c.text;
}

TEST(ParseS3Listing, ReadsObjectsAndTheNextToken) {
  // The second object is damaged on purpose: its size is not a number, its date is not a date and
  // it has no tag. It must still be listed, because dropping it would hide an existing key.
  auto page = parse_s3_listing(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
      "<Contents><Key>a/b</Key><Size>12</Size><ETag>\"e\"</ETag><LastModified>2024-01-02T03:04:05.000Z"
      "</LastModified></Contents><Contents><Key>c</Key><Size>x</Size><LastModified>bad</LastModified>"
      "</Contents></ListBucketResult>");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].location, "a/b");
  EXPECT_EQ(page->objects[0].size, 12u);
  // The quotes belong to the tag and are kept as the document has them.
  EXPECT_EQ(page->objects[0].etag, "\"e\"");
  EXPECT_EQ(page->objects[0].last_modified, 1704164645);
  // An unreadable size becomes 0, while an unreadable date stays absent, so a size of 0 alone does
  // not prove an empty object.
  EXPECT_EQ(page->objects[1].size, 0u);
  EXPECT_FALSE(page->objects[1].etag);
  EXPECT_FALSE(page->objects[1].last_modified);
  EXPECT_EQ(page->next, "t1");
  // The token counts only when the listing says it is truncated; otherwise a caller paging on it
  // would ask for a page that does not exist.
  EXPECT_FALSE(parse_s3_listing("<ListBucketResult><IsTruncated>false</IsTruncated>"
                                "<NextContinuationToken>t</NextContinuationToken></ListBucketResult>")
                   ->next);
  // An error document or broken XML must not pass for an empty listing, which would read as a
  // bucket without objects.
  for (std::string bad : {"", "<Error/>", "<ListBucketResult>", "not xml"}) EXPECT_FALSE(parse_s3_listing(bad)) << bad;
}

TEST(S3Answers, ErrorDeleteAndMultipartDocuments) {
  EXPECT_EQ(s3_error_document("<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"),
            (std::pair<std::string, std::string>{"NoSuchKey", "gone"}));
  // S3 can answer a multipart completion with status 200 and an Error body, so the root element is
  // what tells success from failure here.
  EXPECT_FALSE(s3_error_document("<CompleteMultipartUploadResult/>"));
  EXPECT_FALSE(s3_error_document(""));
  // Only the failed keys come back, each mapped to its code and message joined as "code: message".
  // The deleted key a leaves no entry.
  auto errors = parse_s3_delete_errors(
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
      "<Message>no</Message></Error></DeleteResult>");
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, (std::map<std::string, std::string>{{"b", "AccessDenied: no"}}));
  EXPECT_FALSE(parse_s3_delete_errors("<Error/>"));
  auto uploads = parse_s3_open_uploads(
      "<ListMultipartUploadsResult><Upload><Key>k</Key><UploadId>u</UploadId>"
      "<Initiated>1970-01-01T00:00:10.000Z</Initiated></Upload><Upload><Key>m</Key><UploadId>v</UploadId></Upload>"
      "<IsTruncated>true</IsTruncated><NextKeyMarker>m</NextKeyMarker><NextUploadIdMarker>v</NextUploadIdMarker>"
      "</ListMultipartUploadsResult>");
  ASSERT_TRUE(uploads);
  ASSERT_EQ(uploads->uploads.size(), 2u);
  EXPECT_EQ(uploads->uploads[0].path, "k");
  EXPECT_EQ(uploads->uploads[0].upload_id, "u");
  EXPECT_EQ(uploads->uploads[0].initiated, std::optional<std::int64_t>(10));
  // An upload without a start time is still reported, with the time absent instead of 0, which
  // would look like 1970.
  EXPECT_EQ(uploads->uploads[1].initiated, std::nullopt);
  EXPECT_TRUE(uploads->truncated);
  // The two markers go together: both are needed to ask S3 for the page after this one.
  EXPECT_EQ(uploads->next_key_marker, "m");
  EXPECT_EQ(uploads->next_upload_id_marker, "v");
  EXPECT_FALSE(parse_s3_open_uploads("<<"));
  EXPECT_FALSE(parse_s3_open_uploads("<ListBucketResult/>"));
  EXPECT_EQ(xml_child_text("<CopyPartResult><ETag>\"x\"</ETag></CopyPartResult>", "CopyPartResult", "ETag"), "\"x\"");
  // An empty document gives empty text, not a failure, so the caller has to test for emptiness.
  EXPECT_EQ(xml_child_text("", "CopyPartResult", "ETag"), "");
}

TEST(ParseAzureListing, SkipsUpToStartAfterAndQuotesTags) {
  // Blob a has a bare tag and no date, blob b a quoted tag and an HTTP date for the same instant
  // as now.
  const std::string body =
      "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Content-Length>1</Content-Length>"
      "<Etag>0x1</Etag></Properties></Blob><Blob><Name>b</Name><Properties><Content-Length>2</Content-Length>"
      "<Etag>\"0x2\"</Etag><Last-Modified>Tue, 02 Jan 2024 03:04:05 GMT</Last-Modified></Properties></Blob>"
      "</Blobs><NextMarker>m</NextMarker></EnumerationResults>";
  platform::UtcTime now{1704164645, 0};
  auto all = parse_azure_listing(body, std::nullopt, now);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->objects.size(), 2u);
  // Quotes are added only where they are missing, so both tags end up in the same form and 0x2 is
  // not quoted twice.
  EXPECT_EQ(all->objects[0].etag, "\"0x1\"");
  EXPECT_EQ(all->objects[1].etag, "\"0x2\"");
  EXPECT_EQ(all->objects[1].last_modified, 1704164645);
  EXPECT_EQ(all->next_marker, "m");
  // The start name is exclusive: with "a" given, blob a itself is left out and only b remains.
  auto after = parse_azure_listing(body, std::string("a"), now);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->objects.size(), 1u);
  EXPECT_EQ(after->objects[0].location, "b");
  EXPECT_FALSE(parse_azure_listing("<ListBucketResult/>", std::nullopt, now));
}

}  // namespace
}  // namespace marlith::storage
