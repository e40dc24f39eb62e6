/*
 * Builds a bench of emulated devices, runs the station on it and judges the results. A device's
 * index is the common thread: its label, port, fault and package identity all derive from it, so
 * the slots, the arming of faults and the verdict agree. In a headless run the main thread sits in
 * RunStationCli while the bus queues device changes, an observer tallies results under a mutex,
 * and a referee thread asks for a stop once enough results are in or the time is up. The referee
 * is joined before the tallies become the exit status.
 */
#include "app/demo/station_demo.h"

#include <getopt.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/common/option_errors.h"
#include "app/station/linux_station_events.h"
#include "app/station/station_cli.h"
#include "app/station/station_outputs_cli.h"
#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "package/package_directory.h"
#include "sim/fault_rules.h"
#include "sim/protocol.h"
#include "sim/scaled_clock.h"
#include "torv/version.h"

namespace torv {

namespace {

// The body is written from the top page down: these are a quarter and half of the way through.
constexpr std::uint16_t kUnplugAtAddress = IMAGE_SIZE * 3 / 4;
constexpr std::uint16_t kSilentFromAddress = IMAGE_SIZE / 2;
// The unplug rule tests for one exact address, so that address has to be one where a page write
// starts, or the rule would never match. The silence rule compares with <= and is less strict.
static_assert(kUnplugAtAddress % 8 == 0 && kSilentFromAddress % 8 == 0, "page addresses");

constexpr std::size_t kUnplugged = 5;       // B2
constexpr std::size_t kStopsAnswering = 2;  // A3
constexpr std::size_t kAlreadyCurrent = 7;  // B4
constexpr std::size_t kRefused = 6;         // B3, with packages

// Index 5 gives "1-2.2": hub 5 / 4 + 1 = 2 and port 5 % 4 + 1 = 2. LabelOf splits the index the
// same way and gives "B2", which keeps label and port paired.
std::string PortOf(std::size_t index) {
  return "1-" + std::to_string(index / 4 + 1) + "." + std::to_string(index % 4 + 1);
}

std::string LabelOf(std::size_t index) {
  return std::string(1, static_cast<char>('A' + index / 4)) + std::to_string(index % 4 + 1);
}

bool IsMtpWrite(const sim::Command& command) { return command.Opcode() == sim::opcode::kMtpWrite; }

}  // namespace

// Index kRefused gets kNone here: its refusal comes from the chip revision the bench gives it, and
// only when there are packages. Without them it is an ordinary good device.
DemoFault DemoFaultOf(std::size_t index) {
  if (index == kStopsAnswering) return DemoFault::kStopsAnswering;
  if (index == kUnplugged) return DemoFault::kUnplugged;
  if (index == kAlreadyCurrent) return DemoFault::kAlreadyCurrent;
  return DemoFault::kNone;
}

void ArrangeDemoFault(sim::EmulatedDevice& device, DemoFault fault) {
  switch (fault) {
    case DemoFault::kNone:
      return;
    case DemoFault::kAlreadyCurrent: {
      // What an update of the station leaves in the memory: the image with its marker.
      WorkingImage image{};
      PrepareImage(image, EmbeddedImage());
      std::copy(image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE), device.Mtp().Bytes().begin());
      return;
    }
    case DemoFault::kStopsAnswering: {
      // Once the write reaches the middle of the memory, nothing is answered any more.
      auto silent = std::make_shared<bool>(false);
      // The flag is a latch: the first write at or below the middle sets it, that write already
      // loses its answer, and so does every later command of any kind. The shared_ptr keeps the
      // flag alive after this function returns and common to all copies of the lambda.
      device.AddFaultRule(sim::When(
          [silent](const sim::Command& command) {
            if (IsMtpWrite(command) && command.MtpAddress() <= kSilentFromAddress) *silent = true;
            return *silent;
          },
          sim::DropAnswer(), sim::kForever));
      return;
    }
    case DemoFault::kUnplugged:
      device.AddFaultRule(sim::When(
          [](const sim::Command& command) {
            return IsMtpWrite(command) && command.MtpAddress() == kUnplugAtAddress;
          },
          sim::UnplugDevice()));
      return;
  }
}

std::string DemoRefusedSlot() { return LabelOf(kRefused); }

