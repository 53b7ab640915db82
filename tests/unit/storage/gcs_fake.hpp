// gcs_fake.hpp: a loopback stand-in for Google Cloud Storage, on a thread of
// its own: the XML object API (generations, x-goog-hash, generation
// preconditions, ranges, listings, multipart uploads), the JSON rewrite with
// continuation tokens and the JSON batch delete.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "storage/loopback_server.hpp"

namespace marlith::storage::gcs_fake {

using FakeRequest = loopback::Request;
using loopback::LoopbackServer;
using loopback::raw_answer;

// Turns %XX escapes back into bytes, so "a%2Fb" becomes "a/b". A plus sign stays a plus sign, and
// a cut-off escape such as a trailing "%2" is copied as it stands.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the text: for "%2F", i is 0 and i + 2 is 2, just below the
    // size of 3.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes the three characters that matter in element text. Quotes pass through, so the result
// suits element content and not attribute values.
inline std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The GCS stand-in. Buckets exist once created (PUT /{bucket}).
class FakeGcs {
 public:
  struct Object {
    std::string data;
    // Taken from the shared counter on each write. Stored objects therefore never hold 0, which
    // leaves "0" free to mean "must not exist" in preconditions.
    std::uint64_t generation = 0;
    std::string content_type;
  };

  FakeGcs()
      : server_([this](const FakeRequest& r) {
          // Runs before the drop counter is looked at, so a dropped request has already changed
          // the state. The load() keeps the counter from sinking ever further below zero, and
          // fetch_sub returns the old value: with 1 set, one answer is lost and the next goes out.
          std::string a = handle(r);
          // The request took effect; its answer is lost on the way back.
          if (drop_answers.load() > 0 && drop_answers.fetch_sub(1) > 0) return std::string();
          return a;
        }) {}

  std::string url() const { return server_.url(); }
  LoopbackServer& server() { return server_; }

  // Rewrites answer "not done" with a token this many times before they finish.
  std::atomic<int> rewrite_continuations{1};
  // The next this many requests take effect but get no answer.
  std::atomic<int> drop_answers{0};
  // Objects per listing page.
  std::atomic<std::size_t> page_size{1000};
  // When set and it answers a text, that is the answer (empty: no answer); none: served as usual.
  std::function<std::optional<std::string>(const FakeRequest&)> intercept;

  // Adding a bucket that already exists leaves its objects in place.
  void add_bucket(const std::string& b) {
    std::lock_guard lock(mutex_);
    buckets_[b];
  }
  // The bucket's objects go with it. Its open uploads stay in uploads_ and still count in
  // open_uploads(), but requests for them now end in NoSuchBucket, because handle() looks up the
  // bucket first.
  void drop_bucket(const std::string& b) {
    std::lock_guard lock(mutex_);
    buckets_.erase(b);
  }
  // Hands out a copy made under the lock, so a test can inspect it while the server thread goes on
  // changing the bucket.
  std::optional<Object> object(const std::string& bucket, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return std::nullopt;
    auto o = b->second.find(name);
    if (o == b->second.end()) return std::nullopt;
    return o->second;
  }
  // Counts uploads that were started but neither completed nor aborted. A completion refused by
  // its precondition leaves the upload counted.
  std::size_t open_uploads() {
    std::lock_guard lock(mutex_);
    return uploads_.size();
  }

 private:
  using Bucket = std::map<std::string, Object>;
  // An upload in progress. Parts are keyed by number, so they are joined in ascending order
  // whatever order they arrived in, and a part sent again replaces the earlier one.
  struct Upload {
    std::string bucket, name, content_type;
    std::map<int, std::string> parts;
  };

