// What a station slot gives its engine in place of the tool's dialog. Nothing here waits for an
// operator: a message box becomes one more result text of the slot, progress is slot state that
// views watch, the timer is the slot loop's, and the hidden controls answer as the tool's window
// does by default (MTP chosen, no evaluation-board patch, the first IDs tried from the boxes).
// Any thread; the hooks run on the calling thread and must not block.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "update/dialog_services.h"

namespace torv {

class SlotServices final : public DialogServices {
 public:
  struct Hooks {
    std::function<void(int value)> progress;
    std::function<void(std::string_view text, std::string_view caption, MessageIcon icon)> message;
    // The Update button is enabled again: the update is over, good or bad.
    std::function<void()> updateOver;
    std::function<void(int id, std::uint32_t periodMs)> startTimer;
    std::function<void(int id)> stopTimer;
  };

  // `customerIdText`: the text of the customer-identifier control, as the tool's window shows it.
  SlotServices(Hooks hooks, std::string customerIdText);

  void SetProgress(int value) override;
  bool IsChecked(int id) override;
  void EnableControl(int id, bool on) override;
  void SetControlText(int id, std::string_view text) override;
  void GetControlText(int id, char* buffer, std::size_t size) override;
  void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override;
  void StartTimer(int id, std::uint32_t periodMs) override;
  void StopTimer(int id) override;

  // Sets the identifier boxes the engine connects by first (a station's unit of another product).
  void SetIdBoxes(std::uint16_t vendorId, std::uint16_t productId);

  // The status mark the last update left (" " or "." for an image of another customer).
  std::string ControlText(int id);

 private:
  const Hooks m_hooks;
  std::mutex m_mutex;
  std::map<int, std::string> m_texts;
};

}  // namespace torv