bool DemoPackageIdentities(const std::string& packagesDir, const std::string& keysDir, bool trustUnsigned,
                           std::vector<package::ProductIdentity>& identities, std::string& error) {
  package::KeyRing keys;
  // libsodium has to be initialised before its other functions are used, so this comes ahead of
  // loading keys and packages.
  if (!package::InitSodium()) {
    error = "the signature library (libsodium) cannot start";
    return false;
  }
  // No key directory is not an error here: the ring just stays empty. The command line lets
  // --packages through without --keys only together with --trust-unsigned.
  if (!keysDir.empty() && !package::LoadKeyDirectory(keysDir, keys, error)) return false;
  package::PackageDirectory directory;
  const auto unsignedPackages =
      trustUnsigned ? package::UnsignedPackages::kTrust : package::UnsignedPackages::kRefuse;
  if (!package::LoadPackageDirectory(packagesDir, keys, unsignedPackages, directory, error)) return false;
  // The list is cleared only after both directories have loaded, so a failure before this point
  // leaves the caller's list as it was, while finding no valid package leaves it empty.
  identities.clear();
  for (const auto& valid : directory.packages) identities.push_back(valid->manifest.product);
  if (identities.empty()) {
    error = "no valid package in " + packagesDir + " for the demo's devices to take the identity of";
    return false;
  }
  return true;
}

namespace {

// Only the USB identities, chip and revision come from the package; every other option keeps its
// default.
sim::DeviceOptions DeviceAs(const package::ProductIdentity& product) {
  sim::DeviceOptions options;
  options.normalFirmwareIds = {product.normalFirmware.vendor, product.normalFirmware.product};
  options.loaderIds = {product.loader.vendor, product.loader.product};
  options.updateModeAIds = {product.updateModeA.vendor, product.updateModeA.product};
  options.updateModeBIds = {product.updateModeB.vendor, product.updateModeB.product};
  options.chipId = product.chipId;
  options.chipRevision = product.chipRevision;
  return options;
}

// A revision of the identity's chip that no package names for its USB identity.
std::uint8_t UnnamedRevision(const std::vector<package::ProductIdentity>& identities,
                             const package::ProductIdentity& of) {
  // The search counts upwards from the next revision and wraps in the cast: after 255 it tries
  // 256, which becomes 0. Only a package with the same chip, the same revision and this
  // normal-firmware USB identity rules a value out, so packages for other chips do not matter.
  for (unsigned revision = of.chipRevision + 1U;; ++revision) {
    const auto named = [&](const package::ProductIdentity& other) {
      return other.chipId == of.chipId && other.chipRevision == static_cast<std::uint8_t>(revision) &&
             package::HasUsbId(other, of.normalFirmware);
    };
    if (std::none_of(identities.begin(), identities.end(), named)) return static_cast<std::uint8_t>(revision);
  }
}

}  // namespace

StationDemoBench::StationDemoBench(Clock& clock, const std::vector<package::ProductIdentity>& identities)
    : m_clock(clock), m_platform(clock) {
  for (std::size_t i = 0; i < DEMO_DEVICES; ++i) {
    sim::DeviceOptions options;
    if (!identities.empty()) {
      // Identities are dealt out in turn: with three of them, devices 0 to 7 take 0, 1, 2, 0, 1,
      // 2, 0, 1. Without packages the default options stand.
      const package::ProductIdentity& product = identities[i % identities.size()];
      options = DeviceAs(product);
      // Only the revision is changed. The device keeps the package's USB identities and chip, so
      // the revision alone sets it apart from the package it was modelled on.
      if (i == kRefused) options.chipRevision = UnnamedRevision(identities, product);
    }
    m_devices.push_back(std::make_unique<sim::EmulatedDevice>(options));
    m_devices.back()->GetTranscript().SetEnabled(false);
    ArrangeDemoFault(*m_devices.back(), DemoFaultOf(i));
    // The ids are stored in index order, and ScheduleArrivals relies on that to make device i the
    // i-th to arrive. The serials run from DEMO-1001 to DEMO-1008.
    m_ids.push_back(m_platform.AttachDevice(*m_devices.back(), false));
    m_platform.SetPort(m_ids.back(), PortOf(i));
    m_platform.SetSerial(m_ids.back(), "DEMO-" + std::to_string(1001 + i));
  }
}

StationDemoBench::~StationDemoBench() {
  // The destructor body runs before any member is destroyed, so the event thread is stopped while
  // the platform and the devices it refers to still exist.
  m_platform.SetHotplugCallback(nullptr);
  m_platform.StopEventThread();
}

