/*
 * Runs one update slot per USB port and keeps what the slots share: the packages in use, the
 * record log, the counts and the switches. The constructor fills m_context with callbacks through
 * which slots ask the station for permission and report results. Start then brings things up in
 * order: directory watch, first package load, record log, database forwarder, other outputs, and
 * the slots last, so that a slot finds everything it reports to in place. Device events go from
 * DeviceChanged to the slots, and State gathers a snapshot for readers. m_mutex guards the slot
 * list and the switches, m_packagesMutex the packages, m_figuresMutex the counts.
 */
#include "station/station.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "image/embedded_image.h"
#include "station/port_bound_platform.h"
#include "station/records/sha256.h"
#include "update/device_identity.h"

namespace torv {
namespace {

// How long another program's open of a slot's device may last before the device counts as held by
// that program: a listing or a probe opens and closes a node within milliseconds.
constexpr std::uint32_t kBusyGraceMs = 1000;
// A change in the packages directory is read once it has been quiet this long (a copy of a package
// and its signature is a few events).
constexpr int kPackagesQuietMs = 200;

}  // namespace

// Accepts names such as "1-2.4": the bus, a dash, then one or more port numbers joined by dots.
// "1-", "1-2." and "1-1234" are turned down.
bool IsPortName(const std::string& port) {
  // bus "-" port { "." port }
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether it had one to three of them. i has moved even
  // when the answer is false, so each caller returns at once in that case.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < port.size() && port[i] >= '0' && port[i] <= '9') ++i;
    return i > from && i - from <= 3;
  };
  // digits() has to run first: the two tests after it look at the character where it left i.
  if (!digits() || i >= port.size() || port[i] != '-') return false;
  ++i;
  if (!digits()) return false;
  while (i < port.size()) {
    if (port[i] != '.') return false;
    ++i;
    if (!digits()) return false;
  }
  // The number of dotted parts is not limited above; only this bound on the whole length ends a
  // long chain.
  return port.size() <= 32;
}

// A strict "less" for sorting, so "1-9" comes before "1-10": after the equal "1-", the run "9" has
// one digit and "10" has two. Numbers that differ only in leading zeros count as equal, and an
// empty port comes before every other.
bool PortLess(const std::string& a, const std::string& b) {
  // Compare runs of digits as numbers, everything else as characters.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9';
    const bool db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9') ++ie;
      while (je < b.size() && b[je] >= '0' && b[je] <= '9') ++je;
      const std::string_view na = std::string_view(a).substr(i, ie - i);
      const std::string_view nb = std::string_view(b).substr(j, je - j);
      // The count of digits without leading zeros: "007" gives 1, and "00" gives 0. Comparing
      // lengths first avoids converting to an integer, so a run of any length cannot overflow.
      const std::size_t la =
          na.find_first_not_of('0') == std::string_view::npos ? 0 : na.size() - na.find_first_not_of('0');
      const std::size_t lb =
          nb.find_first_not_of('0') == std::string_view::npos ? 0 : nb.size() - nb.find_first_not_of('0');
      if (la != lb) return la < lb;
      // With equal lengths, comparing the digits as text gives the numeric order, as in "12"
      // before "15".
      const int order = na.substr(na.size() - la).compare(nb.substr(nb.size() - lb));
      if (order != 0) return order < 0;
      // Both indexes jump past their whole runs, which may differ in length when one has leading
      // zeros.
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One ran out: the shorter one, if it was a, comes first.
  return i == a.size() && j < b.size();
}

