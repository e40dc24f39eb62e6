#include "station/station_slot.h"

#include <algorithm>
#include <cstdio>

#include "station/records/record_id.h"
#include "station/records/sha256.h"
#include "update/messages.h"

namespace torv {

namespace {

std::string PackageText(const package::Package& package) {
  return package.manifest.name + " " + package.manifest.version;
}

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

RecordCheck::Result RecordResultOf(ImageCheck::Result result) {
  switch (result) {
    case ImageCheck::Result::kCurrent:
      return RecordCheck::Result::kCurrent;
    case ImageCheck::Result::kDifferent:
      return RecordCheck::Result::kDifferent;
    case ImageCheck::Result::kUnreadable:
      return RecordCheck::Result::kUnreadable;
  }
  return RecordCheck::Result::kUnreadable;
}

// What a check found, in words for the tile and the journal.
std::string CheckText(const ImageCheck& check, bool verify) {
  switch (check.result) {
    case ImageCheck::Result::kCurrent:
      return "already current: the unit holds the image it would be given";
    case ImageCheck::Result::kDifferent:
      return "differs from the image from byte " + std::to_string(check.offset) + " (" +
             Hex(check.offset, 4) + ")" + (verify ? "" : ": written");
    case ImageCheck::Result::kUnreadable:
      return verify ? "could not be read" : "could not be read before the erase: written all the same";
  }
  return {};
}

}  // namespace

StationSlot::StationSlot(std::string label, std::unique_ptr<PortBoundPlatform> view,
                         const SlotContext& context, std::string pinned, bool alwaysWrite)
    : m_label(std::move(label)),
      m_context(context),
      m_clock(*context.clock),
      m_view(std::move(view)),
      m_pinned(std::move(pinned)),
      m_alwaysWrite(alwaysWrite || context.alwaysWrite) {
  m_state.label = m_label;
  m_state.port = m_view->Port();
  m_state.pinned = m_pinned;
  m_state.alwaysWrite = m_alwaysWrite;
  SlotServices::Hooks hooks;
  hooks.progress = [this](int value) {
    SlotEvent event;
    {
      const std::lock_guard lock(m_mutex);
      m_state.progress = value;
      const int decile = value / 10;
      if (m_state.state != SlotState::kUpdating || decile <= m_lastDecile) return;
      m_lastDecile = decile;
      event.kind = SlotEventKind::kProgress;
      event.progress = decile * 10;
    }
    Emit(std::move(event));
  };
  // The texts go to the record only: they become the slot's result once the record is on disk.
  hooks.message = [this](std::string_view text, std::string_view, MessageIcon) {
    const std::lock_guard lock(m_mutex);
    m_record.texts.emplace_back(text);
  };
  hooks.updateOver = [this] {
    {
      // Removals from here on are the unit's leaving, not the update's own restart or drop.
      const std::lock_guard lock(m_mutex);
      m_removalsAtEnd = m_removals;
    }
    Post([this] { FinishUpdate(false); });
  };
  hooks.startTimer = [this](int id, std::uint32_t periodMs) { SetTimer(id, periodMs, periodMs); };
  hooks.stopTimer = [this](int id) { KillTimer(id); };
  m_services = std::make_unique<SlotServices>(std::move(hooks), m_context.customerIdText);
  m_engine = std::make_unique<UpdateEngine>(*m_view, m_clock, *m_services);
}

StationSlot::~StationSlot() { Shutdown(); }

void StationSlot::Start(bool arrival) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_running) return;
    m_running = true;
    m_stop = false;
  }
  const std::uint16_t customerId = static_cast<std::uint16_t>(
      ParseHexText(m_context.customerIdText.c_str(), m_context.customerIdText.size()) & 0xFFFFU);
  m_engine->InitializeContext(customerId);
  m_thread = std::thread([this] { Run(); });
  Post([this, arrival] {
    m_engine->ProbeUpdateMode();
    CheckPresence(arrival);
  });
}

