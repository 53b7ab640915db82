// origin.cpp: claim encoding, nonce and lenient-but-checked decoding.
#include "model/origin.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/siphash.hpp"
#include "platform/unicode.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

// Shared by all threads. Only the distinctness of the values matters, not their order against
// other memory, so relaxed increments are enough.
std::atomic<std::uint64_t> g_nonce_counter{0};

// Shifting byte by byte fixes the layout whatever the host's byte order: 0x0102 in two bytes is
// appended as 02 01.
void put_le(std::string& out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string_view origin_state_name(OriginState state) {
  switch (state) {
    case OriginState::Unclaimed: return "unclaimed";
    case OriginState::Mirror: return "mirror";
    case OriginState::Private: return "private";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "unclaimed";
}

std::string new_claim_nonce() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge number if
  // converted, so it becomes 0.
  const unsigned __int128 t = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  const std::uint64_t c = g_nonce_counter.fetch_add(1, std::memory_order_relaxed);
  const auto p = static_cast<std::uint64_t>(::getpid());
  // Two draws: (k0, k1) then (k0 + 1, k1); the thread's k0 ends two further on.
  const platform::SipKey first_key = platform::next_thread_sip_key();
  const platform::SipKey second_key = platform::next_thread_sip_key();
  std::string m1, m2;
  m1.reserve(32);
  m2.reserve(32);
  put_le(m1, t, 16);
  put_le(m1, c, 8);
  put_le(m1, p, 8);
  put_le(m2, t, 16);
  // The counter is complemented and the process id shifted, so the two halves of the nonce differ
  // in their message as well as in their key.
  put_le(m2, ~c, 8);
  put_le(m2, p << 17, 8);
  // The zero padding matters: a hash with leading zeros would otherwise print short, and
  // parse_origin_claim insists on 32 digits.
  return fmt::format("{:016x}{:016x}", platform::siphash13(first_key, m1), platform::siphash13(second_key, m2));
}

std::string encode_origin_claim(OriginState state) {
  json::Writer w;
  // The keys and the nonce's form must stay in step with what parse_origin_claim requires.
  w.begin_object().key("origin").string(origin_state_name(state)).key("nonce").string(new_claim_nonce()).end_object();
  return std::move(w).take();
}

Result<OriginState> parse_origin_state(std::string_view name) {
  if (name == "unclaimed") return OriginState::Unclaimed;
  if (name == "mirror") return OriginState::Mirror;
  if (name == "private") return OriginState::Private;
  return fail(ErrorKind::InvalidInput, "invalid origin claim state '{}'", name);
}

Result<OriginState> parse_claim_target(std::string_view name) {
  // Tested first because parse_origin_state would accept this name.
  if (name == "unclaimed") return fail(ErrorKind::InvalidInput, "cannot claim a package as unclaimed");
  return parse_origin_state(name);
}

Result<OriginState> parse_origin_claim(std::string_view body) {
  // Checked before the text is trimmed as Unicode and before a bare name can be quoted in an error
  // message.
  if (auto utf8 = platform::check_utf8(body); !utf8) return fail(std::move(utf8.error()));
  std::string_view text = platform::trim_unicode_white_space(body);
  // An empty body takes this path too and is refused as state ''. So is other JSON, such as an
  // array, since only '{' selects the reader.
  if (text.empty() || text.front() != '{') return parse_origin_state(text);
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  std::string origin, nonce;
  auto r = json::Record("ClaimBody").required("origin", origin).required("nonce", nonce).decode(doc->root());
  if (!r) return fail(std::move(r.error()));
  bool nonce_ok = nonce.size() == 32;
  // Either case of hex digit is accepted, although the encoder writes lower case.
  for (char c : nonce) nonce_ok = nonce_ok && is_hex(c);
  if (!nonce_ok) return fail(ErrorKind::InvalidInput, "origin claim nonce must be 128-bit hex");
  // The nonce has only been checked for form; it is dropped here and the state alone is returned.
  return parse_origin_state(origin);
}

}  // namespace marlith
