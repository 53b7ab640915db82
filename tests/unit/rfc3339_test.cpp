#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

namespace marlith::platform {
namespace {

TEST(Rfc3339, Reads) {
  struct Case {
    std::string_view text;
    std::optional<OffsetDateTime> value;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", OffsetDateTime{0, 0, 0}},
      {"2025-01-31T23:59:59Z", OffsetDateTime{1738367999, 0, 0}},
      {"2025-01-31t23:59:59.5z", OffsetDateTime{1738367999, 500000000, 0}},
      {"2025-02-01 00:59:59.123456789+01:00", OffsetDateTime{1738367999, 123456789, 3600}},
      {"1969-12-31T23:59:59-00:30", OffsetDateTime{1799, 0, -1800}},
      {"2024-02-29T00:00:00Z", OffsetDateTime{1709164800, 0, 0}},
      {"2016-12-31T23:59:60Z", OffsetDateTime{1483228799, 999999999, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"2025-01-01", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace marlith::platform