void StationSlot::DeviceChanged(bool arrived, bool ownPort) {
  if (!arrived && ownPort) {
    // Counted now, not when the slot thread gets to it: an unplug and a plug that both land before
    // then must still make the next unit a new one.
    const std::lock_guard lock(m_mutex);
    ++m_removals;
  }
  Post([this] {
    m_engine->ProbeUpdateMode();
    CheckPresence(true);
  });
}

void StationSlot::RequestUpdate() {
  Post([this] {
    SlotState state;
    {
      const std::lock_guard lock(m_mutex);
      state = m_state.state;
    }
    if (state == SlotState::kReady || state == SlotState::kFailed || state == SlotState::kRefused ||
        state == SlotState::kDifferent || state == SlotState::kUnreadable)
      StartUpdate();
  });
}

bool StationSlot::WriteAnyway() {
  {
    const std::lock_guard lock(m_mutex);
    if (m_state.state != SlotState::kCurrent) return false;
  }
  Post([this] {
    {
      const std::lock_guard lock(m_mutex);
      if (m_state.state != SlotState::kCurrent) return;
    }
    m_forceOnce = true;
    StartUpdate();
    m_forceOnce = false;
  });
  return true;
}

void StationSlot::Shutdown() {
  {
    const std::lock_guard lock(m_mutex);
    if (!m_running) return;
    m_stop = true;
  }
  m_wake.notify_all();
  // A slot thread inside the engine's dialog-thread part of an update gets out of it quickly: every
  // read fails at once, so only the pauses of the steps still ahead remain.
  m_view->InterruptReads();
  if (m_thread.joinable()) m_thread.join();
  // Nobody else uses the link now: the engine may stop its worker and close it.
  m_engine->ShutdownEngine();
  bool interrupted = false;
  {
    const std::lock_guard lock(m_mutex);
    interrupted = m_state.state == SlotState::kUpdating;
    m_running = false;
    m_tasks.clear();
    m_timers.clear();
  }
  if (interrupted) FinishUpdate(true);
}

SlotView StationSlot::View() {
  const std::lock_guard lock(m_mutex);
  return m_state;
}

void StationSlot::Ping(std::function<void()> answered) { Post(std::move(answered)); }

bool StationSlot::Updating() {
  const std::lock_guard lock(m_mutex);
  return m_state.state == SlotState::kUpdating;
}

bool StationSlot::Idle() {
  bool settling = false;
  {
    const std::lock_guard lock(m_mutex);
    if (m_state.state == SlotState::kUpdating || m_state.state == SlotState::kRecording || !m_tasks.empty() ||
        m_taskRunning) {
      return false;
    }
    settling = m_state.state == SlotState::kReady && m_timers.count(kSettleTimer) != 0;
  }
  // Asked outside the slot's lock: the station's own lock may be taken there.
  return !settling || !(m_context.mayStart && m_context.mayStart()) ||
         !(m_context.autoStart && m_context.autoStart());
}

void StationSlot::Post(std::function<void()> task) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_stop || !m_running) return;
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_all();
}

void StationSlot::SetTimer(int id, std::uint32_t delayMs, std::uint32_t periodMs) {
  {
    const std::lock_guard lock(m_mutex);
    m_timers[id] = Timer{m_clock.NowMs() + delayMs, periodMs};
  }
  m_wake.notify_all();
}

void StationSlot::KillTimer(int id) {
  const std::lock_guard lock(m_mutex);
  m_timers.erase(id);
}

