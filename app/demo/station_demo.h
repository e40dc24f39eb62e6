// torv-station-demo's bench, without Qt: eight emulated devices on the eight ports of two emulated
// four-port hubs, plugged in one after another a few seconds apart. Two of them go wrong as devices
// on a line do: one stops answering half-way through the write of its memory, one is pulled out
// during its write. The headless run lives here too; the window run is in station_demo_main.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/product_identity.h"
#include "platform/clock.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "station/station.h"

namespace torv {

inline constexpr std::size_t DEMO_DEVICES = 8;
// The clock of --fast: real time this many times faster (CI smoke tests).
inline constexpr std::uint32_t DEMO_FAST_FACTOR = 10;
inline constexpr std::uint64_t DEMO_FIRST_ARRIVAL_MS = 1000;
inline constexpr std::uint64_t DEMO_ARRIVALS_APART_MS = 3000;
// The headless run gives up when the eight updates have not ended by then (demo clock).
inline constexpr std::uint64_t DEMO_GIVE_UP_MS = 600000;

enum class DemoFault {
  kNone,
  kStopsAnswering,  // every answer from the middle of the memory write on is lost
  kUnplugged,       // the device leaves the bus during the write and does not come back
  kAlreadyCurrent,  // no fault: the device holds the image already, so nothing is written to it
};

// The slot whose device no package is for, when the demo runs with packages.
std::string DemoRefusedSlot();

// Reads the packages as the station will, for the identities the demo's devices take. False with the
// reason when the directories cannot be read or no package in them is valid.
bool DemoPackageIdentities(const std::string& packagesDir, const std::string& keysDir, bool trustUnsigned,
                           std::vector<package::ProductIdentity>& identities, std::string& error);

// The fault of device `index` (0-based, in order of arrival).
DemoFault DemoFaultOf(std::size_t index);
// Arms `device` with the rules of `fault`.
void ArrangeDemoFault(sim::EmulatedDevice& device, DemoFault fault);
// The slots in the order of the tiles and of arrival: A1..A4 on the first hub, B1..B4 on the second.
std::vector<SlotConfig> DemoSlots();

// The emulated bus of the demo: the devices attached unplugged, each on its port, faults armed.
// With packages, each device takes the identity (USB identities, chip, revision) of one of them in
// turn; the device on DemoRefusedSlot() takes a chip revision no package names, so it is refused.
class StationDemoBench {
 public:
  explicit StationDemoBench(Clock& clock, const std::vector<package::ProductIdentity>& identities = {});
  ~StationDemoBench();
  StationDemoBench(const StationDemoBench&) = delete;
  StationDemoBench& operator=(const StationDemoBench&) = delete;

  sim::EmulatedHidPlatform& Platform() { return m_platform; }
  // Plugs the devices in one after another from `firstMs` from now on, `apartMs` apart (demo
  // clock), and starts the bus's event thread that carries the plugs out.
  void ScheduleArrivals(std::uint64_t firstMs = DEMO_FIRST_ARRIVAL_MS,
                        std::uint64_t apartMs = DEMO_ARRIVALS_APART_MS);
  // What the demo prints first: which device arrives where, and which go wrong.
  std::string Plan() const;

 private:
  Clock& m_clock;
  std::vector<std::unique_ptr<sim::EmulatedDevice>> m_devices;  // before the platform: it refers to them
  sim::EmulatedHidPlatform m_platform;
  std::vector<sim::EmulatedHidPlatform::SlotId> m_ids;
};

struct StationDemoOptions {
  bool headless = false;
  bool fast = false;
  std::string logPath;                   // empty: updates.jsonl in a new temporary directory
  std::string screenshot;                // window: save a picture in the middle of the run, then end
  bool fullscreen = false;               // the window fills the screen
  std::string listen;                    // serve the page, API and metrics ("[ADDR:]PORT"); empty: off
  std::vector<std::string> listenHosts;  // more names the page is reached by
  std::optional<std::string> recordsDb;  // ship the records to PostgreSQL
  std::vector<std::pair<std::string, std::string>> tags;  // the line's context on every record
  ResultOutputsOptions outputs;  // result hooks and signed webhooks, as torv-station takes them
  std::string packagesDir;       // the devices take these packages' identities; empty: the built-in one
  std::string keysDir;
  bool trustUnsigned = false;
  bool help = false;
  bool version = false;
};

// The demo's own options (argv[0] first); Qt's have been taken out. False with a reason.
bool ParseStationDemoCommandLine(const std::vector<std::string>& arguments, StationDemoOptions& options,
                                 std::string& error);
std::string StationDemoUsage();

// --log, else a new temporary directory's updates.jsonl; empty with a reason when none can be made.
std::string DemoRecordPath(const StationDemoOptions& options, std::string& error);

// What became of the updates on one slot during a run.
struct DemoSlotOutcome {
  unsigned ok = 0;
  unsigned failed = 0;
  unsigned unrecorded = 0;  // results whose record could not be written
  unsigned refused = 0;
  unsigned current = 0;  // units found already current (nothing written)
};
// What the manual page promises: on every slot of the demo exactly one result, recorded: "Update
// OK!" on the five good devices, failed on the two faulty ones, already current on the one that
// holds the image; nothing else. With packages, the device on DemoRefusedSlot() is refused instead
// of updated, and the one that holds the built-in image is updated (it is not the package's).
bool DemoWentAsIntended(const std::map<std::string, DemoSlotOutcome>& outcomes, bool withPackages = false);

// The demo without a window: the station's headless lines until the eight updates have ended or a
// stop signal came (SIGINT, SIGTERM, SIGHUP; BlockStopSignals must have run), the summary, then the
// log's lines written since the start. 0 when the run went as intended (DemoWentAsIntended), 1
// otherwise (also when stopped early), 3 when the updates did not end in time.
int RunStationDemoHeadless(const StationDemoOptions& options, std::FILE* out, std::FILE* err);

}  // namespace torv