  // Base64 of the digest, the form used by Content-MD5, x-goog-hash and the JSON md5Hash; the ETag
  // carries the same digest in hex.
  static std::string md5_b64(std::string_view d) { return platform::base64::encode(platform::crypto::md5(d)); }
  // The quotes are part of the value, so an If-Match header has to carry them too. Writing the
  // same bytes twice gives the same ETag but a new generation.
  static std::string etag_of(const Object& o) {
    return "\"" + platform::crypto::hex_lower(platform::crypto::md5(o.data)) + "\"";
  }
  // Each header ends in CRLF, so callers can append more lines directly. The MD5 and the ETag
  // follow the data, while the crc32c text is the same for every object.
  static std::string object_headers(const Object& o) {
    return fmt::format(
        "ETag: {}\r\nx-goog-generation: {}\r\nx-goog-metageneration: 1\r\nx-goog-hash: crc32c=AAAAAA==\r\n"
        "x-goog-hash: md5={}\r\nx-goog-stored-content-length: {}\r\nContent-Type: {}\r\n"
        "Last-Modified: Sat, 19 Dec 2026 08:00:00 GMT\r\n",
        etag_of(o), o.generation, md5_b64(o.data), o.data.size(),
        o.content_type.empty() ? "application/octet-stream" : o.content_type);
  }
  static std::string xml_error(int status, std::string_view code) {
    return raw_answer(status, fmt::format("<?xml version='1.0' encoding='UTF-8'?><Error><Code>{}</Code></Error>", code),
                      "Content-Type: application/xml\r\n");
  }
  // The message goes into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string json_error(int status, std::string_view message) {
    return raw_answer(status, fmt::format(R"({{"error":{{"code":{},"message":"{}"}}}})", status, message),
                      "Content-Type: application/json\r\n");
  }

  // A write under the request's preconditions; the answer's status, or 0 when it may go on.
  static int precondition(const FakeRequest& r, const Bucket& b, const std::string& name) {
    auto it = b.find(name);
    auto gen = r.header("x-goog-if-generation-match");
    if (!gen.empty()) {
      // "0" demands that the name is absent; other values demand that it exists with exactly that
      // generation in decimal. With generation 1700000000000001 stored, "0" and "1700000000000000"
      // both give 412.
      if (gen == "0" ? it != b.end() : (it == b.end() || std::to_string(it->second.generation) != gen)) return 412;
    }
    auto match = r.header("if-match");
    if (!match.empty() && (it == b.end() || etag_of(it->second) != match)) return 412;
    return 0;
  }

