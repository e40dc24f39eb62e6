// /metrics in Prometheus' text format (version 0.0.4): finished updates by result and slot, their
// durations, slots by state, records waiting for the database, and the process's start time.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/station/web/station_json.h"
#include "station/record_forwarder.h"
#include "station/station_slot.h"

namespace torv {

// Durations of finished updates, one histogram per result.
class DurationHistogram {
 public:
  // Upper bounds in seconds; +Inf follows.
  static constexpr std::array<double, 11> kBounds = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600};

  void Observe(double seconds);
  const std::array<std::uint64_t, kBounds.size()>& Buckets() const { return m_buckets; }  // cumulative
  std::uint64_t Count() const { return m_count; }
  double Sum() const { return m_sum; }

 private:
  std::array<std::uint64_t, kBounds.size()> m_buckets{};
  std::uint64_t m_count = 0;
  double m_sum = 0;
};

struct MetricsInput {
  const std::vector<SlotView>* views = nullptr;
  const StationSummary* summary = nullptr;
  const DurationHistogram* durationsOk = nullptr;
  const DurationHistogram* durationsFailed = nullptr;
  std::size_t eventStreams = 0;
  double processStartSeconds = 0;  // Unix time
  // The record forwarder's state; null when no database is configured (its lines are left out).
  const ForwarderState* forwarding = nullptr;
};

std::string MetricsText(const MetricsInput& input);

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string PrometheusLabel(const std::string& value);

// When this process started, in seconds since the Unix epoch (from /proc, as Prometheus' own
// clients read it); now when /proc cannot tell.
double ProcessStartSeconds();

}  // namespace torv