std::vector<SlotConfig> DemoSlots() {
  std::vector<SlotConfig> slots;
  for (std::size_t i = 0; i < DEMO_DEVICES; ++i) slots.push_back(SlotConfig{LabelOf(i), PortOf(i)});
  return slots;
}

void StationDemoBench::ScheduleArrivals(std::uint64_t firstMs, std::uint64_t apartMs) {
  // The time is read once, so the gaps do not drift while the loop runs. With the defaults the
  // last device is due 1000 + 7 * 3000 = 22000 ms from now. All plugs are scheduled before the
  // thread that carries them out is started.
  const std::uint64_t now = m_clock.NowMs();
  for (std::size_t i = 0; i < m_ids.size(); ++i)
    m_platform.SchedulePlug(m_ids[i], now + firstMs + i * apartMs);
  m_platform.StartEventThread();
}

std::string StationDemoBench::Plan() const {
  std::string plan = "demo: " + std::to_string(DEMO_DEVICES) +
                     " emulated devices (no real device is touched) are plugged in one after another, " +
                     std::to_string(DEMO_ARRIVALS_APART_MS / 1000) + " s apart, on ports";
  for (std::size_t i = 0; i < DEMO_DEVICES; ++i) plan += (i == 0 ? " " : ", ") + LabelOf(i) + "=" + PortOf(i);
  // The labels come from the same constants DemoFaultOf tests, so moving a fault to another device
  // moves it in this text too.
  plan += "\ndemo: the device on " + LabelOf(kStopsAnswering) +
          " stops answering half-way through its write; the one on " + LabelOf(kUnplugged) +
          " is pulled out during its write; the one on " + LabelOf(kAlreadyCurrent) +
          " holds the image already (ALREADY CURRENT: nothing is written)\n";
  return plan;
}

bool ParseStationDemoCommandLine(const std::vector<std::string>& arguments, StationDemoOptions& options,
                                 std::string& error) {
  // Values from 256 up cannot collide with a character, so these options exist in the long form
  // only. The letters H, f and V are codes for the switch as well: the short option string accepts
  // just -h.
  enum { kLog = 256, kScreenshot, kFullscreen };
  static const std::vector<option> kOptions =
      WithSharedStationOptions({{"headless", no_argument, nullptr, 'H'},
                                {"fast", no_argument, nullptr, 'f'},
                                {"log", required_argument, nullptr, kLog},
                                {"screenshot", required_argument, nullptr, kScreenshot},
                                {"fullscreen", no_argument, nullptr, kFullscreen},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, 'V'}});
  // Starting from the defaults keeps values of an earlier parse out of a reused object.
  options = StationDemoOptions{};
  const SharedStationOptionFields shared{options.listen,  options.listenHosts,  options.recordsDb,
                                         options.tags,    options.outputs,      options.packagesDir,
                                         options.keysDir, options.trustUnsigned};
  std::vector<std::string> copy =
      arguments.empty() ? std::vector<std::string>{"torv-station-demo"} : arguments;
  // getopt_long takes an array of writable char pointers, so argv points into the strings of copy,
  // which must not be changed or resized while argv is in use. The closing null is not counted in
  // argc.
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copy.size());
  // With glibc, optind = 0 makes getopt_long start afresh, so the function can be called more than
  // once in a process. opterr = 0 stops it from printing messages of its own; the reason goes back
  // through error.
  optind = 0;
  opterr = 0;
  for (;;) {
    // RefusedOptionReason needs the position from before the call, because getopt_long moves
    // optind on. In the option string, "+" stops at the first word that is not an option and ":"
    // makes a missing argument come back as ':' instead of '?'.
    const int before = optind;
    const int option = getopt_long(argc, argv.data(), "+:h", kOptions.data(), nullptr);
    if (option == -1) break;
    switch (option) {
      case 'H':
        options.headless = true;
        break;
      case 'f':
        options.fast = true;
        break;
      case kLog:
        options.logPath = optarg;
        break;
      case kScreenshot:
        options.screenshot = optarg;
        break;
      case kFullscreen:
        options.fullscreen = true;
        break;
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      default: {
        bool taken = false;
        // There are three ways out: false means the option was refused with error already set,
        // taken means it was stored and parsing goes on, and neither means the option is unknown
        // here or malformed, so the reason is made below.
        if (!TakeSharedStationOption(option, optarg, shared, taken, error)) return false;
        if (taken) break;
        error = RefusedOptionReason(option, argc, argv.data(), before);
        return false;
      }
    }
  }
  if (optind < argc) {
    error = UnexpectedArgumentReason(copy[static_cast<std::size_t>(optind)]);
    return false;
  }
  // The checks on combinations wait until the whole line is read, so the order of the options does
  // not matter. They apply even when --help or --version was given.
  if (!options.listenHosts.empty() && options.listen.empty()) {
    error = "--listen-host goes with --listen";
    return false;
  }
  if (!CheckResultOutputsOptions(options.outputs, error)) return false;
  if (options.packagesDir.empty() != options.keysDir.empty() && !options.trustUnsigned) {
    error = "--packages and --keys go together (or --packages DIR --trust-unsigned)";
    return false;
  }
  if (options.headless && !options.screenshot.empty()) {
    error = "--screenshot needs the window, not --headless";
    return false;
  }
  return true;
}

