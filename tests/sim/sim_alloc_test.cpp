// The emulator's per-report path allocates nothing once warm (with the transcript off), so the
// benchmarks measure the link and not the test fixture. Counts every allocation of this binary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sim/raw_host.h"
#include "sim/single_device_rig.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// g++ cannot see that these replacements pair malloc with free and warns once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace torv::sim {
namespace {

TEST(EmulatorAllocations, NonePerExchangeOnceWarm) {
  SingleDeviceRig rig;
  rig.device.GetTranscript().SetEnabled(false);
  rig.device.AddFaultRule(When(IsOpcode(0x77), DropAnswer(), kForever));  // rules are looked at, too
  const std::string path = rig.platform.PathOf(rig.slot);
  const HidHandle write = rig.platform.Open(path, OpenMode::kWrite);
  const HidHandle read = rig.platform.Open(path, OpenMode::kRead);
  const Bytes requests[] = {RegisterReadRequest(1, 0x80007C14), MtpModeRequest(2, 0x01),
                            MtpReadRequest(3, 0x0100, 8), I2cReadRequest(4, 0x0100, 8)};
  std::uint8_t buffer[128];
  auto exchangeAll = [&] {
    int answered = 0;
    for (const Bytes& request : requests) {
      rig.platform.Write(write, request.data(), request.size());
      if (rig.platform.Read(read, buffer, sizeof buffer, 5000).status == IoStatus::kOk) ++answered;
    }
    return answered;
  };
  for (int i = 0; i < 50; ++i) exchangeAll();

  const long before = g_allocations.load();
  int answered = 0;
  for (int i = 0; i < 500; ++i) answered += exchangeAll();
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(answered, 2000);
  rig.platform.Close(write);
  rig.platform.Close(read);
}

}  // namespace
}  // namespace torv::sim