void StationSlot::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    if (!m_tasks.empty()) {
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      m_taskRunning = true;
      lock.unlock();
      task();
      lock.lock();
      m_taskRunning = false;
      continue;
    }
    // Timers tick only when no task waits, as a window's timer messages come after the others.
    const std::uint64_t now = m_clock.NowMs();
    std::optional<int> due;
    std::uint64_t next = UINT64_MAX;
    for (const auto& [id, timer] : m_timers) {
      if (timer.dueMs <= now) {
        due = id;
        break;
      }
      next = std::min(next, timer.dueMs);
    }
    if (due) {
      Timer& timer = m_timers[*due];
      const int id = *due;
      if (timer.periodMs == 0) {
        m_timers.erase(id);
      } else {
        timer.dueMs = now + timer.periodMs;
      }
      m_taskRunning = true;
      lock.unlock();
      if (id == kSettleTimer) {
        bool start = false;
        {
          const std::lock_guard inner(m_mutex);
          start = m_state.state == SlotState::kReady;
        }
        if (start && m_context.autoStart && m_context.autoStart()) StartUpdate();
      } else {
        m_engine->OnTimer(id);
      }
      lock.lock();
      m_taskRunning = false;
      continue;
    }
    if (next == UINT64_MAX) {
      m_wake.wait(lock);
    } else {
      m_wake.wait_for(lock, m_clock.WallTimeOf(next - now));
    }
  }
}

StationSlot::Presence StationSlot::Scan() {
  Presence presence;
  HidEnumeration snapshot;
  if (!m_view->Enumerate(snapshot)) return presence;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (entry.state != InterfaceQuery::kOk || !entry.idsKnown) continue;
    const OurIdentity identity = m_context.identify ? m_context.identify(entry.vendorId, entry.productId)
                                                    : IdentifyDevice(entry.vendorId, entry.productId);
    if (identity == OurIdentity::kNone) continue;
    presence.present = true;
    presence.identity = identity;
    presence.vendorId = entry.vendorId;
    presence.productId = entry.productId;
    presence.serial = entry.serial;
    presence.path = entry.path;
    break;
  }
  return presence;
}

bool StationSlot::HeldElsewhere(const Presence& presence) {
  OpenStatus status;
  const HidHandle handle = m_view->OpenWithGrace(presence.path, OpenMode::kRead, status);
  if (IsValidHandle(handle)) {
    m_view->Close(handle);
    return false;
  }
  return status.error == OpenError::kBusy;
}

void StationSlot::CheckPresence(bool arrival) {
  // The scan must be as new as the removals it is judged against: a removal counted after the scan
  // began may be of a unit the scan still saw. Such a removal is left for its own check (it posted
  // one), so the count taken here is the one this scan answers for.
  std::uint64_t removalsSeen = 0;
  {
    const std::lock_guard lock(m_mutex);
    removalsSeen = m_removals;
  }
  const Presence presence = Scan();
  std::vector<SlotEvent> events;
  bool taken = false;  // a new unit is on the port
  bool arm = false;
  const bool updateMode =
      presence.identity == OurIdentity::kUpdateModeA || presence.identity == OurIdentity::kUpdateModeB;
  // An update-mode device may be another program's unit between its restart and that program's
  // reconnect (up to its 10 s wait): it settles for longer, and is looked at again before it starts.
  const std::uint32_t settleMs =
      updateMode ? std::max(m_context.settleMs, kOtherRestartMs) : m_context.settleMs;
  bool removed = false;
  {
    const std::lock_guard lock(m_mutex);
    const SlotState state = m_state.state;
    if (state == SlotState::kUpdating || state == SlotState::kRecording) {
      return;  // the update's own restart, or a device pulled mid-update: the engine sees to it
    }
    // Counts only ever grow; a check that ran in between may have answered for more already.
    removed = removalsSeen > m_unitRemovals;
    if (state != SlotState::kEmpty && (!presence.present || removed)) {
      // The unit we had has gone (perhaps with another already in its place).
      if (state == SlotState::kBusy) m_otherRestartUntilMs = m_clock.NowMs() + kOtherRestartMs;
      m_state.state = SlotState::kEmpty;
      m_state.progress = 0;
      m_timers.erase(kSettleTimer);
      SlotEvent left;
      left.kind = SlotEventKind::kLeft;
      events.push_back(std::move(left));
    } else if (state == SlotState::kReady && presence.present) {
      // Another event of the same plug: the device settles from the last one on.
      arm = arrival && m_timers.count(kSettleTimer) != 0;
    }
    m_unitRemovals = std::max(m_unitRemovals, removalsSeen);
    taken = m_state.state == SlotState::kEmpty && presence.present;
  }
  if (taken) {
    // A unit that another program holds is that program's; so is an update-mode device that comes
    // back soon after such a unit left (its restart). Neither is opened, started or recorded.
    const bool restartOfOther = updateMode && m_clock.NowMs() < m_otherRestartUntilMs;
    const bool held = restartOfOther || HeldElsewhere(presence);
    const std::lock_guard lock(m_mutex);
    m_state.state = held ? SlotState::kBusy : SlotState::kReady;
    m_state.identity = IdentityName(presence.identity);
    m_state.serial = presence.serial;
    SlotEvent event;
    event.kind = held ? SlotEventKind::kBusy : SlotEventKind::kArrived;
    event.identity = m_state.identity;
    event.serial = presence.serial;
    events.push_back(std::move(event));
    // A unit found after a removal has arrived, whichever check finds it: the one the plug posted
    // may come after this one, when a timer would no longer be there for it to re-arm.
    arm = !held && (arrival || removed);
  }
  if (arm) SetTimer(kSettleTimer, settleMs, 0);
  for (SlotEvent& event : events) Emit(std::move(event));
}

