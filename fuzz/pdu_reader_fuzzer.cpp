// The PDU reader that vantri/advertising ships, on whatever a receive or
// capture buffer holds: inputs of any length, most of them longer than the
// PDU their header announces.
//
// The input is read as it is, from an exact-size copy, and described into a
// scratch of exactly the size the reader asks for, so that ASan sees any
// read or write past either. Then: the bytes after the announced length
// change nothing; every offset of the description lies in what was written;
// and parse_pdu, the native reader over the same description, agrees.
#include "ble/advertising.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

namespace adv = vantri_node::fake_ble::advertising;
namespace desc = adv::description;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pdu_reader_fuzzer: %s\n", what);
    std::abort();
  }
}

struct Described {
  bool ok = false;
  std::array<std::int32_t, desc::kLength> d{};
  std::unique_ptr<std::uint8_t[]> scratch = std::make_unique<std::uint8_t[]>(desc::kScratchLength);
};

Described describe(Bytes input) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  Described out;
  out.ok = adv::describe_pdu(Bytes(copy.get(), input.size()), out.d, std::span(out.scratch.get(), desc::kScratchLength));
  return out;
}

// Offsets that point at what the reader wrote: the announced PDU's bytes, or
// the addresses and URL it kept after them.
void check_slots(const Described& r, std::size_t announced) {
  const auto& d = r.d;
  const auto in_pdu = [&](std::int32_t at, std::int32_t n) {
    return at >= 0 && n >= 0 && static_cast<std::size_t>(at) + static_cast<std::size_t>(n) <= announced;
  };
  const auto in_scratch = [&](std::int32_t at, std::int32_t n) {
    return at >= 0 && n >= 0 && static_cast<std::size_t>(at) + static_cast<std::size_t>(n) <= desc::kScratchLength;
  };
  check(d[desc::kMac] < 0 || in_scratch(d[desc::kMac], 6), "advertiser address outside the scratch");
  check(d[desc::kPeer] < 0 || in_scratch(d[desc::kPeer], 6), "peer address outside the scratch");
  check(d[desc::kShortName] < 0 || in_pdu(d[desc::kShortName], d[desc::kShortNameLength]), "name outside the PDU");
  check(d[desc::kCompleteName] < 0 || in_pdu(d[desc::kCompleteName], d[desc::kCompleteNameLength]),
        "name outside the PDU");
  check(d[desc::kCompanyId] < 0 || in_pdu(d[desc::kMakerData], d[desc::kMakerDataLength]),
        "manufacturer data outside the PDU");
  check(d[desc::kUrl] < 0 || in_scratch(d[desc::kUrl], d[desc::kUrlLength]), "URL outside the scratch");
  check(d[desc::kStructureCount] >= 0 && static_cast<std::size_t>(d[desc::kStructureCount]) <= adv::kMaxStructures &&
            d[desc::kServiceDataCount] >= 0 && d[desc::kServiceDataCount] <= d[desc::kStructureCount] &&
            d[desc::kUuidCount] <= static_cast<std::int32_t>(adv::kMaxStructures),
        "counts past their slots");
  for (std::int32_t i = 0; i < d[desc::kStructureCount]; ++i) {
    check(in_pdu(d[desc::kStructures + 3 * i + 1], d[desc::kStructures + 3 * i + 2]), "structure outside the PDU");
  }
  for (std::int32_t i = 0; i < d[desc::kServiceDataCount]; ++i) {
    check(in_pdu(d[desc::kServiceData + 3 * i + 1], d[desc::kServiceData + 3 * i + 2]), "service data outside the PDU");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  const Described whole = describe(input);
  const auto parsed = adv::parse_pdu(input);
  check(whole.ok == parsed.has_value(), "parse_pdu and describe_pdu disagree on whether the bytes are a PDU");
  if (!whole.ok) return 0;
  const std::size_t announced = 2 + std::size_t{input[1]};
  check(announced <= size, "a PDU described past its bytes");
  check_slots(whole, announced);

  // What follows the announced bytes is not read.
  const Described alone = describe(input.first(announced));
  check(alone.ok && alone.d == whole.d, "bytes after the announced length changed the description");
  const std::size_t kept = announced + (whole.d[desc::kMac] >= 0 ? 6 : 0) + (whole.d[desc::kPeer] >= 0 ? 6 : 0) +
                           (whole.d[desc::kUrl] >= 0 ? static_cast<std::size_t>(whole.d[desc::kUrlLength]) : 0);
  check(std::equal(whole.scratch.get(), whole.scratch.get() + kept, alone.scratch.get()),
        "bytes after the announced length changed the scratch");
  check(parsed->structures.size() == static_cast<std::size_t>(whole.d[desc::kStructureCount]) &&
            parsed->service_data.size() == static_cast<std::size_t>(whole.d[desc::kServiceDataCount]) &&
            parsed->url.has_value() == (whole.d[desc::kUrl] >= 0),
        "parse_pdu does not read the description it made");
  return 0;
}
