// The bodies of the fuzz targets: what the device, a patched program file or a ports file can
// hand us. Each body takes one input, runs it through the code under test and aborts on a broken
// invariant; memory errors are the sanitizers' to catch. libFuzzer drives them in the fuzz build
// (libfuzzer_entry.cpp); replay_test.cpp runs them over the seed corpus and the kept crash cases in
// every build.
#pragma once
#include <cstddef>
#include <cstdint>

namespace torv::fuzz {

// The HID report-descriptor parser on arbitrary bytes.
int ReportDescriptor(const std::uint8_t* data, std::size_t size);
// The command reports against a device that answers anything: arbitrary reports of arbitrary
// length, time-outs and disconnects, under arbitrary report lengths.
int CommandAnswers(const std::uint8_t* data, std::size_t size);
// The customization slot reader on an arbitrary 260-byte slot.
int SlotReader(const std::uint8_t* data, std::size_t size);
// The identifier boxes' hexadecimal parsing on arbitrary text.
int HexText(const std::uint8_t* data, std::size_t size);
// The station's record line on arbitrary texts and times: one line, bounded, valid UTF-8, strict JSON.
int UpdateRecordLine(const std::uint8_t* data, std::size_t size);
// The station's ports file (LABEL=PORT lines) on arbitrary bytes.
int PortsText(const std::uint8_t* data, std::size_t size);
// A firmware package, its signature, a public key or a manifest (byte 0 picks which).
int PackageReader(const std::uint8_t* data, std::size_t size);

}  // namespace torv::fuzz

// Aborts with the failed condition: a broken invariant is a crash to libFuzzer, and a failure to
// the replay test.
#define TORV_FUZZ_CHECK(condition)                                               \
  do {                                                                           \
    if (!(condition)) ::torv::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
  } while (false)

namespace torv::fuzz {
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);
}  // namespace torv::fuzz
