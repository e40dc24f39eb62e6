/*
 * Times torv::ParseReportDescriptor on two fixed descriptors, one of 25 bytes and one of 63. Both
 * benchmarks pass their array to one shared template, which first parses it once to see that it is
 * accepted, then parses it again in each timed iteration and reports bytes processed.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "platform/report_descriptor.h"

namespace {

// Vendor page, 64-byte input and output reports, no report IDs.
constexpr std::array<std::uint8_t, 25> kVendor64 = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

// The boot keyboard.
constexpr std::array<std::uint8_t, 63> kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

template <std::size_t N>
void Parse(benchmark::State& state, const std::array<std::uint8_t, N>& descriptor) {
  torv::ReportDescriptorInfo info;
  // Checked before the timed loop, so that a refused descriptor ends in an error and not in a time
  // for the failure path.
  if (torv::ParseReportDescriptor(descriptor.data(), descriptor.size(), info) != torv::DescriptorStatus::kOk) {
    state.SkipWithError("descriptor does not parse");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(descriptor.data());
    const torv::DescriptorStatus status = torv::ParseReportDescriptor(descriptor.data(), descriptor.size(), info);
    // Nothing reads the status or info afterwards; without these calls the compiler could drop the
    // parse as dead work.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(info);
  }
  // N is the array's length: 1,000 iterations over the keyboard count as 63,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(N));
}

void BM_ParseVendor64(benchmark::State& state) { Parse(state, kVendor64); }
void BM_ParseBootKeyboard(benchmark::State& state) { Parse(state, kKeyboard); }

}  // namespace

BENCHMARK(BM_ParseVendor64);
BENCHMARK(BM_ParseBootKeyboard);
BENCHMARK_MAIN();