// The device count and the clock factor follow their constants, but "eight ports" and "five OK,
// two failed, one already current" are plain text and have to be edited by hand when the bench
// changes.
std::string StationDemoUsage() {
  return "usage: torv-station-demo [--headless] [--fast] [--log FILE] [--screenshot FILE.png] "
         "[--fullscreen]\n"
         "       [--listen [ADDR:]PORT [--listen-host NAME]...] [--records-db CONNINFO] [--tag "
         "KEY=VALUE]...\n"
         "       [--on-result PROGRAM]... [--post-results URL --post-secret-file FILE [--post-ca-file "
         "FILE]]\n"
         "       [--help] [--version]\n"
         "The station window on " +
         std::to_string(DEMO_DEVICES) +
         " built-in emulated devices: no real device is touched. They arrive one after another on\n"
         "eight ports; one stops answering in the middle of its write, one is pulled out during its update.\n"
         "  --headless           no window (also when there is no display): print the slot events, the\n"
         "                       summary and the records written, then end\n"
         "  --fast               run on a clock " +
         std::to_string(DEMO_FAST_FACTOR) +
         " times faster than real time (for smoke tests)\n"
         "  --log FILE           the record log; default: updates.jsonl in a new temporary directory\n"
         "  --screenshot FILE    save a picture of the window in the middle of the run, then end\n"
         "  --fullscreen         the window fills the screen\n"
         "  --listen [ADDR:]PORT serve the station's page, JSON API and metrics (PORT alone: 127.0.0.1)\n"
         "  --listen-host NAME   a name the page is reached by besides localhost and the listen address\n"
         "  --records-db CONNINFO  also send the records to a PostgreSQL database, as torv-station does\n"
         "  --tag KEY=VALUE      the line's context on every record, as torv-station takes it\n"
         "  --on-result PROGRAM  run PROGRAM for every record, as torv-station does; repeatable\n"
         "  --post-results URL   post every record to URL as a signed webhook, as torv-station does\n"
         "  --post-secret-file FILE  the webhooks' signing secret (only its owner may read the file)\n"
         "  --post-ca-file FILE  the CAs the receiver's certificate is checked against\n"
         "  --packages DIR --keys DIR  the devices take the identities of the packages in DIR (one\n"
         "                       of a chip revision no package names, so a refusal shows beside the\n"
         "                       updates) and the station chooses each one's image from them\n"
         "  --trust-unsigned     also use packages without a signature file, as torv-station takes it\n"
         "  -h, --help           show this text\n"
         "  --version            show the version\n"
         "SIGINT, SIGTERM or SIGHUP stop it as they stop torv-station. Exit status: 0 the run went as\n"
         "intended (five OK, two failed, one already current; with --screenshot: the picture was\n"
         "saved), 1 it did not (or it\n"
         "was stopped first), 2 bad command line, 3 the updates did not end in time.\n"
         "Qt's own options (-platform NAME, -style NAME, ...) are passed to Qt.\n";
}

std::string DemoRecordPath(const StationDemoOptions& options, std::string& error) {
  if (!options.logPath.empty()) return options.logPath;
  // TMPDIR counts only when it is an absolute path; unset, empty or relative, it gives way to
  // /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string dir =
      std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/torv-station-demo-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, which is why it gets the string's own buffer. On
  // failure the last component is cut off for the message, so "/tmp/torv-station-demo-XXXXXX" is
  // reported as "/tmp".
  if (mkdtemp(dir.data()) == nullptr) {
    error = "cannot make a temporary directory for the records in " + dir.substr(0, dir.rfind('/'));
    return {};
  }
  return dir + "/updates.jsonl";
}