// Only prepares the shared context; no thread, watch or slot exists until Start. The callbacks
// capture this, so the station must stay at its address for as long as a slot can call them.
Station::Station(StationOptions options, StationWiring wiring)
    : m_options(std::move(options)),
      m_wiring(std::move(wiring)),
      m_autoStart(m_options.autoStart),
      m_verifying(m_options.verify),
      m_meter(m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0) {
  m_context.clock = m_wiring.clock;
  m_context.log = &m_log;
  m_context.host = m_options.host;
  m_context.version = m_options.version;
  m_context.customerIdText = m_options.customerIdText;
  {
    // The hash of the built-in image is worked out once here and handed to the slots through the
    // context.
    const auto image = EmbeddedImage();
    m_context.builtInSha256 = Sha256Hex(image.data(), image.size());
  }
  // Without a packages directory both callbacks stay unset, and Identify then falls back to
  // IdentifyDevice.
  if (!m_options.packagesDir.empty()) {
    m_context.packages = [this] { return Packages(); };
    m_context.identify = [this](std::uint16_t vendorId, std::uint16_t productId) {
      return IdentifyByPackages(vendorId, productId);
    };
  }
  m_context.settleMs = m_options.settleMs;
  m_context.alwaysWrite = m_options.alwaysWrite;
  // Passed as a callback, not a value, so a later SetVerifying is seen the next time a slot asks.
  // alwaysWrite, by contrast, is fixed here.
  m_context.verifying = [this] { return Verifying(); };
  m_context.tags = m_options.tags;
  m_context.recorded = [this] {
    if (m_forwarder) m_forwarder->Wake();
    if (m_outputs) m_outputs->Wake();
  };
  // Sorts each result into its figures, then passes the event on. A duration of 42500 ms is
  // observed as 42.5 seconds, in the histogram that event.ok selects.
  m_context.publish = [this](const SlotEvent& event) {
    if (event.kind == SlotEventKind::kResult) {
      // Counted before anyone hears of the result, so that a reader who does finds it counted.
      const std::lock_guard lock(m_figuresMutex);
      if (event.outcome == UpdateOutcome::kRefused) {
        // Refused units were not updated: they are counted apart, not in the rate or the durations.
        ++m_refusals[RefusalKind(event.refusal)];
      } else if (event.outcome == UpdateOutcome::kOk || event.outcome == UpdateOutcome::kFailed) {
        // Units found current and verifications wrote nothing: neither in the rate nor the durations.
        m_meter.Finished(m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0);
        (event.ok ? m_durationsOk : m_durationsFailed)
            .Observe(static_cast<double>(event.durationMs) / 1000.0);
      }
    }
    // m_figuresMutex is released by now, so a sink may call State, which takes the same mutex.
    if (m_sink) m_sink(event);
  };
  m_context.mayStart = [this] { return TakingUpdates(); };
  m_context.autoStart = [this] { return AutoStart(); };
  // A record that cannot be written stops new updates across the whole station, not just on the
  // slot that met the error: mayStart answers false from here on.
  m_context.recordFailed = [this](const std::string& error) {
    const std::lock_guard lock(m_mutex);
    m_recordError = error;
    m_takingUpdates = false;
  };
}

// The watcher has to be joined before its std::thread member is destroyed, since destroying a
// joinable thread ends the program. Both calls can be repeated, so an earlier ShutdownNow does no
// harm.
Station::~Station() {
  ShutdownNow();
  StopWatching();
}

// The caller gets its own reference, so the directory it holds stays alive and unchanged when a
// reload puts another in its place.
std::shared_ptr<const package::PackageDirectory> Station::Packages() {
  const std::lock_guard lock(m_packagesMutex);
  return m_packages;
}

// Goes through the packages in their loaded order, and the first product with a matching id
// decides. Works on one snapshot, so a reload halfway through cannot mix two sets.
OurIdentity Station::IdentifyByPackages(std::uint16_t vendorId, std::uint16_t productId) {
  const std::shared_ptr<const package::PackageDirectory> packages = Packages();
  if (!packages) return OurIdentity::kNone;
  for (const auto& candidate : packages->packages) {
    const package::ProductIdentity& product = candidate->manifest.product;
    const package::UsbId id{vendorId, productId};
    if (id == product.normalFirmware) return OurIdentity::kNormalFirmware;
    if (id == product.loader) return OurIdentity::kLoader;
    if (id == product.updateModeA) return OurIdentity::kUpdateModeA;
    if (id == product.updateModeB) return OurIdentity::kUpdateModeB;
  }
  return OurIdentity::kNone;
}

OurIdentity Station::Identify(std::uint16_t vendorId, std::uint16_t productId) {
  return m_context.identify ? m_context.identify(vendorId, productId) : IdentifyDevice(vendorId, productId);
}

