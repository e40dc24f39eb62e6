// What the station window writes besides its widgets: elapsed times and the rate of finished
// updates over the last hour.
#include <gtest/gtest.h>

#include "ui/station_tile_text.h"

namespace torv {
namespace {

TEST(StationTileText, ElapsedTimes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0:00"},       {999, "0:00"},      {42000, "0:42"},
      {725000, "12:05"}, {3599999, "59:59"}, {3723000, "1:02:03"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(ElapsedText(ms), text) << ms;

  SlotView view;
  EXPECT_FALSE(SlotElapsedMs(view, 5000)) << "no update yet";
  view.state = SlotState::kUpdating;
  view.startedMs = 1000;
  EXPECT_EQ(SlotElapsedMs(view, 5000), 4000U) << "running: up to now";
  view.state = SlotState::kEmpty;  // ended, then the device left: the last update's time stays
  view.endedMs = 3000;
  view.updatesFailed = 1;
  EXPECT_EQ(SlotElapsedMs(view, 9000), 2000U);
}

TEST(StationTileText, DevicesPerHourOverTheLastHour) {
  constexpr std::uint64_t kMin = 60000;
  ThroughputMeter meter(1000);
  meter.Finished(1000 + 20000, 3);
  EXPECT_FALSE(meter.PerHour(1000 + 30000)) << "under a minute: too little to go on";
  EXPECT_EQ(meter.Basis(1000 + 30000), "3 so far");

  meter.Finished(1000 + 8 * kMin, 2);
  EXPECT_EQ(meter.PerHour(1000 + 10 * kMin), 30U) << "5 in 10 minutes";
  EXPECT_EQ(meter.Basis(1000 + 10 * kMin), "5 in the last 10 min");

  // Two hours on: only the last hour counts, and it is a whole hour.
  for (int i = 0; i < 40; ++i) meter.Finished(1000 + 70 * kMin + static_cast<std::uint64_t>(i) * kMin);
  const std::uint64_t later = 1000 + 120 * kMin;
  EXPECT_EQ(meter.InLastHour(later), 40U);
  EXPECT_EQ(meter.PerHour(later), 40U);
  EXPECT_EQ(meter.Basis(later), "40 in the last hour");
}

}  // namespace
}  // namespace torv
