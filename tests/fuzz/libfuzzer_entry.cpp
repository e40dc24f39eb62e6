// libFuzzer's entry point for one target; the build names the body with TORV_FUZZ_BODY.
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return torv::fuzz::TORV_FUZZ_BODY(data, size);
}