// Loads into a fresh directory and swaps it in only on success; after a failure the former
// packages and refusals stay in use and only m_packagesError changes.
bool Station::ReloadPackages(std::string& error) {
  // Held for the whole load, so two reloads cannot finish out of order. m_packagesMutex is taken
  // only for the swap, which lets slots go on reading packages while files are being read.
  const std::lock_guard reload(m_reloadMutex);
  auto loaded = std::make_shared<package::PackageDirectory>();
  const package::UnsignedPackages unsignedPackages =
      m_options.trustUnsigned ? package::UnsignedPackages::kTrust : package::UnsignedPackages::kRefuse;
  std::vector<std::string> refusals;
  const bool ok = package::LoadPackagesWithKeys(m_options.packagesDir, m_options.keysDir, unsignedPackages,
                                                *loaded, refusals, error);
  {
    const std::lock_guard lock(m_packagesMutex);
    // Failed loads count too.
    ++m_packageLoads;
    if (ok) {
      m_packages = loaded;
      m_packageRefusals = refusals;
      m_packagesError.clear();
    } else {
      m_packagesError = error;
    }
  }
  // Still under m_reloadMutex, so the lines of two reloads do not mix; packageLog must therefore
  // not call ReloadPackages itself.
  if (m_options.packageLog) {
    if (!ok) {
      m_options.packageLog(error + " (the packages in use stay as they were)");
    } else {
      for (const std::string& line : refusals) m_options.packageLog(line);
      std::string names;
      for (const auto& used : loaded->packages) {
        names += names.empty() ? "" : ", ";
        names +=
            used->manifest.name + " " + used->manifest.version +
            (used->isSigned ? " (key " + used->keyId + ")" : " (UNSIGNED, trusted by the station's setting)");
      }
      m_options.packageLog("packages in use: " + (names.empty() ? std::string("none") : names));
    }
  }
  return ok;
}