void StationSlot::StartUpdate() {
  if (m_context.mayStart && !m_context.mayStart()) return;
  const Presence presence = Scan();
  if (!presence.present) {
    CheckPresence(false);
    return;
  }
  if (HeldElsewhere(presence)) {
    // Another program took the unit while it settled: it is that program's now.
    SlotEvent event;
    {
      const std::lock_guard lock(m_mutex);
      m_timers.erase(kSettleTimer);
      m_state.state = SlotState::kBusy;
      event.kind = SlotEventKind::kBusy;
      event.identity = IdentityName(presence.identity);
      event.serial = presence.serial;
    }
    Emit(std::move(event));
    return;
  }
  // The record's room is taken before the update runs: an update that ran is never left without
  // its record for want of disk space.
  std::string roomError;
  if (m_context.log == nullptr || !m_context.log->ReserveRoom(roomError)) {
    if (roomError.empty()) roomError = "no record log";
    if (m_context.recordFailed) m_context.recordFailed(roomError);
    return;
  }
  // The packages this update chooses from, taken before anyone hears it started: a reload from here
  // on is for the next update.
  std::shared_ptr<const package::PackageDirectory> directory;
  if (m_context.packages) directory = m_context.packages();
  // A verification reads only; an update looks at the unit first unless told to write it anyway.
  m_verify = m_context.verifying && m_context.verifying();
  m_forced = !m_verify && (m_alwaysWrite || m_forceOnce);
  m_check.reset();
  SlotEvent event;
  {
    const std::lock_guard lock(m_mutex);
    m_timers.erase(kSettleTimer);
    m_record = UpdateRecord{};
    m_record.start = std::chrono::system_clock::now();
    m_record.host = m_context.host;
    m_record.slot = m_label;
    m_record.port = m_view->Port();
    m_record.serial = presence.serial;
    m_record.vendorId = presence.vendorId;
    m_record.productId = presence.productId;
    m_record.identity = IdentityName(presence.identity);
    m_record.memory = "MTP";  // the station uses the tool's defaults, which choose MTP
    m_record.version = m_context.version;
    m_record.outcome = UpdateOutcome::kFailed;
    m_record.kind = m_verify ? RecordKind::kVerify : RecordKind::kUpdate;
    m_record.forced = m_forced;
    if (!m_context.packages) {
      m_record.package = RecordPackage{"built-in", m_context.version, m_context.builtInSha256, "",
                                       RecordPackage::Trust::kBuiltIn};
      m_state.package = "built-in";
    } else {
      m_state.package.clear();
    }
    m_state.refusal.clear();
    m_state.check.clear();
    m_state.lastVerify = m_verify;
    m_state.state = SlotState::kUpdating;
    m_state.progress = 0;
    m_state.identity = m_record.identity;
    m_state.serial = presence.serial;
    m_state.texts.clear();
    m_state.recordError.clear();
    m_state.startedMs = m_clock.NowMs();
    m_state.endedMs = 0;
    m_lastDecile = 0;
    event.kind = SlotEventKind::kStarted;
    event.identity = m_record.identity;
    event.serial = presence.serial;
    event.verify = m_verify;
  }
  Emit(std::move(event));
  m_view->SetBusyGraceOn(true);
  // Cleared so that the record says "not read" for a chip the update never got to read.
  m_engine->m_chipId = 0;
  m_engine->m_chipRev = 0;
  // The engine's image points into the package it was given: never at one let go.
  m_engine->m_target = BuiltInTarget();
  m_package.reset();
  m_refusal.clear();
  if (m_context.packages && !PrepareChoice(presence, directory.get())) {
    // Refused on its USB identity alone: the engine never runs, nothing is sent to the unit.
    {
      const std::lock_guard lock(m_mutex);
      m_record.texts.push_back(m_refusal);
    }
    FinishUpdate(false);
    return;
  }
  if (m_forced) {
    m_engine->m_beforeErase = nullptr;
  } else {
    m_engine->m_beforeErase = [this] { return CheckBeforeErase(); };
  }
  m_engine->OnUpdate();
}

