// advisories_bench.cpp: loading an OSV export archive. MARLITH_BENCH_FEED names the
// archive (bench/advisories_parse.sh generates a 100,000-member one and times
// `unzip -p` over the same bytes as the baseline); without it a 10,000-member archive
// is built in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <zlib.h>

#include "advisories/snapshot.hpp"

namespace {

// Appends the low byte first, the order the zip format uses, whatever the host's own byte order:
// 0x1234 goes out as 0x34, 0x12. Bits above the sixteenth are dropped.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the two put16 calls together give four little-endian bytes: 0x04034b50
// becomes 50 4b 03 04, which starts with "PK".
void put32(std::string& s, unsigned long v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}

// Stored members: enough for a loader benchmark that does not also time a deflater.
std::string build_export(int members) {
  std::string out, central;
  for (int i = 0; i < members; ++i) {
    std::string name = "MAL-2024-" + std::to_string(i) + ".json";
    std::string data = R"({"id":"MAL-2024-)" + std::to_string(i) +
                       R"(","modified":"2024-01-01T00:00:00Z","summary":"Malicious code","affected":[{"package":)"
                       R"({"ecosystem":"PyPI","name":"pkg-)" + std::to_string(i) + R"("},"versions":["1.0","1.1"]}]})";
    // The checksum covers the uncompressed data and is written twice, in the local header and in
    // the central entry.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Must be read before the local header is appended, because the central entry has to point at
    // the header's first byte.
    unsigned long offset = out.size();
    put32(out, 0x04034b50); put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
    // Both size fields hold data.size(), since a stored member takes the same room packed and
    // unpacked.
    put32(out, crc); put32(out, data.size()); put32(out, data.size()); put16(out, name.size()); put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0);
    put16(central, 0); put16(central, 0); put32(central, crc); put32(central, data.size()); put32(central, data.size());
    put16(central, name.size()); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, 0); put32(central, offset);
    central += name;
  }
  // Taken before the central directory is appended, so it marks where that directory starts.
  unsigned long cd_offset = out.size();
  out += central;
  // The member counts are 16-bit fields, so this layout holds for at most 65,535 members; the
  // default of 10,000 fits.
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0); put16(out, members); put16(out, members);
  put32(out, central.size()); put32(out, cd_offset); put16(out, 0);
  return out;
}

std::string feed_bytes() {
  if (const char* path = std::getenv("MARLITH_BENCH_FEED")) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return build_export(10000);
}

void BM_AdvisoryZipLoad(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the archive from being built or read again each time.
  static const std::string bytes = feed_bytes();
  for (auto _ : state) {
    auto s = marlith::advisories::parse_advisory_zip(bytes);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AdvisoryZipLoad)->Unit(benchmark::kMillisecond);

}  // namespace
