#include "station/station.h"

#include <algorithm>
#include <set>

#include "station/port_bound_platform.h"
#include "update/device_identity.h"

namespace torv {
namespace {

// How long another program's open of a slot's device may last before the device counts as held by
// that program: a listing or a probe opens and closes a node within milliseconds.
constexpr std::uint32_t kBusyGraceMs = 1000;

}  // namespace

bool IsPortName(const std::string& port) {
  // bus "-" port { "." port }
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < port.size() && port[i] >= '0' && port[i] <= '9') ++i;
    return i > from && i - from <= 3;
  };
  if (!digits() || i >= port.size() || port[i] != '-') return false;
  ++i;
  if (!digits()) return false;
  while (i < port.size()) {
    if (port[i] != '.') return false;
    ++i;
    if (!digits()) return false;
  }
  return port.size() <= 32;
}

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
      const std::size_t la =
          na.find_first_not_of('0') == std::string_view::npos ? 0 : na.size() - na.find_first_not_of('0');
      const std::size_t lb =
          nb.find_first_not_of('0') == std::string_view::npos ? 0 : nb.size() - nb.find_first_not_of('0');
      if (la != lb) return la < lb;
      const int order = na.substr(na.size() - la).compare(nb.substr(nb.size() - lb));
      if (order != 0) return order < 0;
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

Station::Station(StationOptions options, StationWiring wiring)
    : m_options(std::move(options)),
      m_wiring(std::move(wiring)),
      m_autoStart(m_options.autoStart),
      m_meter(m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0) {
  m_context.clock = m_wiring.clock;
  m_context.log = &m_log;
  m_context.host = m_options.host;
  m_context.version = m_options.version;
  m_context.customerIdText = m_options.customerIdText;
  m_context.settleMs = m_options.settleMs;
  m_context.tags = m_options.tags;
  m_context.recorded = [this] {
    if (m_forwarder) m_forwarder->Wake();
    if (m_outputs) m_outputs->Wake();
  };
  m_context.publish = [this](const SlotEvent& event) {
    if (event.kind == SlotEventKind::kResult) {
      // Counted before anyone hears of the result, so that a reader who does finds it counted.
      const std::lock_guard lock(m_figuresMutex);
      m_meter.Finished(m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0);
      (event.ok ? m_durationsOk : m_durationsFailed).Observe(static_cast<double>(event.durationMs) / 1000.0);
    }
    if (m_sink) m_sink(event);
  };
  m_context.mayStart = [this] { return TakingUpdates(); };
  m_context.autoStart = [this] { return AutoStart(); };
  m_context.recordFailed = [this](const std::string& error) {
    const std::lock_guard lock(m_mutex);
    m_recordError = error;
    m_takingUpdates = false;
  };
}

Station::~Station() { ShutdownNow(); }

void Station::SetEventSink(std::function<void(const SlotEvent&)> sink) { m_sink = std::move(sink); }

