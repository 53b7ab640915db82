// control_docs_fuzz.cpp: the worker's and the audit's own documents from arbitrary bytes;
// the first byte picks the decoder. A document that reads must survive its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/control_docs.hpp"

namespace {

template <class T, class Parse, class Encode>
void round_trip(std::string_view text, Parse parse, Encode encode) {
  auto doc = parse(text);
  if (!doc) return;
  auto again = parse(encode(*doc));
  if (!again || !(*again == *doc)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlith;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: round_trip<Lease>(text, parse_lease, encode_lease); break;
    case 1: round_trip<Segment>(text, parse_segment, encode_segment); break;
    case 2: round_trip<DaySummary>(text, parse_day_summary, encode_day_summary); break;
    case 3: round_trip<Report>(text, parse_advisory_report, encode_advisory_report); break;
    default:
      round_trip<StoredQuarantined>(text, parse_stored_quarantined, [](const StoredQuarantined& q) {
        return encode_quarantined_set(q.quarantined, q.marlith_epoch);
      });
  }
  return 0;
}
