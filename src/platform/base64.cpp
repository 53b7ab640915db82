// base64.cpp: the two alphabets share one encoder and one decoder.
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace marlith::platform::base64 {
namespace {

// Converts bytes to base64 text and back. The encode and decode functions at the end choose an
// alphabet and, for encoding, whether to pad, then hand the work to encode_with or decode_symbols.
// Encoding indexes an alphabet string directly, while decoding looks each character up in a
// 256-entry table derived from the same string, so the two directions cannot drift apart. Nothing
// is shared but these constants.
constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real table values stop at 63, so 0xff cannot be mistaken for a symbol.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so unused entries must be marked before the alphabet is filled in.
  for (auto& t : table) t = invalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto standard_reverse = reverse(standard_alphabet);
constexpr auto url_reverse = reverse(url_alphabet);

std::string encode_with(std::span<const unsigned char> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact when padded: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text` holds no '='.
std::optional<std::string> decode_symbols(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  // One leftover symbol carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Older bits simply shift out of the top of the accumulator; just the low `bits` of it still
  // matter. "TQ" gives 19 and 16, so acc is 1232 with 12 bits: 1232 >> 4 is 77, 'M', and the four
  // bits left are zero. "TR" would leave a 1 there and is refused.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == invalid) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two or four bits remain after a partial group; they must be zero so that
  // every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::span<const unsigned char> bytes) { return encode_with(bytes, standard_alphabet, true); }
std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}
std::string encode_url(std::span<const unsigned char> bytes) { return encode_with(bytes, url_alphabet, false); }
std::string encode_url(std::string_view bytes) {
  return encode_url(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> decode(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view symbols = text.substr(0, text.size() - pad);
  // A third '=' or one inside the text falls to the alphabet check.
  return decode_symbols(symbols, standard_reverse);
}

std::optional<std::string> decode_url(std::string_view text) { return decode_symbols(text, url_reverse); }

}  // namespace marlith::platform::base64
