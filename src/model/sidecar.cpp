// sidecar.cpp: sidecar encoding and strict decoding.
#include "model/sidecar.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace marlith {

namespace json = platform::json;

bool is_untouched_backfill(const Sidecar& s) {
  return !s.upload_epoch_ms && !s.snapshot && (!s.origin || *s.origin == "private") && !s.yanked.is_yanked() &&
         s.yank_epoch == 0 && s.upload_time_revision == 0;
}

std::string encode_sidecar(const Sidecar& s) {
  std::string buffer;
  // Only a size hint; long optional fields still make the buffer grow.
  buffer.reserve(192 + s.version.size() + s.upload_time.size());
  json::Writer w(std::move(buffer));
  w.begin_object();
  // These four keys are written unconditionally, and they are the four that parse_sidecar
  // requires.
  w.key("sha256").string(s.sha256);
  w.key("size").integer(s.size);
  w.key("version").string(s.version);
  w.key("upload-time").string(s.upload_time);
  // An absent optional is left out, not written as null.
  if (s.upload_epoch_ms) w.key("upload-epoch-ms").integer(*s.upload_epoch_ms);
  if (s.requires_python) w.key("requires-python").string(*s.requires_python);
  // The helper gets the writer with no key set, so writing the key is its job; parse_sidecar looks
  // for "yanked".
  write_yanked_field(w, s.yanked);
  if (s.origin) w.key("origin").string(*s.origin);
  // Zero is expressed by leaving the key out, so a round trip relies on the field being zero in a
  // fresh Sidecar. The revision below works the same way.
  if (s.yank_epoch != 0) w.key("yank-epoch").integer(s.yank_epoch);
  if (s.upload_time_revision != 0) w.key("upload-time-revision").integer(s.upload_time_revision);
  // Only true is ever written; an absent key stands for false.
  if (s.snapshot) w.key("snapshot").boolean(true);
  if (s.store_checksum) {
    w.key("store-checksum").begin_object();
    w.key("algo").string(s.store_checksum->algo);
    w.key("value").string(s.store_checksum->value);
    w.end_object();
  }
  w.end_object();
  return std::move(w).take();
}

std::string serialize_sidecar(const Sidecar& sidecar) { return encode_sidecar(sidecar); }

Result<std::optional<StoreChecksum>> parse_store_checksum(json::Value v) {
  // An explicit null counts as no checksum and is not an error.
  if (v.is_null()) return std::optional<StoreChecksum>();
  StoreChecksum c;
  // Both parts are required, since compare_store_checksums cannot use a value without knowing its
  // algorithm.
  auto r = json::Record("StoreChecksum").required("algo", c.algo).required("value", c.value).decode(v);
  if (!r) return fail(std::move(r.error()));
  return std::optional<StoreChecksum>(std::move(c));
}

Result<Sidecar> parse_sidecar(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  Sidecar s;
  auto r = json::Record("Sidecar")
               .required("sha256", s.sha256)
               .required("size", s.size)
               .required("version", s.version)
               .required("upload-time", s.upload_time)
               .optional("upload-epoch-ms", s.upload_epoch_ms)
               .optional("requires-python", s.requires_python)
               .optional("yanked", [&s](json::Value v) { return read_yanked(v, s.yanked); })
               .optional("origin", s.origin)
               .optional("yank-epoch", s.yank_epoch)
               .optional("upload-time-revision", s.upload_time_revision)
               .optional("snapshot", s.snapshot)
               .optional("store-checksum",
                         [&s](json::Value v) -> Result<void> {
                           auto c = parse_store_checksum(v);
                           if (!c) return fail(std::move(c.error()));
                           // Reached only on success; a malformed checksum fails the whole sidecar
                           // and is not dropped quietly.
                           s.store_checksum = std::move(*c);
                           return {};
                         })
               .decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  return s;
}

// The result is a code, not an ordering: 0 means the values match, 1 that they cannot be compared,
// 2 that they differ. It must not be used for sorting.
int compare_store_checksums(const std::optional<StoreChecksum>& a, const std::optional<StoreChecksum>& b) {
  // Two absent checksums also give 1, not 0. The presence tests must come first, because the
  // algorithm names are read through both optionals. Those names are compared exactly, so a
  // difference in case gives 1.
  if (!a || !b || a->algo != b->algo) return 1;
  // Values are compared without regard to ASCII case, so "AB12" and "ab12" under one algorithm
  // give 0.
  if (!platform::ascii::iequals(a->value, b->value)) return 2;
  return 0;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace marlith
