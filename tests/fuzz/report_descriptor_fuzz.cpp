// The report-descriptor parser on whatever a device hands us.
#include <initializer_list>

#include "fuzz/fuzz_targets.h"
#include "platform/report_descriptor.h"

namespace torv::fuzz {

int ReportDescriptor(const std::uint8_t* data, std::size_t size) {
  ReportDescriptorInfo info;
  const DescriptorStatus status = ParseReportDescriptor(data, size, info);
  TORV_FUZZ_CHECK(DescriptorStatusName(status) != nullptr);
  if (status != DescriptorStatus::kOk) {
    // A refused descriptor leaves nothing behind that a caller could mistake for lengths.
    TORV_FUZZ_CHECK(info.inputLength == 0 && info.outputLength == 0 && info.featureLength == 0 && !info.numbered);
    return 0;
  }
  // A length counts the report-ID byte, so it is 0 (no such report) or at least 2.
  for (const std::uint16_t length : {info.inputLength, info.outputLength, info.featureLength}) {
    TORV_FUZZ_CHECK(length != 1);
  }
  // The same bytes parse the same way.
  ReportDescriptorInfo again;
  TORV_FUZZ_CHECK(ParseReportDescriptor(data, size, again) == DescriptorStatus::kOk);
  TORV_FUZZ_CHECK(again.inputLength == info.inputLength && again.outputLength == info.outputLength &&
                  again.featureLength == info.featureLength && again.numbered == info.numbered);
  return 0;
}

}  // namespace torv::fuzz