bool StationSlot::CheckBeforeErase() {
  const ImageCheck check = m_engine->CheckMtpImage();
  m_check = check;
  {
    const std::lock_guard lock(m_mutex);
    m_record.check = RecordCheck{RecordResultOf(check.result), check.offset, check.bytesRead};
    m_state.check = CheckText(check, m_verify);
  }
  return m_verify || check.result == ImageCheck::Result::kCurrent;
}

bool StationSlot::PrepareChoice(const Presence& presence, const package::PackageDirectory* directory) {
  m_pool.clear();
  m_unitUsb = package::UsbId{presence.vendorId, presence.productId};
  if (directory != nullptr) {
    for (const auto& candidate : directory->packages) {
      if (m_pinned.empty() || candidate->manifest.name == m_pinned) m_pool.push_back(candidate);
    }
  }
  if (!m_pinned.empty() && m_pool.empty()) {
    m_refusal =
        "no released image for this unit: the package " + m_pinned + " this slot is pinned to is not loaded";
    return false;
  }
  std::vector<const package::Manifest*> manifests;
  for (const auto& candidate : m_pool) manifests.push_back(&candidate->manifest);
  const std::vector<std::size_t> candidates = package::UsbCandidates(manifests, m_unitUsb);
  if (candidates.empty()) {
    m_refusal = package::ChoosePackage(manifests, package::UnitFacts{m_unitUsb, {}, {}}).reason;
    return false;
  }
  // Until the chip has chosen, the engine looks for the unit as it presented itself (the identifier
  // boxes) and then as the first candidate's chip would show it; candidates with the unit's USB
  // identity share the chip's loader and update-mode identities in practice.
  const package::ProductIdentity& first = m_pool[candidates.front()]->manifest.product;
  UpdateTarget target = m_engine->m_target;
  target.chipVid = first.loader.vendor;
  target.loaderPid = first.loader.product;
  target.updatePidA = first.updateModeA.product;
  target.updatePidB = first.updateModeB.product;
  m_engine->m_target = target;
  m_services->SetIdBoxes(m_unitUsb.vendor, m_unitUsb.product);
  m_engine->m_chooseByChip = [this](std::uint32_t chipId, std::uint32_t chipRev) {
    return ChooseByChip(chipId, chipRev);
  };
  // Whether the unit is in update mode already, by the candidate's identities.
  m_engine->ProbeUpdateMode();
  return true;
}