bool DemoWentAsIntended(const std::map<std::string, DemoSlotOutcome>& outcomes, bool withPackages) {
  const std::vector<SlotConfig> slots = DemoSlots();
  // Equal sizes together with finding every label below mean that no slot is missing and no
  // unknown one has reported.
  if (outcomes.size() != slots.size()) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto found = outcomes.find(slots[i].label);
    if (found == outcomes.end()) return false;
    const DemoSlotOutcome& outcome = found->second;
    const DemoFault fault = DemoFaultOf(i);
    const bool refused = withPackages && i == kRefused;
    // With packages the image is the package's: the device that holds the built-in one is current
    // only when the package's image is the built-in one, and is updated otherwise.
    const bool current =
        fault == DemoFault::kAlreadyCurrent && (!withPackages || (outcome.current == 1 && outcome.ok == 0));
    // With packages the device holding the built-in image may end either way. One current and no
    // ok makes current true, and that is what is expected; one ok and no current makes good true,
    // and one ok is expected. Without packages only already current will do.
    const bool good =
        (fault == DemoFault::kNone || (fault == DemoFault::kAlreadyCurrent && !current)) && !refused;
    const bool faulty = !good && !refused && !current;
    // Exactly one of good, faulty, refused and current is true for a slot, so one counter must be
    // 1 and the others 0. A second result on a slot or a single unwritten record therefore fails
    // the run.
    if (outcome.unrecorded != 0 || outcome.ok != (good ? 1U : 0U) || outcome.failed != (faulty ? 1U : 0U) ||
        outcome.refused != (refused ? 1U : 0U) || outcome.current != (current ? 1U : 0U)) {
      return false;
    }
  }
  return true;
}

