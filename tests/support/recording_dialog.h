// A DialogServices double that records everything the engine asks of the dialog: every progress
// value, every message box (text, caption, icon), control states and texts, and the timer. It is
// thread-safe, since the worker calls it too. A test may hook message boxes (to act while the
// "operator" reads one) and timers.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "torv/identifiers.h"
#include "update/dialog_services.h"

namespace torv::test {

// Overrides called by the engine update the current state by control or timer ID, append to logs
// in call order, or both, and the test reads the results back as copies. One mutex covers all of
// it, so worker and test thread can call in at the same time. A message hook runs on the thread
// that shows the message, after the message is recorded and with the mutex released. SetChecked
// and SetText let a test play the operator: they change state without adding to a log.
struct ShownMessage {
  std::string text;
  std::string caption;
  MessageIcon icon;
  bool operator==(const ShownMessage&) const = default;
};

class RecordingDialog final : public DialogServices {
 public:
  RecordingDialog() {
    // The dialog's defaults: the product's IDs as four upper-case hexadecimal digits.
    m_texts[IDC_VENDOR_ID] = Hex4(PRODUCT_VID);
    m_texts[IDC_PRODUCT_ID] = Hex4(PRODUCT_PID);
    m_checked[IDC_MTP] = true;
    m_enabled[IDC_UPDATE] = true;
  }

  void SetProgress(int value) override {
    std::lock_guard lock(m_mutex);
    m_progress.push_back(value);
  }
  bool IsChecked(int id) override {
    std::lock_guard lock(m_mutex);
    // An ID never set reads as false; the lookup inserts it, so even this read needs the lock.
    return m_checked[id];
  }
  void EnableControl(int id, bool on) override {
    std::lock_guard lock(m_mutex);
    m_enabled[id] = on;
    // Logged even when the state does not change, so repeated calls can be counted.
    m_enableLog.emplace_back(id, on);
  }
  void SetControlText(int id, std::string_view text) override {
    std::lock_guard lock(m_mutex);
    m_texts[id] = std::string(text);
  }
  void GetControlText(int id, char* buffer, std::size_t size) override {
    std::lock_guard lock(m_mutex);
    // With size 0 there is no room for the terminator, and size - 1 would wrap around.
    if (size == 0) return;
    const std::string& text = m_texts[id];
    // Cuts long text to fit: "1A2B" into 4 bytes gives "1A2" and the terminator.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override {
    std::function<void(const ShownMessage&)> hook;
    ShownMessage shown{std::string(text), std::string(caption), icon};
    {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(shown);
      // Copied under the lock, so that OnMessage can replace the hook while this call still runs
      // the old one.
      hook = m_onMessage;
    }
    if (hook) hook(shown);  // outside the lock: the hook may call back into the engine
  }
  void StartTimer(int id, std::uint32_t periodMs) override {
    std::lock_guard lock(m_mutex);
    // Starting a running timer again replaces its period; the log keeps both starts, as in "start
    // 3 50".
    m_timers[id] = periodMs;
    m_timerLog.push_back("start " + std::to_string(id) + " " + std::to_string(periodMs));
  }
  void StopTimer(int id) override {
    std::lock_guard lock(m_mutex);
    m_timers.erase(id);
    m_timerLog.push_back("stop " + std::to_string(id));
  }

  // --- test side ---
  void SetChecked(int id, bool on) {
    std::lock_guard lock(m_mutex);
    m_checked[id] = on;
  }
  void SetText(int id, std::string text) {
    std::lock_guard lock(m_mutex);
    m_texts[id] = std::move(text);
  }
  void OnMessage(std::function<void(const ShownMessage&)> hook) {
    std::lock_guard lock(m_mutex);
    m_onMessage = std::move(hook);
  }
  std::vector<int> Progress() {
    std::lock_guard lock(m_mutex);
    return m_progress;
  }
  std::vector<ShownMessage> Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  std::vector<std::string> MessageTexts() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& m : m_messages) texts.push_back(m.text);
    return texts;
  }
  bool Enabled(int id) {
    std::lock_guard lock(m_mutex);
    return m_enabled[id];
  }
  std::vector<std::pair<int, bool>> EnableLog() {
    std::lock_guard lock(m_mutex);
    return m_enableLog;
  }
  std::string Text(int id) {
    std::lock_guard lock(m_mutex);
    return m_texts[id];
  }
  bool TimerRunning(int id) {
    std::lock_guard lock(m_mutex);
    // count, not [], which would insert the ID and make a stopped timer look running.
    return m_timers.count(id) != 0;
  }
  std::vector<std::string> TimerLog() {
    std::lock_guard lock(m_mutex);
    return m_timerLog;
  }
  // Empties the logs only: control states, texts, running timers and the message hook stay as they
  // are.
  void ClearRecords() {
    std::lock_guard lock(m_mutex);
    m_progress.clear();
    m_messages.clear();
    m_enableLog.clear();
    m_timerLog.clear();
  }

 private:
  static std::string Hex4(std::uint16_t value) {
    // Four digits and the terminator: 16 bits never need more, and 0x1A becomes "001A".
    char text[5];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
  }

  // Not recursive: a method holding it must not call another that locks.
  std::mutex m_mutex;
  std::vector<int> m_progress;
  std::vector<ShownMessage> m_messages;
  std::map<int, bool> m_checked;
  std::map<int, bool> m_enabled;
  std::vector<std::pair<int, bool>> m_enableLog;
  std::map<int, std::string> m_texts;
  std::map<int, std::uint32_t> m_timers;
  std::vector<std::string> m_timerLog;
  std::function<void(const ShownMessage&)> m_onMessage;
};

}  // namespace torv::test