std::string_view StationSlot::ChooseByChip(std::uint32_t chipId, std::uint32_t chipRev) {
  std::vector<const package::Manifest*> manifests;
  for (const auto& candidate : m_pool) manifests.push_back(&candidate->manifest);
  if (chipId > 0xFFFFU || chipRev > 0xFFU) {
    // No package names a chip beyond 16 bits or a revision beyond 8.
    m_refusal = "no released image for this unit: chip " + Hex(chipId, 4) + " rev " +
                std::to_string(chipRev) + ", USB " + package::FormatUsbId(m_unitUsb);
    return m_refusal;
  }
  const package::UnitFacts facts{m_unitUsb, static_cast<std::uint16_t>(chipId),
                                 static_cast<std::uint8_t>(chipRev)};
  const package::Choice choice = package::ChoosePackage(manifests, facts);
  if (choice.outcome != package::ChoiceOutcome::kChosen) {
    m_refusal = choice.reason.empty() ? "no released image for this unit" : choice.reason;
    return m_refusal;
  }
  const std::shared_ptr<const package::Package>& chosen = m_pool[choice.index];
  const package::ProductIdentity& product = chosen->manifest.product;
  if (product.memory != package::MemoryKind::kMtp) {
    m_refusal = "no released image for this unit: " + PackageText(*chosen) +
                " is for I2C memory, and the station writes MTP";
    return m_refusal;
  }
  UpdateTarget target{
      std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(chosen->image.data(), EMBEDDED_IMAGE_SIZE)};
  target.chipVid = product.loader.vendor;
  target.loaderPid = product.loader.product;
  target.updatePidA = product.updateModeA.product;
  target.updatePidB = product.updateModeB.product;
  target.chipId = product.chipId;
  target.chipRev = product.chipRevision;
  m_engine->m_target = target;
  m_engine->m_expectedCustomerId = product.customerId;
  m_package = chosen;
  {
    const std::lock_guard lock(m_mutex);
    m_record.package = RecordPackage{
        chosen->manifest.name, chosen->manifest.version, package::DigestHex(chosen->fileSha256),
        chosen->keyId, chosen->isSigned ? RecordPackage::Trust::kSigned : RecordPackage::Trust::kUnsigned};
    m_state.package = PackageText(*chosen);
  }
  return {};
}

