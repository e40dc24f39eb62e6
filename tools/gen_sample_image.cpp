// Writes the sample firmware image that is built into the tool when no real image is configured.
//
//   gen_sample_image <output> <product-vid> <product-pid> <customer-id>
//
// The values are 16-bit numbers (0x.... or decimal). The output is always the same for the same
// arguments. Everything the tool relies on is real (marker bytes, a Cortex-M vector table, the
// four tags with their blocks); the rest is a fixed pseudo-random sequence, so a byte written to
// the wrong place or lost on the way to the device never goes unnoticed, and there are no long
// runs of the memory's erased value.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

constexpr std::size_t SAMPLE_SIZE = 32768;
constexpr std::size_t IMAGE_SIZE = 20480;  // the part that goes to the device
constexpr std::size_t TAG_LENGTH = 8;
constexpr std::size_t MAX_RUN = 15;  // longest run of one byte value we accept

using Sample = std::array<std::uint8_t, SAMPLE_SIZE>;

struct Tag {
  std::string_view text;
  std::size_t position;
};

// The firmware expects its tags here; the tool itself searches for them.
constexpr std::array<Tag, 4> TAGS = {{
    {"QVFwLTag", 13489},
    {"QVCIdTag", 13521},
    {"QVHsDTag", 13545},
    {"QVFsDTag", 14161},
}};

// The chip maps the image at address 0, so a code address is its byte position in the image.
constexpr std::size_t VECTOR_TABLE = 5;
constexpr std::size_t VECTOR_COUNT = 32;  // 16 system entries and 16 interrupts
constexpr std::uint32_t INITIAL_SP = 0x20003FF8;
constexpr std::size_t RESET_HANDLER = 0x0090;
constexpr std::size_t FAULT_HANDLER = 0x00A0;
constexpr std::size_t DEFAULT_HANDLER = 0x00B0;

struct Writer {
  Sample& out;
  std::size_t at;

  void Byte(unsigned value) { out[at++] = static_cast<std::uint8_t>(value & 0xFFU); }
  void Le16(unsigned value) {
    Byte(value);
    Byte(value >> 8U);
  }
  void Le32(std::uint32_t value) {
    Le16(value & 0xFFFFU);
    Le16(value >> 16U);
  }
  void Text(std::string_view text) {
    for (char c : text) {
      Byte(static_cast<unsigned char>(c));
    }
  }
};

void FillPseudoRandom(Sample& out) {
  std::uint32_t state = 0x7A51C0DEU;  // fixed seed: the sample must be reproducible
  for (auto& byte : out) {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    byte = static_cast<std::uint8_t>(state >> 24U);
  }
}

void WriteVectorTable(Sample& out) {
  Writer w{out, VECTOR_TABLE};
  w.Le32(INITIAL_SP);
  w.Le32(RESET_HANDLER | 1U);  // Thumb bit
  w.Le32(FAULT_HANDLER | 1U);  // NMI
  w.Le32(FAULT_HANDLER | 1U);  // HardFault
  // The reserved slots carry the default handler too rather than zeros.
  for (std::size_t i = 4; i < VECTOR_COUNT; ++i) {
    w.Le32(DEFAULT_HANDLER | 1U);
  }

  // Minimal handler bodies, so the addresses point at Thumb code.
  Writer reset{out, RESET_HANDLER};
  reset.Le16(0xB672);  // cpsid i
  reset.Le16(0xE7FE);  // b .
  Writer fault{out, FAULT_HANDLER};
  fault.Le16(0xBE00);  // bkpt #0
  fault.Le16(0xE7FE);  // b .
  Writer other{out, DEFAULT_HANDLER};
  other.Le16(0xE7FE);  // b .
}

void WriteDeviceDescriptor(Writer& w, unsigned vid, unsigned pid) {
  w.Byte(18);      // bLength
  w.Byte(1);       // bDescriptorType: device
  w.Le16(0x0200);  // bcdUSB
  w.Byte(0x00);    // bDeviceClass: given per interface
  w.Byte(0x00);    // bDeviceSubClass
  w.Byte(0x00);    // bDeviceProtocol
  w.Byte(64);      // bMaxPacketSize0
  w.Le16(vid);
  w.Le16(pid);
  w.Le16(0x0100);  // bcdDevice
  w.Byte(1);       // iManufacturer
  w.Byte(2);       // iProduct
  w.Byte(3);       // iSerialNumber
  w.Byte(1);       // bNumConfigurations
}

void WriteTags(Sample& out, unsigned vid, unsigned pid, unsigned customerId) {
  Writer info{out, TAGS[0].position};
  info.Text(TAGS[0].text);
  // Six bytes of block header (format, firmware version 1.8.0, build), then eight words.
  for (unsigned b : {0x01U, 0x01U, 0x08U, 0x00U, 0x2AU, 0x17U}) {
    info.Byte(b);
  }
  for (unsigned word : {0x5000U, 0x0108U, vid, pid, 0x0002U, 0x0030U, 0x3C5AU, customerId}) {
    info.Le16(word);
  }

  Writer customer{out, TAGS[1].position};
  customer.Text(TAGS[1].text);
  customer.Byte(0x01);

  Writer hs{out, TAGS[2].position};
  hs.Text(TAGS[2].text);
  WriteDeviceDescriptor(hs, vid, pid);

  Writer fs{out, TAGS[3].position};
  fs.Text(TAGS[3].text);
  WriteDeviceDescriptor(fs, vid, pid);
}

// The tool finds tags by searching, so a stray copy anywhere would be taken for the real one.
bool CheckSample(const Sample& out) {
  for (const Tag& tag : TAGS) {
    for (std::size_t i = 0; i + TAG_LENGTH <= out.size(); ++i) {
      if (std::memcmp(&out[i], tag.text.data(), TAG_LENGTH) == 0 && i != tag.position) {
        std::fprintf(stderr, "gen_sample_image: stray %.8s at %zu\n", tag.text.data(), i);
        return false;
      }
    }
    if (std::memcmp(&out[tag.position], tag.text.data(), TAG_LENGTH) != 0 ||
        tag.position >= IMAGE_SIZE) {
      std::fprintf(stderr, "gen_sample_image: %.8s missing\n", tag.text.data());
      return false;
    }
  }
  std::size_t run = 1;
  for (std::size_t i = 1; i < out.size(); ++i) {
    run = out[i] == out[i - 1] ? run + 1 : 1;
    if (run > MAX_RUN) {
      std::fprintf(stderr, "gen_sample_image: run of %zu bytes 0x%02X ending at %zu\n", run,
                   static_cast<unsigned>(out[i]), i);
      return false;
    }
  }
  return true;
}

bool ParseId(const char* text, unsigned& value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || parsed > 0xFFFFUL || text[0] == '-') {
    std::fprintf(stderr, "gen_sample_image: '%s' is not a 16-bit value\n", text);
    return false;
  }
  value = static_cast<unsigned>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: gen_sample_image <output> <product-vid> <product-pid> <customer-id>\n");
    return 2;
  }
  unsigned vid = 0;
  unsigned pid = 0;
  unsigned customerId = 0;
  if (!ParseId(argv[2], vid) || !ParseId(argv[3], pid) || !ParseId(argv[4], customerId)) {
    return 2;
  }

  static Sample sample{};
  FillPseudoRandom(sample);
  sample[0] = 0x57;
  sample[1] = 0x54;
  sample[2] = 0x43;
  sample[3] = 0x08;
  sample[4] = 0x4F;
  WriteVectorTable(sample);
  WriteTags(sample, vid, pid, customerId);
  if (!CheckSample(sample)) {
    return 1;
  }

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "gen_sample_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