  // Routes one request. The lock is held from here until the answer is built, so each request is
  // atomic towards the test's accessors. The helpers called below rely on that lock and must not
  // take it again, since std::mutex is not recursive.
  std::string handle(const FakeRequest& r) {
    // Called before the lock is taken, so the hook may itself use object() or add_bucket().
    // Nothing guards the hook, so set it before requests arrive.
    if (intercept)
      if (auto a = intercept(r)) return *a;
    std::lock_guard lock(mutex_);
    std::string path = r.target, query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    // A parameter without "=" is stored with an empty value, which is why "?uploads" is tested
    // with contains(). When a name repeats, the last value wins.
    std::map<std::string, std::string> params;
    for (std::size_t at = 0; at < query.size();) {
      auto amp = query.find('&', at);
      std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      auto eq = item.find('=');
      params[percent_decode(item.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(item.substr(eq + 1));
      at = amp == std::string::npos ? query.size() : amp + 1;
    }
    // The JSON routes must be matched first, otherwise the XML branch would read "batch" or
    // "storage" as a bucket name.
    if (path == "/batch/storage/v1" && r.method == "POST") return batch(r);
    if (path.starts_with("/storage/v1/b/")) return json_api(r, path, params);
    // XML: /{bucket}[/{object}]
    auto slash = path.find('/', 1);
    // Splitting comes before decoding, so an escaped slash stays inside the object name:
    // "/b1/a%2Fc" has its slash at 3 and yields bucket "b1" and object "a/c".
    const std::string bucket =
        percent_decode(path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    const bool whole_bucket = slash == std::string::npos;
    if (whole_bucket && r.method == "PUT") {
      // Creates the bucket if needed; repeating the PUT succeeds and keeps the objects.
      buckets_[bucket];
      return raw_answer(200);
    }
    auto b = buckets_.find(bucket);
    // A HEAD answer must not carry a body, so it gets the bare status instead of the XML error.
    if (b == buckets_.end()) return r.method == "HEAD" ? raw_answer(404) : xml_error(404, "NoSuchBucket");
    if (whole_bucket) {
      if (r.method == "HEAD") return raw_answer(200);
      if (r.method == "GET") return listing(b->second, params);
      return xml_error(400, "InvalidArgument");
    }
    const std::string name = percent_decode(path.substr(slash + 1));
    return object_call(r, bucket, b->second, name, params);
  }

  // Builds one page by walking the map in key order. The continuation token is simply the last
  // name passed, so nothing is remembered between pages.
  std::string listing(const Bucket& b, std::map<std::string, std::string>& params) {
    const std::string prefix = params["prefix"], delimiter = params["delimiter"];
    std::string after = params["start-after"];
    // The token overrides start-after, so a client that repeats its first query with a token still
    // moves forward.
    if (!params["continuation-token"].empty()) after = params["continuation-token"];
    std::string contents, prefixes;
    std::set<std::string> seen_prefixes;
    std::size_t n = 0;
    std::string last;
    bool truncated = false;
    // upper_bound starts strictly after the given name, so the name in the token is not listed
    // twice.
    for (auto it = after.empty() ? b.begin() : b.upper_bound(after); it != b.end(); ++it) {
      const auto& [name, o] = *it;
      if (!name.starts_with(prefix)) continue;
      // Tested only once another matching name is at hand, so a page that ends exactly at the last
      // object is not marked truncated. With a page size of 2 and keys a, b and c, the first page
      // stops at c with token "b"; with only a and b it reports false.
      if (n >= page_size) {
        truncated = true;
        break;
      }
      if (!delimiter.empty()) {
        // The search starts behind the prefix: with prefix "a/" and delimiter "/", "a/b/c" is cut
        // at 3 and folds into "a/b/". Folded names do not raise n, and names sharing a prefix are
        // neighbours in the map, so a group is never split by a page break.
        auto d = name.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          std::string p = name.substr(0, d + delimiter.size());
          if (seen_prefixes.insert(p).second)
            prefixes += "<CommonPrefixes><Prefix>" + xml_text(p) + "</Prefix></CommonPrefixes>";
          last = name;
          continue;
        }
      }
      contents += fmt::format(
          "<Contents><Key>{}</Key><Generation>{}</Generation><MetaGeneration>1</MetaGeneration>"
          "<LastModified>2026-12-19T08:00:00.000Z</LastModified><ETag>{}</ETag><Size>{}</Size></Contents>",
          xml_text(name), o.generation, etag_of(o), o.data.size());
      last = name;
      ++n;
    }
    std::string body = "<?xml version='1.0' encoding='UTF-8'?><ListBucketResult>" + contents + prefixes;
    body += truncated
                ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + xml_text(last) + "</NextContinuationToken>"
                : "<IsTruncated>false</IsTruncated>";
    body += "</ListBucketResult>";
    return raw_answer(200, body, "Content-Type: application/xml\r\n");
  }

  // Serves a single object. The multipart branches must come before the plain PUT and DELETE,
  // otherwise uploading a part would overwrite the object and aborting an upload would delete it.
  std::string object_call(const FakeRequest& r, const std::string& bucket, Bucket& b, const std::string& name,
                          std::map<std::string, std::string>& params) {
    auto it = b.find(name);
    if (r.method == "HEAD" || r.method == "GET") {
      if (it == b.end()) return r.method == "HEAD" ? raw_answer(404) : xml_error(404, "NoSuchKey");
      const Object& o = it->second;
      auto range = r.header("range");
      if (r.method == "GET" && !range.empty()) {
        unsigned long long first = 0, last = 0;
        // Both ends are required, so "bytes=5-" gets 416. Refusing a start at or past the end also
        // rules out empty objects, which keeps size() - 1 below from wrapping.
        if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first >= o.data.size())
          return xml_error(416, "InvalidRange");
        // An end beyond the data is clamped: "bytes=4-99" on 10 bytes returns 6 bytes, reported as
        // "4-9/10".
        last = std::min<unsigned long long>(last, o.data.size() - 1);
        return raw_answer(
            206, o.data.substr(first, last - first + 1),
            object_headers(o) + fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, o.data.size()));
      }
      // Written out by hand because Content-Length has to state the object's size although no body
      // follows.
      if (r.method == "HEAD")
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", o.data.size(), object_headers(o));
      return raw_answer(200, o.data, object_headers(o));
    }
    if (r.method == "POST" && params.contains("uploads")) {
      const std::string id = fmt::format("up-{}", next_upload_++);
      // The content type is fixed here; the one sent with the completing request is not used.
      uploads_[id] = Upload{bucket, name, r.header("content-type"), {}};
      return raw_answer(
          200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
    }
    if (params.contains("uploadId")) {
      auto u = uploads_.find(params["uploadId"]);
      if (u == uploads_.end()) return xml_error(404, "NoSuchUpload");
      if (r.method == "PUT") {
        // partNumber has to be numeric, as std::stoi throws on empty or other text.
        u->second.parts[std::stoi(params["partNumber"])] = r.body;
        return raw_answer(200, "",
                          fmt::format("ETag: \"{}\"\r\n", platform::crypto::hex_lower(platform::crypto::md5(r.body))));
      }
      if (r.method == "DELETE") {
        uploads_.erase(u);
        return raw_answer(204);
      }
      if (r.method == "POST") {
        // The precondition is judged at completion, not at the start, so an object created in
        // between is noticed. On 412 the upload stays open and can still be aborted.
        if (int s = precondition(r, b, name)) return xml_error(s, "PreconditionFailed");
        Object o{"", ++generation_, u->second.content_type};
        // Joins whatever parts were stored, in number order; the part list in the request body is
        // not consulted.
        for (auto& [n, p] : u->second.parts) o.data += p;
        uploads_.erase(u);
        b[name] = o;
        // The generation is what identifies the new object here: a later HEAD reports an ETag
        // computed from the data, not this one.
        return raw_answer(200,
                          "<CompleteMultipartUploadResult><ETag>\"multi-2\"</ETag></CompleteMultipartUploadResult>",
                          fmt::format("x-goog-generation: {}\r\n", o.generation));
      }
    }
    if (r.method == "PUT") {
      // The digest is checked before the precondition, so a damaged body gets 400 even where 412
      // would also apply. Without the header the check is skipped.
      if (auto md5 = r.header("content-md5"); !md5.empty() && md5 != md5_b64(r.body))
        return xml_error(400, "BadDigest");
      if (int s = precondition(r, b, name)) return xml_error(s, "PreconditionFailed");
      Object o{r.body, ++generation_, r.header("content-type")};
      b[name] = o;
      return raw_answer(200, "", object_headers(o));
    }
    if (r.method == "DELETE") {
      if (it == b.end()) return xml_error(404, "NoSuchKey");
      b.erase(it);
      return raw_answer(204);
    }
    return xml_error(400, "InvalidArgument");
  }

  // /storage/v1/b/{b}/o/{src}/rewriteTo/b/{b2}/o/{dst}
  std::string json_api(const FakeRequest& r, const std::string& path, std::map<std::string, std::string>& params) {
    // The path is still encoded here. "b1/o/x%2Fy/rewriteTo/b/b2/o/z" splits into ("b1", "x/y")
    // and ("b2", "z"), and the 13 below is the length of "/rewriteTo/b/".
    const std::string rest = path.substr(std::string_view("/storage/v1/b/").size());
    const auto mid = rest.find("/rewriteTo/b/");
    if (r.method != "POST" || mid == std::string::npos) return json_error(400, "unsupported");
    auto split = [](const std::string& s) -> std::pair<std::string, std::string> {
      auto o = s.find("/o/");
      return {percent_decode(s.substr(0, o)), o == std::string::npos ? "" : percent_decode(s.substr(o + 3))};
    };
    auto [sb, so] = split(rest.substr(0, mid));
    auto [db, dobj] = split(rest.substr(mid + 13));
    auto src_bucket = buckets_.find(sb);
    auto dst_bucket = buckets_.find(db);
    if (src_bucket == buckets_.end() || dst_bucket == buckets_.end())
      return json_error(404, "The specified bucket does not exist.");
    auto src = src_bucket->second.find(so);
    if (src == src_bucket->second.end()) return json_error(404, "No such object");
    // The token itself carries the progress, so no rewrite state is kept. With one continuation,
    // the first call has step 0 and gets "tok-1"; the call with "tok-1" has step 1 and copies.
    // With zero, the first call copies at once.
    const int steps = rewrite_continuations.load();
    int step = 0;
    if (auto t = params.find("rewriteToken"); t != params.end()) {
      if (!t->second.starts_with("tok-")) return json_error(400, "bad rewrite token");
      step = std::stoi(t->second.substr(4));
    }
    if (step < steps)
      return raw_answer(
          200, fmt::format(R"({{"kind":"storage#rewriteResponse","done":false,"rewriteToken":"tok-{}"}})", step + 1),
          "Content-Type: application/json\r\n");
    auto gen = params.find("ifGenerationMatch");
    auto existing = dst_bucket->second.find(dobj);
    // Only "0" is enforced, and only on the final call, so a destination that appears during the
    // continuations still causes 412.
    if (gen != params.end() && gen->second == "0" && existing != dst_bucket->second.end())
      return json_error(412, "At least one of the pre-conditions you specified did not hold.");
    // Copies data and content type, then gives the copy its own generation.
    Object o = src->second;
    o.generation = ++generation_;
    dst_bucket->second[dobj] = o;
    return raw_answer(200,
                      fmt::format(R"({{"kind":"storage#rewriteResponse","done":true,"resource":{{"md5Hash":"{}"}}}})",
                                  md5_b64(o.data)),
                      "Content-Type: application/json\r\n");
  }

  // Answers each DELETE in a multipart body with its own inner response. The outer status stays
  // 200 even when inner ones are 404, so callers have to read every part.
  std::string batch(const FakeRequest& r) {
    auto ct = r.header("content-type");
    auto at = ct.find("boundary=");
    if (at == std::string::npos) return json_error(400, "no boundary");
    // Everything after "boundary=" becomes the delimiter, so the boundary has to be unquoted and
    // the last parameter.
    const std::string delim = "--" + ct.substr(at + 9);
    std::string reply;
    std::size_t pos = r.body.find(delim);
    while (pos != std::string::npos) {
      pos += delim.size();
      // A delimiter followed by "--" closes the body. A part with no delimiter after it is not
      // carried out.
      if (r.body.compare(pos, 2, "--") == 0) break;
      auto next = r.body.find(delim, pos);
      if (next == std::string::npos) break;
      std::string part = r.body.substr(pos, next - pos);
      pos = next;
      auto id_at = part.find("Content-ID: <");
      // The id is echoed with "response-" in front, which lets the caller pair answers with
      // requests.
      std::string id = id_at == std::string::npos ? "" : part.substr(id_at + 13, part.find('>', id_at) - id_at - 13);
      auto line_at = part.find("DELETE ");
      std::string inner = "HTTP/1.1 400 Bad Request\r\n\r\n";
      if (line_at != std::string::npos) {
        // Takes the text between "DELETE " and the next space. From "/storage/v1/b/b1/o/x%2Fy",
        // the offsets 14 and 3 skip the markers and leave "b1" and "x/y".
        std::string target = part.substr(line_at + 7, part.find(' ', line_at + 7) - line_at - 7);
        auto b_at = target.find("/storage/v1/b/");
        auto o_at = target.find("/o/");
        const std::string bname = percent_decode(target.substr(b_at + 14, o_at - b_at - 14));
        const std::string oname = percent_decode(target.substr(o_at + 3));
        auto b = buckets_.find(bname);
        if (b == buckets_.end())
          inner =
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
              R"({"error":{"code":404,"message":"The specified bucket does not exist."}})";
        else if (b->second.erase(oname) == 0)
          inner =
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
              R"({"error":{"code":404,"message":"No such object"}})";
        else inner = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      }
      reply += "--batch_fake\r\nContent-Type: application/http\r\nContent-ID: <response-" + id + ">\r\n\r\n" + inner +
               "\r\n";
    }
    reply += "--batch_fake--\r\n";
    return raw_answer(200, reply, "Content-Type: multipart/mixed; boundary=batch_fake\r\n");
  }

  // Guards the buckets, the uploads and both counters, which the server thread and the test thread
  // share.
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Upload> uploads_;
  // Raised before use and shared by all buckets, so every write, completed upload or rewrite gets
  // a higher number than the one before, even under a reused name.
  std::uint64_t generation_ = 1700000000000000;
  int next_upload_ = 1;
  LoopbackServer server_;  // last: it stops before the state it serves goes
};

}  // namespace marlith::storage::gcs_fake