void StationSlot::FinishUpdate(bool interrupted) {
  UpdateRecord record;
  {
    const std::lock_guard lock(m_mutex);
    if (m_state.state != SlotState::kUpdating) return;
    if (interrupted) m_removalsAtEnd = m_removals;
    m_state.state = SlotState::kRecording;
    record = m_record;
  }
  record.end = std::chrono::system_clock::now();
  m_view->SetBusyGraceOn(false);
  const bool refused = !m_refusal.empty();
  // Found current before the erase: nothing was written, so there is no "Update OK!" to look for. A
  // unit that dropped off or an interrupted check never gets here as current (its reads failed).
  const bool current = !interrupted && m_check && m_check->result == ImageCheck::Result::kCurrent;
  record.ok = !interrupted && !refused && !m_verify &&
              std::find(record.texts.begin(), record.texts.end(), msg::UPDATE_OK) != record.texts.end();
  if (refused) {
    record.outcome = UpdateOutcome::kRefused;
  } else if (current) {
    record.outcome = UpdateOutcome::kCurrent;
  } else if (m_verify) {
    // A verification that never got to read (no chip, no answer) could not read the unit.
    record.outcome = m_check && m_check->result == ImageCheck::Result::kDifferent && !interrupted
                         ? UpdateOutcome::kDifferent
                         : UpdateOutcome::kUnreadable;
  } else {
    record.outcome = record.ok ? UpdateOutcome::kOk : UpdateOutcome::kFailed;
  }
  record.refusal = m_refusal;
  if (m_engine->m_chipId != 0) record.chipId = m_engine->m_chipId;
  if (m_engine->m_chipRev != 0) record.chipRev = m_engine->m_chipRev;
  // A refused unit was given no image: its record names none. A current or verified one names the
  // image it was compared with.
  if (!refused) {
    record.imageSha256 = Sha256Hex(m_engine->m_image.data(), IMAGE_SIZE);
    if (m_engine->m_fwTagFound) record.imageCustomerId = m_engine->m_imageCustomerId;
  }
  record.interrupted = interrupted;
  // The next update chooses afresh; the package chosen for this one is let go with it, and the
  // engine's image no longer points into it.
  m_engine->m_target = BuiltInTarget();
  m_package.reset();
  m_pool.clear();

  record.tags = m_context.tags;
  // Without an id (no random bits to be had) a reader derives one from the line's bytes.
  if (!NewRecordId(record.end, record.id)) record.id.clear();

  std::string error;
  if (m_context.log == nullptr || !m_context.log->Append(FormatRecord(record), error)) {
    if (error.empty()) error = "no record log";
    if (m_context.recordFailed) m_context.recordFailed(error);
  } else if (m_context.recorded) {
    m_context.recorded();
  }
  // A unit without its record is not a good unit, whatever the device said.
  const bool ok = record.ok && error.empty();

  // A refused, current or verified unit whose record is missing is what it was all the same:
  // nothing was written to it. An update without its record failed.
  const bool written = record.outcome == UpdateOutcome::kOk || record.outcome == UpdateOutcome::kFailed;
  const UpdateOutcome outcome = !written ? record.outcome : ok ? UpdateOutcome::kOk : UpdateOutcome::kFailed;
  SlotState ended = SlotState::kFailed;
  switch (outcome) {
    case UpdateOutcome::kOk:
      ended = SlotState::kOk;
      break;
    case UpdateOutcome::kFailed:
      ended = SlotState::kFailed;
      break;
    case UpdateOutcome::kRefused:
      ended = SlotState::kRefused;
      break;
    case UpdateOutcome::kCurrent:
      ended = SlotState::kCurrent;
      break;
    case UpdateOutcome::kDifferent:
      ended = SlotState::kDifferent;
      break;
    case UpdateOutcome::kUnreadable:
      ended = SlotState::kUnreadable;
      break;
  }

  SlotEvent event;
  {
    const std::lock_guard lock(m_mutex);
    m_state.state = ended;
    m_state.texts = record.texts;
    m_state.endedMs = m_clock.NowMs();
    m_state.recordError = error;
    switch (outcome) {
      case UpdateOutcome::kOk:
        ++m_state.updatesOk;
        break;
      case UpdateOutcome::kFailed:
        ++m_state.updatesFailed;
        break;
      case UpdateOutcome::kRefused:
        ++m_state.updatesRefused;
        break;
      case UpdateOutcome::kCurrent:
        ++m_state.unitsCurrent;
        break;
      case UpdateOutcome::kDifferent:
        ++m_state.verifiedDifferent;
        break;
      case UpdateOutcome::kUnreadable:
        ++m_state.verifiedUnreadable;
        break;
    }
    m_state.lastOutcome = outcome;
    m_state.lastVerify = m_verify;
    m_state.lastForced = record.forced;
    m_state.lastOk = ok;
    m_state.lastRefused = refused;
    m_state.refusal = record.refusal;
    m_unitRemovals = m_removalsAtEnd;
    event.kind = SlotEventKind::kResult;
    event.texts = record.texts;
    event.ok = ok;
    event.outcome = outcome;
    event.refusal = record.refusal;
    event.package = m_state.package;
    event.recordError = error;
    event.serial = record.serial;
    event.recordId = record.id;
    event.durationMs = static_cast<std::uint64_t>(RecordDurationMs(record));
    event.verify = m_verify;
    event.forced = record.forced;
    event.check = m_state.check;
  }
  m_check.reset();
  Emit(std::move(event));
  // The device may have gone while the update ran; then the slot is empty again.
  if (!interrupted) CheckPresence(false);
}

void StationSlot::Emit(SlotEvent event) {
  event.label = m_label;
  event.port = m_view->Port();
  if (m_context.publish) m_context.publish(event);
}

}  // namespace torv
