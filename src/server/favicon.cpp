// favicon.cpp: the icon drawn at compile time: a blue disc with a yellow core
// on a transparent ground, at three sizes.
#include "server/favicon.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace marlith {

namespace {

constexpr std::array<std::uint32_t, 3> kSizes{48, 32, 16};

constexpr std::size_t mask_row_bytes(std::uint32_t side) { return ((side + 31) / 32) * 4; }
constexpr std::size_t image_bytes(std::uint32_t side) {
  return 40 + std::size_t{side} * side * 4 + mask_row_bytes(side) * side;
}
constexpr std::size_t ico_bytes() {
  std::size_t n = 6 + 16 * kSizes.size();
  for (auto s : kSizes) n += image_bytes(s);
  return n;
}

static_assert(ico_bytes() == 15086);
using Ico = std::array<char, ico_bytes()>;

constexpr void put16(Ico& out, std::size_t& at, std::uint32_t v) {
  out[at++] = static_cast<char>(v & 0xff);
  out[at++] = static_cast<char>((v >> 8) & 0xff);
}
constexpr void put32(Ico& out, std::size_t& at, std::uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at, v >> 16);
}

constexpr Ico draw() {
  Ico out{};
  std::size_t at = 0;
  put16(out, at, 0);  // reserved
  put16(out, at, 1);  // icon
  put16(out, at, kSizes.size());
  std::uint32_t offset = 6 + 16 * kSizes.size();
  for (auto side : kSizes) {
    out[at++] = static_cast<char>(side);
    out[at++] = static_cast<char>(side);
    out[at++] = 0;  // no palette
    out[at++] = 0;
    put16(out, at, 1);   // planes
    put16(out, at, 32);  // bits per pixel
    put32(out, at, image_bytes(side));
    put32(out, at, offset);
    offset += image_bytes(side);
  }
  for (auto side : kSizes) {
    put32(out, at, 40);
    put32(out, at, side);
    put32(out, at, side * 2);  // the colour rows and the mask rows together
    put16(out, at, 1);
    put16(out, at, 32);
    for (int i = 0; i < 6; ++i) put32(out, at, 0);
    // Rows bottom-up, pixels as blue, green, red, alpha.
    const std::int64_t c2 = side;  // centre, doubled, so odd sides stay exact
    const std::int64_t r_outer = static_cast<std::int64_t>(side) * side;
    const std::int64_t r_inner = r_outer / 9;
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        std::int64_t dx = 2 * static_cast<std::int64_t>(x) + 1 - c2;
        std::int64_t dy = 2 * static_cast<std::int64_t>(y) + 1 - c2;
        std::int64_t d = dx * dx + dy * dy;
        // 0xAARRGGBB, which little-endian order writes as blue, green, red, alpha.
        std::uint32_t argb = 0;
        if (d <= r_inner) argb = 0xff'ff'd4'3bu;
        else if (d <= r_outer) argb = 0xff'37'76'abu;
        put32(out, at, argb);
      }
    }
    // The AND mask: all zero, the alpha channel decides.
    at += mask_row_bytes(side) * side;
  }
  return out;
}

constexpr Ico kIcon = draw();

}  // namespace

std::string_view favicon_ico() { return {kIcon.data(), kIcon.size()}; }

}  // namespace marlith
