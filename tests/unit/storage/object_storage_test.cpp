/*
 * Checks object storage at two levels. Helpers for paths, etag tokens, listing directories,
 * checksums and staging keys are compared with literal values, while the storage calls themselves
 * run against S3 and Azure peers. A peer test gets a runtime and then a fresh bucket or container
 * in SetUp, is skipped when the peer is absent, and drives each coroutine to its end with run().
 * The large-file tests write a file just over 65 MiB, create it once, try to create it again and
 * then look for leftovers.
 */
#include "storage/object_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/runtime.hpp"
#include "storage/object_store_peers.hpp"
#include "support/on_runtime.hpp"

namespace marlith::storage {
namespace {

TEST(ObjectPath, EscapesWhatNoStoreTakesLiterally) {
  struct Case {
    std::string_view in, out;
  };
  // Slashes separate segments and empty segments vanish, so "/a//b/" gives "a/b". A segment that
  // is exactly "." or ".." has its dots escaped, while dots inside a longer name stay, as in
  // "x.y..z". Bytes outside ASCII are escaped one by one, so "é" becomes two escapes.
  const Case cases[] = {
      {"idx/packages/demo/demo-1.0.tar.gz", "idx/packages/demo/demo-1.0.tar.gz"},
      {"/a//b/", "a/b"},
      {"a/./b/../c", "a/%2E/b/%2E%2E/c"},
      {"a/x.y..z", "a/x.y..z"},
      {"k#%*?<>[]\\^{|}~\"`", "k%23%25%2A%3F%3C%3E%5B%5D%5C%5E%7B%7C%7D%7E%22%60"},
      {"é\x01", "%C3%A9%01"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_path(c.in), c.out) << c.in;
    // The round trip is checked only for paths that this condition lets through. Dropped slashes
    // cannot be recovered: "a/b" does not tell that it was "/a//b/".
    if (!c.in.empty() && c.in.find("//") == std::string_view::npos && c.in.front() != '/' &&
        c.in.find("/.") == std::string_view::npos) {
      EXPECT_EQ(decode_object_path(c.out), std::string(c.in));
    }
  }
  // The first decodes to a byte that UTF-8 never uses, the second ends in the middle of an escape.
  // Both refuse the whole path instead of returning part of it.
  EXPECT_EQ(decode_object_path("%FF"), std::nullopt);
  EXPECT_EQ(decode_object_path("a%2"), std::nullopt);
}

// A listed key is a name only when it is UTF-8: overlong forms, surrogates and values
// past U+10FFFF would name one key in two spellings, or none at all.
TEST(ObjectPath, RefusesKeysThatAreNoUtf8) {
  // The first three are overlong spellings of "/", the next two the ends of the surrogate range
  // (U+D800 and U+DFFF), then U+110000, a five-byte form, a lone continuation byte and a sequence
  // cut short.
  const std::string_view hostile[] = {"a%C0%AFb",     "%E0%80%AF",       "%F0%80%80%AF", "%ED%A0%80", "%ED%BF%BF",
                                      "%F4%90%80%80", "%F8%88%80%80%80", "%80",          "%E2%82"};
  for (std::string_view path : hostile) EXPECT_EQ(decode_object_path(path), std::nullopt) << path;
  // U+10FFFF is the last valid code point, so this holds the upper limit from the accepting side.
  EXPECT_EQ(decode_object_path("%F4%8F%BF%BF"), std::string("\xf4\x8f\xbf\xbf"));
}

TEST(EtagToken, JoinsAndSplits) {
  // The separator is written even without a version, and a version of "null" is treated as none,
  // so both give the same token.
  EXPECT_EQ(etag_token(std::string("\"abc\""), std::nullopt), "\"abc\"\x1f");
  EXPECT_EQ(etag_token(std::string("\"abc\""), std::string("null")), "\"abc\"\x1f");
  // The literal is split because a hex escape takes every hex digit after it: "\x1f3" would be
  // read as one escape.
  EXPECT_EQ(etag_token(std::string("\"abc\""), std::string("3")),
            "\"abc\"\x1f"
            "3");
  EXPECT_EQ(etag_token(std::nullopt, std::nullopt), "\x1f");
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(split_etag_token("\"abc\"\x1f"
                             "3"),
            P("\"abc\"", "3"));
  // Without a separator the whole text is the etag. With only the separator both halves are empty,
  // and they come back as nullopt, not as empty strings.
  EXPECT_EQ(split_etag_token("whole"), P("whole", std::nullopt));
  EXPECT_EQ(split_etag_token("\x1f"), P(std::nullopt, std::nullopt));
}

// The key prefix is cut at its last slash, because what follows may be just the start of a name:
// "packages/de" lists "packages", where "demo" would be found. With no slash and no store prefix
// there is no directory to name, hence nullopt.
TEST(ListingDir, CoversTheKeyPrefix) {
  EXPECT_EQ(listing_dir_path(std::string("idx"), "packages/de"), "idx/packages");
  EXPECT_EQ(listing_dir_path(std::string("idx"), "top"), "idx");
  EXPECT_EQ(listing_dir_path(std::nullopt, "packages/demo/"), "packages/demo");
  EXPECT_EQ(listing_dir_path(std::nullopt, "top"), std::nullopt);
}

// 0 means equal, 2 means different, and 1 means that the two cannot be compared because one is
// missing or the algorithms differ. Hex values are compared without regard to case, but algorithm
// names are not: "md5" against "MD5" gives 1.
TEST(StoreChecksums, Compare) {
  auto md5 = [](std::string v, std::string a = "md5") { return std::optional<StoreChecksum>(StoreChecksum{a, v}); };
  EXPECT_EQ(compare_store_checksums(std::nullopt, md5("a")), 1);
  EXPECT_EQ(compare_store_checksums(md5("a"), md5("a", "MD5")), 1);
  EXPECT_EQ(compare_store_checksums(md5("abc"), md5("ABC")), 0);
  EXPECT_EQ(compare_store_checksums(md5("abc"), md5("abd")), 2);
  EXPECT_EQ(compare_store_checksums(md5("abc"), md5("abcd")), 2);
  EXPECT_TRUE(is_md5_hex("d41d8cd98f00b204e9800998ecf8427E"));
  // A dash and a count after the digits is the form of an S3 multipart etag, which is not the MD5
  // of the content.
  EXPECT_FALSE(is_md5_hex("d41d8cd98f00b204e9800998ecf8427e-2"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(StagingKey, NamesTheFileAndDiffers) {
  // Only the last segment of the key is carried over. A key ending in a slash has an empty one, so
  // its staging key ends in the dash.
  std::string a = staging_key("packages/demo/demo-2.0-py3-none-any.whl"), b = staging_key("packages/demo/");
  EXPECT_TRUE(a.starts_with("_staging/"));
  EXPECT_TRUE(a.ends_with("-demo-2.0-py3-none-any.whl"));
  EXPECT_TRUE(b.ends_with("-"));
  // The same key gives a new name at each call, so two uploads of one file do not write to the
  // same staging object.
  EXPECT_NE(staging_key("k"), staging_key("k"));
}

// Behaviour on the real S3 peers beyond the shared contract.
class ObjectStoreOnPeer : public ::testing::TestWithParam<S3Peer>, protected testing::OnRuntime {
 protected:
  // The runtime has to exist first, since creating the bucket blocks on it.
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 4}).value());
    s = open_peer_bucket(*rt, GetParam());
    if (!s) GTEST_SKIP() << "peer absent";
  }
  // The storage is released while the runtime that carried its calls still exists. After a skip it
  // is null and the reset does nothing.
  void TearDown() override {
    s.reset();
    rt.reset();
  }
  std::shared_ptr<ObjectStorage> s;
};

TEST_P(ObjectStoreOnPeer, LargeSpoolGoesThroughStagingAndLeavesNothing) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time off each other's file.
  const fs::path spool = fs::temp_directory_path() / fmt::format("marlith-spool-{}", ::getpid());
  {
    std::ofstream out(spool, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 65; ++mib) {
      // Marks one byte in every 4096 with a value that shifts by one per MiB, so neighbouring
      // blocks differ: at offset 4096, block 0 holds 1 and block 2 holds 3. The very first byte of
      // the file is 0, which the ranged read below expects.
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(mib + i / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // One more byte makes the size 68157441, which is not a whole number of MiB. The enclosing
    // scope then closes the stream, so everything is written out before the upload reads the file.
    out.put('!');
  }
  const std::uint64_t size = (65ull << 20) + 1;
  // radosgw 16.2 lets a multipart completion replace an object; the probe
  // finds that and large creates go up as one create-only PUT there.
  auto probe = run(probe_conditional_writes(*s)).value();
  EXPECT_TRUE(probe.conditions);
  EXPECT_EQ(probe.multipart_create_only, GetParam() == S3Peer::Moto);
  EXPECT_EQ(probe.direct_create_only, GetParam() == S3Peer::Moto);
  s->set_multipart_create_only(probe.multipart_create_only);
  // Parts straight to the key where the probe allows it, and through "_staging/".
  std::vector<bool> modes{false};
  // Direct mode goes first where it is allowed, so Moto runs both modes and radosgw only the
  // staged one.
  if (probe.direct_create_only) modes.insert(modes.begin(), true);
  for (bool direct : modes) {
    SCOPED_TRACE(direct ? "direct" : "staged");
    s->set_direct_multipart(direct);
    // Each mode has its own key. With a shared one, the second mode's first create would find the
    // object of the first and return false.
    const std::string key = fmt::format("packages/big/big-1.0{}.tar.gz", direct ? "" : "-staged");
    EXPECT_TRUE(run(s->put_file_if_absent(key, spool.string(), "application/x-tar")).value());
    EXPECT_EQ(run(s->size(key)).value(), size);
    // An existing object is an ordinary false and not an error. This attempt gives no content
    // type, so the check for "application/x-tar" below also shows that the first object was left
    // alone.
    EXPECT_FALSE(run(s->put_file_if_absent(key, spool.string(), std::nullopt)).value());
    EXPECT_EQ(run(s->size(key)).value(), size);
    EXPECT_TRUE(run(s->list_all("_staging/")).value().empty());
    // Parts of an unfinished multipart upload do not show in a listing, so they are looked for
    // separately from the "_staging/" objects.
    auto open_uploads = run(s->client().list_open_uploads(""));
    ASSERT_TRUE(open_uploads);
    EXPECT_TRUE(open_uploads->empty());
    auto head = run(s->get_ranged(key, "bytes=0-0")).value();
    EXPECT_EQ(head.header("content-type"), "application/x-tar");
    // Read to its end: a body dropped unread is aborted by a task the runtime's teardown may drop.
    EXPECT_EQ(run(read_all(*head.body, 16)).value(), std::string(1, '\0'));
  }
  fs::remove(spool);
}

TEST_P(ObjectStoreOnPeer, PresignedUrlServesTheObject) {
  ASSERT_TRUE(run(s->put_bytes("packages/p/p-1.whl", "wheel bytes", std::nullopt)));
  auto url = run(s->presign("packages/p/p-1.whl", std::chrono::minutes(5))).value();
  ASSERT_TRUE(url);
  platform::HttpClientOptions o;
  // A proxy from the environment must not get between the test and the peer.
  o.proxy = platform::ProxyMode::None;
  auto get = [&](std::string u) {
    // The URL and options are parameters, not captures: parameters are copied into the coroutine's
    // frame, while captures stay in the lambda object.
    return run([](std::string u, platform::HttpClientOptions o) -> asio::awaitable<Result<platform::FetchedResponse>> {
      auto c = platform::HttpClient::create(co_await asio::this_coro::executor, o);
      platform::ClientRequest r;
      r.url = std::move(u);
      co_return co_await c->fetch(std::move(r), 1 << 20);
    }(std::move(u), o));
  };
  auto ok = get(*url);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "wheel bytes");
  if (GetParam() == S3Peer::Rgw) {
    // radosgw checks signatures: a tampered URL is refused.
    std::string bad = *url;
    // Picks a digit that differs from the last character, so the URL is sure to change.
    bad[bad.size() - 1] = bad.back() == '0' ? '1' : '0';
    auto refused = get(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
}

TEST_P(ObjectStoreOnPeer, MissingBucketIsUnavailableNotAbsent) {
  // Dereferenced without a check because SetUp has already skipped the test when the peer's
  // settings are missing.
  auto info = s3_peer(GetParam());
  // The bucket name is made up but never created. Had the error been taken for a missing key,
  // exists() would answer false and a caller would believe the object is gone.
  ObjectStorage gone(peer_client(*info, unique_bucket_name("absent")), "s3", std::nullopt);
  for (auto r : {run(gone.exists("k")).error(), run(gone.get("k")).error(), run(gone.size("k")).error()}) {
    EXPECT_TRUE(r.is(ErrorKind::BucketUnavailable)) << r.to_string();
  }
  auto tag = run(gone.head_etag("k"));
  ASSERT_FALSE(tag);
  EXPECT_TRUE(tag.error().is(ErrorKind::BucketUnavailable));
}

// Three outcomes are kept apart: a match returns the checksum, a mismatch is a HomeWriteCorrupt
// error, and a key that does not exist is a success holding nullopt.
TEST_P(ObjectStoreOnPeer, ConfirmsTheStoredMd5) {
  ASSERT_TRUE(run(s->put_if_absent("packages/c/c-1.whl", "content", std::nullopt)).value());
  const std::string good = md5_hex("content");
  EXPECT_EQ(run(s->confirm_stored_md5("packages/c/c-1.whl", good)).value(), (StoreChecksum{"md5", good}));
  auto bad = run(s->confirm_stored_md5("packages/c/c-1.whl", md5_hex("other")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::HomeWriteCorrupt));
  EXPECT_EQ(run(s->confirm_stored_md5("packages/c/none.whl", good)).value(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Peers, ObjectStoreOnPeer, ::testing::Values(S3Peer::Moto, S3Peer::Rgw),
                         [](const auto& info) { return std::string(info.param == S3Peer::Moto ? "Moto" : "Radosgw"); });

// Azure: blocks and a create-only Copy Blob for large files, SAS reads, the stored MD5.
class ObjectStoreOnAzurite : public ObjectStoreOnPeer {
 protected:
  // Replaces the base SetUp without calling it, because that one uses GetParam(), which has no
  // value in a TEST_F.
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 4}).value());
    s = open_azurite_container(*rt);
    if (!s) GTEST_SKIP() << "peer absent";
  }
};

TEST_F(ObjectStoreOnAzurite, LargeSpoolSasAndMd5) {
  namespace fs = std::filesystem;
  auto probe = run(probe_conditional_writes(*s)).value();
  EXPECT_TRUE(probe.conditions);
  EXPECT_TRUE(probe.multipart_create_only);
  s->set_direct_multipart(probe.direct_create_only);  // as serve sets it
  const fs::path spool = fs::temp_directory_path() / fmt::format("marlith-az-spool-{}", ::getpid());
  {
    std::ofstream out(spool, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int mib = 0; mib < 65; ++mib) {
      // Only the first byte differs from block to block, which is enough to make each MiB
      // distinct.
      block[0] = static_cast<char>(mib);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.put('!');
  }
  const std::string key = "packages/big/big-1.0.tar.gz";
  EXPECT_TRUE(run(s->put_file_if_absent(key, spool.string(), "application/x-tar")).value());
  // The second create must find the object and return false, and the listing below must show that
  // neither attempt left a staged copy.
  EXPECT_FALSE(run(s->put_file_if_absent(key, spool.string(), std::nullopt)).value());
  EXPECT_EQ(run(s->size(key)).value(), (65ull << 20) + 1);
  EXPECT_TRUE(run(s->list_all("_staging/")).value().empty());
  EXPECT_EQ(run(s->get_ranged(key, "bytes=0-0")).value().header("content-type"), "application/x-tar");
  fs::remove(spool);

  ASSERT_TRUE(run(s->put_if_absent("packages/p/p-1.whl", "wheel bytes", std::nullopt)).value());
  EXPECT_EQ(run(s->confirm_stored_md5("packages/p/p-1.whl", md5_hex("wheel bytes"))).value(),
            (StoreChecksum{"md5", md5_hex("wheel bytes")}));
  auto url = run(s->presign("packages/p/p-1.whl", std::chrono::minutes(5))).value();
  ASSERT_TRUE(url);
  auto get = [&](std::string u) {
    return run([](std::string u) -> asio::awaitable<Result<platform::FetchedResponse>> {
      platform::HttpClientOptions o;
      o.proxy = platform::ProxyMode::None;
      auto c = platform::HttpClient::create(co_await asio::this_coro::executor, o);
      platform::ClientRequest r;
      r.url = std::move(u);
      co_return co_await c->fetch(std::move(r), 1 << 20);
    }(std::move(u)));
  };
  auto ok = get(*url);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, "wheel bytes");
  std::string bad = *url;
  // Changes the first character of the signature wherever it stands in the query: "A" becomes "B"
  // and anything else becomes "A". The rest of the URL stays valid, so the 403 comes from the
  // signature.
  bad.replace(bad.find("sig=") + 4, 1, bad[bad.find("sig=") + 4] == 'A' ? "B" : "A");
  EXPECT_EQ(get(bad)->status, 403);
}

}  // namespace
}  // namespace marlith::storage