// The watcher thread's loop: it sleeps until a directory changes or StopWatching signals
// m_watchStopFd. With events at 0 and 150 ms and none after, the reload comes about 200 ms after
// the second, not between them.
void Station::WatchPackages() {
  for (;;) {
    pollfd fds[2] = {{m_watchFd, POLLIN, 0}, {m_watchStopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the change events, so a stop is not held up by another reload.
    if ((fds[1].revents & POLLIN) != 0) return;
    // Drained until the directory has been quiet a while: a copy is many events.
    bool quiet = false;
    while (!quiet) {
      alignas(inotify_event) char buffer[4096];
      // The contents of the events do not matter, as a reload reads everything again. The loop
      // ends because the descriptor is non-blocking: read returns -1 once the queue is empty.
      while (read(m_watchFd, buffer, sizeof buffer) > 0) {
      }
      pollfd again[2] = {{m_watchFd, POLLIN, 0}, {m_watchStopFd, POLLIN, 0}};
      const int n = poll(again, 2, kPackagesQuietMs);
      if (n > 0 && (again[1].revents & POLLIN) != 0) return;
      // Only a timeout counts as quiet. More events, or a poll cut short by a signal, go round
      // again.
      quiet = n == 0;
    }
    std::string error;
    ReloadPackages(error);  // a failure is logged and kept in the state
  }
}

// Also used when Start fails before the thread exists, hence the checks on each descriptor and on
// joinable().
void Station::StopWatching() {
  if (m_watchStopFd >= 0) {
    const std::uint64_t one = 1;
    if (write(m_watchStopFd, &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full: the watcher is told already.
    }
  }
  // The join comes before the closes: the thread polls both descriptors, and a closed number could
  // be given to another file while it still does.
  if (m_watcher.joinable()) m_watcher.join();
  if (m_watchFd >= 0) close(m_watchFd);
  if (m_watchStopFd >= 0) close(m_watchStopFd);
  // Reset so that a second call neither writes to nor closes a descriptor that is no longer ours.
  m_watchFd = -1;
  m_watchStopFd = -1;
}

// To be called before Start: publish reads m_sink without a lock.
void Station::SetEventSink(std::function<void(const SlotEvent&)> sink) { m_sink = std::move(sink); }

// On failure, error says which step failed, and new updates are turned off. The watcher, forwarder
// and outputs already running are kept on a further call, and once the slots have been started it
// adds none and returns true.
bool Station::Start(std::string& error) {
  if (!m_options.packagesDir.empty() && !m_watcher.joinable()) {
    // Watched before the first load, so that no change between the two is missed.
    m_watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_watchStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (m_watchFd < 0 || m_watchStopFd < 0 ||
        inotify_add_watch(m_watchFd, m_options.packagesDir.c_str(), kChanges) < 0 ||
        (!m_options.keysDir.empty() &&
         inotify_add_watch(m_watchFd, m_options.keysDir.c_str(), kChanges) < 0)) {
      // The message is built before StopWatching, whose own system calls could change errno.
      error = "cannot follow the packages directory " + m_options.packagesDir +
              " or the keys directory: " + SystemErrorText(errno);
      StopWatching();
      const std::lock_guard lock(m_mutex);
      m_takingUpdates = false;
      return false;
    }
    // The first load must succeed, as there is no earlier set to fall back on; a failure during a
    // later reload leaves the station running.
    if (!ReloadPackages(error)) {
      error.insert(0, "the firmware packages cannot be read: ");
      StopWatching();
      const std::lock_guard lock(m_mutex);
      m_takingUpdates = false;
      return false;
    }
    // Started only after the first load, so the thread's reloads come after it. Changes made
    // meanwhile wait in the inotify queue.
    m_watcher = std::thread([this] { WatchPackages(); });
  }
  if (!m_log.Open(m_options.recordPath, error)) {
    const std::lock_guard lock(m_mutex);
    m_recordError = error;
    m_takingUpdates = false;
    error.insert(0, "the update records cannot be written: ");
    return false;
  }
  if (m_options.recordsDb && !m_forwarder) {
    ForwarderOptions forwarding;
    forwarding.logPath = m_log.Path();
    forwarding.conninfo = *m_options.recordsDb;
    // Kept in a local until its Start succeeds, so m_forwarder is either null or running. The
    // outputs below follow the same pattern.
    auto forwarder = std::make_unique<RecordForwarder>(forwarding);
    // A database that is down is no error: the records wait in the log. A connection string that
    // cannot work is the configuration's fault and stops the station before any update.
    if (!forwarder->Start(error)) {
      error.insert(0, "the records cannot be sent to the database: ");
      const std::lock_guard lock(m_mutex);
      m_recordError = error;
      m_takingUpdates = false;
      return false;
    }
    m_forwarder = std::move(forwarder);
  }
  if (m_options.outputs.Any() && !m_outputs) {
    auto outputs = std::make_unique<ResultOutputs>(m_options.outputs);
    if (!outputs->Start(m_log.Path(), error)) {
      error.insert(0, "the records cannot be passed on: ");
      const std::lock_guard lock(m_mutex);
      m_recordError = error;
      m_takingUpdates = false;
      return false;
    }
    m_outputs = std::move(outputs);
  }
  std::vector<StationSlot*> fresh;
  {
    const std::lock_guard lock(m_mutex);
    if (m_started) return true;
    m_started = true;
    for (const SlotConfig& config : m_options.configured) fresh.push_back(AddSlotLocked(config));
  }
  // Started after m_mutex is released: the callbacks in the context lock it, and a slot calling
  // one from its Start would otherwise block on its own thread.
  for (StationSlot* slot : fresh) slot->Start(false);
  // Configured slots are the complete list; only without them does the station make slots for the
  // devices it finds.
  if (m_options.configured.empty()) AddSlotsForPresentDevices(false);
  return true;
}

// The caller holds m_mutex and must start the returned slot after releasing it.
StationSlot* Station::AddSlotLocked(const SlotConfig& config) {
  std::unique_ptr<PortBoundPlatform> view;
  if (m_wiring.makeSlotPlatform) {
    // Here the slot has a platform of its own; in the other branch all slots share
    // m_wiring.platform, which must outlive them.
    view = std::make_unique<PortBoundPlatform>(m_wiring.makeSlotPlatform(), config.port);
  } else {
    view = std::make_unique<PortBoundPlatform>(*m_wiring.platform, config.port);
  }
  if (m_wiring.clock != nullptr) view->SetBusyGrace(*m_wiring.clock, kBusyGraceMs);
  m_slots.push_back(std::make_unique<StationSlot>(config.label, std::move(view), m_context, config.package,
                                                  config.alwaysWrite));
  // The pointer stays good through the sort below, which moves the unique_ptrs and not the slots.
  StationSlot* slot = m_slots.back().get();
  if (m_options.configured.empty()) {
    // Slots made on the way keep the bus's order.
    std::stable_sort(m_slots.begin(), m_slots.end(),
                     [](const auto& a, const auto& b) { return PortLess(a->Port(), b->Port()); });
  }
  return slot;
}

// Makes a slot for each port that holds one of our devices and has none yet. arrival is handed to
// the slots' Start: false for devices found when the station starts, true for those plugged in
// later.
void Station::AddSlotsForPresentDevices(bool arrival) {
  HidEnumeration snapshot;
  if (!m_wiring.platform->Enumerate(snapshot)) return;
  std::set<std::string> ports;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    // An interface whose ids could not be read cannot be identified, so it makes no slot.
    if (entry.state != InterfaceQuery::kOk || !entry.idsKnown) continue;
    // A set, because one device can list several interfaces on the same port.
    if (Identify(entry.vendorId, entry.productId) != OurIdentity::kNone) ports.insert(entry.port);
  }
  std::vector<StationSlot*> fresh;
  {
    const std::lock_guard lock(m_mutex);
    for (const std::string& port : ports) {
      // Checked under the same lock as the insertion, so two arrivals handled at once cannot make
      // two slots for one port.
      const bool known =
          std::any_of(m_slots.begin(), m_slots.end(), [&](const auto& s) { return s->Port() == port; });
      if (!known) fresh.push_back(AddSlotLocked(SlotConfig{port.empty() ? "(no port)" : port, port}));
    }
  }
  for (StationSlot* slot : fresh) slot->Start(arrival);
}

// Picks the slots under the lock and tells them outside it. The pointers stay valid, as slots are
// added and sorted here but not removed.
void Station::DeviceChanged(bool arrived, const std::string& port) {
  std::vector<StationSlot*> targets;
  {
    const std::lock_guard lock(m_mutex);
    if (!m_started) return;
    for (const auto& slot : m_slots) {
      // An event without a port (a node already gone, a device with no USB parent) may be anyone's.
      if (port.empty() || slot->Port() == port) targets.push_back(slot.get());
    }
  }
  // The second argument tells a slot whether the event named its own port or merely might concern
  // it.
  for (StationSlot* slot : targets) slot->DeviceChanged(arrived, slot->Port() == port);
  if (arrived && m_options.configured.empty() && targets.size() != 1) AddSlotsForPresentDevices(true);
}

void Station::StartAllPresent() {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) slot->RequestUpdate();
}

// True means the request was handed to the slot, not that an update has begun. An unknown label
// gives false.
bool Station::StartSlot(const std::string& label) {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) {
    if (slot->Label() != label) continue;
    const SlotState state = slot->View().state;
    // Only a slot with a unit waiting or a result worth repeating may start. One found current is
    // left out, as writing it again goes through WriteAnyway.
    if (state != SlotState::kReady && state != SlotState::kFailed && state != SlotState::kRefused &&
        state != SlotState::kDifferent && state != SlotState::kUnreadable)
      return false;
    slot->RequestUpdate();
    return true;
  }
  return false;
}