bool Station::Start(std::string& error) {
  if (!m_log.Open(m_options.recordPath, error)) {
    const std::lock_guard lock(m_mutex);
    m_recordError = error;
    m_takingUpdates = false;
    return false;
  }
  if (m_options.recordsDb && !m_forwarder) {
    ForwarderOptions forwarding;
    forwarding.logPath = m_log.Path();
    forwarding.conninfo = *m_options.recordsDb;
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
  for (StationSlot* slot : fresh) slot->Start(false);
  if (m_options.configured.empty()) AddSlotsForPresentDevices(false);
  return true;
}

StationSlot* Station::AddSlotLocked(const SlotConfig& config) {
  std::unique_ptr<PortBoundPlatform> view;
  if (m_wiring.makeSlotPlatform) {
    view = std::make_unique<PortBoundPlatform>(m_wiring.makeSlotPlatform(), config.port);
  } else {
    view = std::make_unique<PortBoundPlatform>(*m_wiring.platform, config.port);
  }
  if (m_wiring.clock != nullptr) view->SetBusyGrace(*m_wiring.clock, kBusyGraceMs);
  m_slots.push_back(std::make_unique<StationSlot>(config.label, std::move(view), m_context));
  StationSlot* slot = m_slots.back().get();
  if (m_options.configured.empty()) {
    // Slots made on the way keep the bus's order.
    std::stable_sort(m_slots.begin(), m_slots.end(),
                     [](const auto& a, const auto& b) { return PortLess(a->Port(), b->Port()); });
  }
  return slot;
}

void Station::AddSlotsForPresentDevices(bool arrival) {
  HidEnumeration snapshot;
  if (!m_wiring.platform->Enumerate(snapshot)) return;
  std::set<std::string> ports;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (entry.state != InterfaceQuery::kOk || !entry.idsKnown) continue;
    if (IdentifyDevice(entry.vendorId, entry.productId) != OurIdentity::kNone) ports.insert(entry.port);
  }
  std::vector<StationSlot*> fresh;
  {
    const std::lock_guard lock(m_mutex);
    for (const std::string& port : ports) {
      const bool known =
          std::any_of(m_slots.begin(), m_slots.end(), [&](const auto& s) { return s->Port() == port; });
      if (!known) fresh.push_back(AddSlotLocked(SlotConfig{port.empty() ? "(no port)" : port, port}));
    }
  }
  for (StationSlot* slot : fresh) slot->Start(arrival);
}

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
  for (StationSlot* slot : targets) slot->DeviceChanged(arrived, slot->Port() == port);
  if (arrived && m_options.configured.empty() && targets.size() != 1) AddSlotsForPresentDevices(true);
}

void Station::StartAllPresent() {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) slot->RequestUpdate();
}

bool Station::StartSlot(const std::string& label) {
  const std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) {
    if (slot->Label() != label) continue;
    const SlotState state = slot->View().state;
    if (state != SlotState::kReady && state != SlotState::kFailed) return false;
    slot->RequestUpdate();
    return true;
  }
  return false;
}

void Station::SetAutoStart(bool on) {
  const std::lock_guard lock(m_mutex);
  m_autoStart = on;
}

bool Station::AutoStart() {
  const std::lock_guard lock(m_mutex);
  return m_autoStart;
}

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

void Station::ShutdownNow() {
  std::vector<StationSlot*> slots;
  {
    const std::lock_guard lock(m_mutex);
    m_takingUpdates = false;
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  // Reads already waiting in a shared platform end too; each slot then ends its own.
  if (m_wiring.platform != nullptr && !m_wiring.makeSlotPlatform) m_wiring.platform->InterruptReads();
  for (StationSlot* slot : slots) slot->Shutdown();
}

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

StationState Station::State() {
  StationState state;
  state.views = Views();
  state.nowMs = m_wiring.clock != nullptr ? m_wiring.clock->NowMs() : 0;
  state.takenAt = std::chrono::system_clock::now();
  for (const SlotView& view : state.views) {
    state.updatesOk += view.updatesOk;
    state.updatesFailed += view.updatesFailed;
    const std::size_t index = SlotStateIndex(view.state);
    if (index < state.byState.size()) ++state.byState[index];
    if (view.state == SlotState::kUpdating || view.state == SlotState::kRecording) ++state.updating;
  }
  {
    const std::lock_guard lock(m_figuresMutex);
    state.perHour = m_meter.PerHour(state.nowMs);
    state.perHourBasis = m_meter.Basis(state.nowMs);
    state.finishedLastHour = m_meter.InLastHour(state.nowMs);
    state.durationsOk = m_durationsOk;
    state.durationsFailed = m_durationsFailed;
  }
  state.forwarding = Forwarding();
  state.outputs = Outputs();
  {
    const std::lock_guard lock(m_mutex);
    state.recordError = m_recordError;
    state.takingUpdates = m_takingUpdates;
    state.autoStart = m_autoStart;
  }
  return state;
}

std::optional<ForwarderState> Station::Forwarding() const {
  if (!m_forwarder) return std::nullopt;
  return m_forwarder->State();
}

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