int RunStationDemoHeadless(const StationDemoOptions& options, std::FILE* out, std::FILE* err) {
  std::string error;
  const std::string recordPath = DemoRecordPath(options, error);
  // An empty path is how DemoRecordPath reports failure; the reason is in error.
  if (recordPath.empty()) {
    std::fprintf(err, "torv-station-demo: %s\n", error.c_str());
    return STATION_EXIT_FAILED;
  }
  std::unique_ptr<Clock> clock;
  if (options.fast) {
    clock = std::make_unique<sim::ScaledClock>(DEMO_FAST_FACTOR);
  } else {
    clock = std::make_unique<RealClock>();
  }
  std::vector<package::ProductIdentity> identities;
  if (!options.packagesDir.empty() && !DemoPackageIdentities(options.packagesDir, options.keysDir,
                                                             options.trustUnsigned, identities, error)) {
    std::fprintf(err, "torv-station-demo: %s\n", error.c_str());
    return STATION_EXIT_FAILED;
  }
  StationDemoBench bench(*clock, identities);
  QueuedStationEvents events;
  // The callback only queues the change; the station picks it up from the same events object
  // through the wiring.
  bench.Platform().SetHotplugCallback([&events](bool arrived, const std::string& port) {
    events.Push(DeviceChange{arrived, port});
  });
  StopSignalForwarder stopSignals;
  if (!stopSignals.Start([&events] { events.RequestStop(); }, error)) {
    std::fprintf(err, "torv-station-demo: %s\n", error.c_str());
    return STATION_EXIT_FAILED;
  }

  // Once every device has its result, a stop request ends the headless run as SIGINT would. The
  // results are counted here, as they come: the log may be shared with another run.
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t results = 0;
  bool ended = false;
  std::map<std::string, DemoSlotOutcome> outcomes;
  StationCliWiring wiring;
  wiring.station.platform = &bench.Platform();
  wiring.station.clock = clock.get();
  wiring.events = &events;
  wiring.out = out;
  wiring.err = err;
  wiring.customerIdText = "00";
  wiring.observer = [&](const SlotEvent& event) {
    if (event.kind != SlotEventKind::kResult) return;
    {
      const std::lock_guard lock(mutex);
      ++results;
      DemoSlotOutcome& outcome = outcomes[event.label];
      // The conditional selects the counter that is then incremented. Refused and current are
      // tested first, so event.ok decides only between ok and failed for the remaining outcomes.
      ++(event.outcome == UpdateOutcome::kRefused   ? outcome.refused
         : event.outcome == UpdateOutcome::kCurrent ? outcome.current
         : event.ok                                 ? outcome.ok
                                                    : outcome.failed);
      // An unwritten record is counted on top of the outcome, not instead of it; the total of
      // records further down subtracts it again.
      if (!event.recordError.empty()) ++outcome.unrecorded;
    }
    // Notifying after the lock is released lets the woken referee take the mutex without waiting
    // for this thread.
    wake.notify_all();
  };
  StationCommandLine line;
  line.mode = StationCommandLine::Mode::kHeadless;
  line.ports = DemoSlots();
  line.logPath = recordPath;
  line.listen = options.listen;
  line.listenHosts = options.listenHosts;
  line.recordsDb = options.recordsDb;
  line.tags = options.tags;
  line.outputs = options.outputs;
  line.packagesDir = options.packagesDir;
  line.keysDir = options.keysDir;
  line.trustUnsigned = options.trustUnsigned;

  // Where this run's records begin in a log that may hold earlier ones.
  std::uintmax_t logStart = 0;
  {
    std::error_code ignored;  // a log that is not there yet starts at 0
    const std::uintmax_t size = std::filesystem::file_size(recordPath, ignored);
    if (!ignored) logStart = size;
  }

  std::fputs(bench.Plan().c_str(), out);
  if (options.fast) std::fprintf(out, "demo: on a clock %u times faster than real time\n", DEMO_FAST_FACTOR);
  std::fflush(out);
  bench.ScheduleArrivals();
  // The referee sets this without holding the mutex; it may be read only after the join, which
  // puts the write before the read.
  bool gaveUp = false;
  std::thread referee([&] {
    std::unique_lock lock(mutex);
    // The limit is in demo time and is converted to real time for the wait: with --fast, 600000 ms
    // come to about 60 s. The predicate is tested under the lock, so a result that arrived before
    // the wait began is not missed.
    const bool done = wake.wait_for(lock, clock->WallTimeOf(DEMO_GIVE_UP_MS),
                                    [&] { return ended || results >= DEMO_DEVICES; });
    // ended is shared with the main thread, so it is copied while the lock is still held. If the
    // station has already ended, there is nothing left to stop.
    const bool early = ended;
    lock.unlock();
    if (early) return;
    if (!done) {
      gaveUp = true;
      events.RequestStop();
    }
    events.RequestStop();
  });
  // This blocks until the station ends, normally because the referee or a stop signal asked for
  // it.
  RunStationCli(line, wiring);
  {
    // A station that ended first (a stop signal, records not writable) leaves the referee waiting.
    const std::lock_guard lock(mutex);
    // Setting the flag under the mutex keeps it from slipping in between the referee's test and
    // its sleep, where the notification would be lost and the join would last until the time
    // limit.
    ended = true;
  }
  wake.notify_all();
  referee.join();

  // Each result adds one to exactly one outcome counter, so taking away the unrecorded ones leaves
  // the records written: eight results with one failed write give 7.
  std::size_t recorded = 0;
  for (const auto& [label, outcome] : outcomes)
    recorded += outcome.ok + outcome.failed + outcome.refused + outcome.current - outcome.unrecorded;
  std::ifstream file(recordPath);
  // Reading runs from the old end of the log to its present end, so lines that another run added
  // to a shared log meanwhile are printed too, while the count above covers this run alone.
  file.seekg(static_cast<std::streamoff>(logStart));
  std::fprintf(out, "demo: %zu %s written to %s:\n", recorded, recorded == 1 ? "record" : "records",
               recordPath.c_str());
  for (std::string record; std::getline(file, record);) std::fprintf(out, "%s\n", record.c_str());
  std::fflush(out);
  // Running out of time is reported ahead of the verdict, so the status is 3 whatever the tallies
  // say.
  if (gaveUp) {
    std::fprintf(err, "torv-station-demo: the updates did not end within %llu s\n",
                 static_cast<unsigned long long>(DEMO_GIVE_UP_MS / 1000));
    return 3;
  }
  return DemoWentAsIntended(outcomes, !options.packagesDir.empty()) ? STATION_EXIT_OK : STATION_EXIT_FAILED;
}

}  // namespace torv