bool Station::WriteAnyway(const std::string& label) {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) {
    if (slot->Label() == label) return slot->WriteAnyway();
  }
  return false;
}

void Station::SetVerifying(bool on) {
  const std::lock_guard lock(m_mutex);
  m_verifying = on;
}

bool Station::Verifying() {
  const std::lock_guard lock(m_mutex);
  return m_verifying;
}

void Station::SetAutoStart(bool on) {
  const std::lock_guard lock(m_mutex);
  m_autoStart = on;
}

bool Station::AutoStart() {
  const std::lock_guard lock(m_mutex);
  return m_autoStart;
}

// Affects new starts only; updates already running go on, and Idle tells when the slots have
// finished.
void Station::StopNewStarts() {
  const std::lock_guard lock(m_mutex);
  m_takingUpdates = false;
}

bool Station::TakingUpdates() {
  const std::lock_guard lock(m_mutex);
  return m_takingUpdates;
}

bool Station::Idle() {
  std::vector<StationSlot*> slots;
  {
    // Slots are asked outside the station's lock: they ask the station whether it takes updates.
    const std::lock_guard lock(m_mutex);
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  return std::all_of(slots.begin(), slots.end(), [](StationSlot* slot) { return slot->Idle(); });
}

// New starts are turned off before the slots are collected, so a slot that asks mayStart during
// the shutdown is told no.
void Station::ShutdownNow() {
  std::vector<StationSlot*> slots;
  {
    const std::lock_guard lock(m_mutex);
    m_takingUpdates = false;
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  // Reads already waiting in a shared platform end too; each slot then ends its own.
  if (m_wiring.platform != nullptr && !m_wiring.makeSlotPlatform) m_wiring.platform->InterruptReads();
  // Called without m_mutex, since a slot that is finishing may still need the station's callbacks.
  for (StationSlot* slot : slots) slot->Shutdown();
}

// Each slot gets its own copy of the callback and its label, so an answer may come after this call
// has returned.
void Station::PingSlots(const std::function<void(const std::string& label)>& answered) {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) slot->Ping([answered, label = slot->Label()] { answered(label); });
}

std::vector<SlotView> Station::Views() {
  std::vector<StationSlot*> slots;
  {
    const std::lock_guard lock(m_mutex);
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  std::vector<SlotView> views;
  views.reserve(slots.size());
  for (StationSlot* slot : slots) views.push_back(slot->View());
  return views;
}

// Takes the mutexes one after another, so the parts can be moments apart: a result may already be
// in the rate while its slot's view still shows the update running.
StationState Station::State() {
  StationState state;
  state.views = Views();
  // Read after the views, because the other order could leave a time in a view later than nowMs.
  state.nowMs = m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0;
  state.takenAt = std::chrono::system_clock::now();
  for (const SlotView& view : state.views) {
    state.updatesOk += view.updatesOk;
    state.updatesFailed += view.updatesFailed;
    state.updatesRefused += view.updatesRefused;
    state.unitsCurrent += view.unitsCurrent;
    state.verifiedDifferent += view.verifiedDifferent;
    state.verifiedUnreadable += view.verifiedUnreadable;
    const std::size_t index = SlotStateIndex(view.state);
    // A state whose index lies outside the array is left out of byState instead of writing past
    // its end.
    if (index < state.byState.size()) ++state.byState[index];
    // A slot writing its record still counts as updating here, although byState lists the two
    // states apart.
    if (view.state == SlotState::kUpdating || view.state == SlotState::kRecording) ++state.updating;
  }
  {
    const std::lock_guard lock(m_figuresMutex);
    state.perHour = m_meter.PerHour(state.nowMs);
    state.perHourBasis = m_meter.Basis(state.nowMs);
    state.finishedLastHour = m_meter.InLastHour(state.nowMs);
    state.durationsOk = m_durationsOk;
    state.durationsFailed = m_durationsFailed;
    state.refusalsByReason = m_refusals;
  }
  state.packagesUsed = !m_options.packagesDir.empty();
  state.trustUnsigned = m_options.trustUnsigned;
  if (state.packagesUsed) {
    const std::lock_guard lock(m_packagesMutex);
    if (m_packages) {
      for (const auto& used : m_packages->packages) {
        state.packages.push_back(PackageInUse{used->manifest.name, used->manifest.version,
                                              package::DigestHex(used->fileSha256), used->keyId, used->path});
      }
    }
    state.packageRefusals = m_packageRefusals;
    state.packagesError = m_packagesError;
    state.packageLoads = m_packageLoads;
  }
  state.forwarding = Forwarding();
  state.outputs = Outputs();
  {
    const std::lock_guard lock(m_mutex);
    state.recordError = m_recordError;
    state.takingUpdates = m_takingUpdates;
    state.autoStart = m_autoStart;
    state.verifying = m_verifying;
    state.alwaysWrite = m_options.alwaysWrite;
  }
  return state;
}

// None means that no database is configured or that its forwarder was never started.
std::optional<ForwarderState> Station::Forwarding() const {
  if (!m_forwarder) return std::nullopt;
  return m_forwarder->State();
}

// With no forwarder there is nothing to wait for, so the answer is true at once; WaitForOutputs
// does the same.
bool Station::WaitForRecordsForwarded(std::chrono::milliseconds timeout) {
  return !m_forwarder || m_forwarder->WaitUntilForwarded(timeout);
}

void Station::FinishForwarding(std::chrono::milliseconds grace) {
  if (m_forwarder) m_forwarder->Finish(grace);
}

ResultOutputsState Station::Outputs() const { return m_outputs ? m_outputs->State() : ResultOutputsState{}; }

bool Station::WaitForOutputs(std::chrono::milliseconds timeout) {
  return !m_outputs || m_outputs->WaitUntilDone(timeout);
}

std::string Station::RecordError() {
  const std::lock_guard lock(m_mutex);
  return m_recordError;
}

}  // namespace torv
