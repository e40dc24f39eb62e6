// The station's window: one tile per slot, in the station's order (the configured order, else by
// port), and above the grid the counts since start, the rate over the last hour, the auto-start
// switch and "Start all present".
//
// A record that cannot be written puts a red notice across the top: no new update starts until the
// station is started again. The window may fill the screen (--fullscreen, F11), and the tiles' type
// grows with them, so that a station can be read across a room.
//
// The window only watches and asks: every 100 ms it copies the slots' views and draws them. Device
// changes go from the StationEvents to the station on a thread of the window's own (udev, and the
// scans an arrival may cause, stay off the event loop); stop requests are handed over to the event
// loop. Nothing the event loop calls waits on a slot or a device, so 16 slots updating never hold
// it up. The one exception is the end: closing while slots update asks first and then stops them at
// once (Station::ShutdownNow), as the command line's second stop request does.
#pragma once
#include <QColor>
#include <QFrame>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "station/slot_words.h"
#include "station/station.h"
#include "station/station_events.h"
#include "station/stop_requests.h"

class QCheckBox;
class QKeyEvent;
class QResizeEvent;
class QGridLayout;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace torv {

// One slot: label in large type, port, state in words on a band of the state's colour, progress,
// the device and its serial number, the last update's texts as the system showed them, what to do
// next, elapsed time, and Start (ready) or Retry (failed). The type grows with the tile, so that a
// full-screen station can be read across a room, and shrinks (down to a floor) until all it says
// fits.
class StationTile final : public QFrame {
  Q_OBJECT

 public:
  explicit StationTile(const SlotView& view, QWidget* parent = nullptr);

  void Show(const SlotView& view, std::uint64_t nowMs, const TileSituation& situation = {});

  // Fixed hints: the grid gives every tile the same room whatever it says, and the type is fitted
  // to the room (a hint that followed the type would grow the tile, then the type, and so on).
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

  const std::string& Label() const { return m_labelText; }
  const std::string& Port() const { return m_portText; }
  QString StateText() const;
  QColor StateColour() const { return m_colour; }
  int Progress() const;
  QString DeviceText() const;
  QString SerialText() const;
  QString ResultText() const;
  QString AdviceText() const;
  QString ElapsedShown() const;
  QPushButton* ActionButton() const { return m_action; }
  QLabel* ModeLabel() const { return m_mode; }
  // The tile shows the result of a unit that has been unplugged (FAILED kept, or "Last update:").
  bool DeviceGone() const { return m_deviceGone; }
  // Pixel sizes of the label's, the state band's and the texts' type.
  int LabelTypeSize() const;
  int StateTypeSize() const;
  int TextTypeSize() const;

 signals:
  void ActionRequested(const QString& label);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FitType();
  void SetHeadType(double scale);
  void SetBodyType(double scale);
  bool TypeFits();
  int InnerWidth() const;

  std::string m_labelText;
  std::string m_portText;
  QLabel* m_label;
  QLabel* m_port;
  QLabel* m_state;
  QLabel* m_mode;  // what the station does with units when it does not update them ("VERIFY ONLY")
  QProgressBar* m_progress;
  QLabel* m_device;
  QLabel* m_elapsed;
  QLabel* m_serial;
  QLabel* m_texts;
  QLabel* m_advice;
  QPushButton* m_action;
  QColor m_colour;
  std::optional<SlotState> m_look;
  bool m_deviceGone = false;
  QString m_serialText;  // whole; the label may show it shortened
  QString m_fitted;      // what the type was last fitted to, so that the clock ticking on does not refit
};

struct StationWindowOptions {
  std::string title;
  std::string notice;       // across the top (the demo says what it drives); empty: none
  std::string recordPath;   // where the records go, shown under the counts
  bool fullscreen = false;  // Present() fills the screen
};

class StationWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 100;
  // How long the event thread waits for events before it looks whether it should end.
  static constexpr std::chrono::milliseconds kPumpWait{100};
  // A tile's least room; its type is at its base size there.
  static constexpr int kTileWidth = 250;
  static constexpr int kTileHeight = 260;

  // The station (started by the caller), the clock and the events must outlive the window.
  // `events` may be null: device changes then reach the station some other way.
  StationWindow(Station& station, Clock& clock, StationEvents* events, StationWindowOptions options,
                QWidget* parent = nullptr);
  ~StationWindow() override;
  StationWindow(const StationWindow&) = delete;
  StationWindow& operator=(const StationWindow&) = delete;

  // Shows the window at its hinted size, or full screen when the options ask for it. F11 switches
  // between the two; Escape leaves full screen.
  void Present();
  // Takes the events that came and redraws from the station's state; the timer calls it.
  void Refresh();
  // Draws one published state: the tiles, the counts, the rate, the record alarm and the status.
  void Show(const StationState& state);
  QSize sizeHint() const override;

  // --- for the programs' drivers and the tests
  std::vector<StationTile*> Tiles() const;
  StationTile* Tile(const std::string& label) const;
  QString OkCountText() const;
  QString FailedCountText() const;
  QString PerHourText() const;
  QString StatusText() const;
  // Across the top once a record could not be written; empty while they can.
  QString RecordAlarmText() const;
  QCheckBox* AutoStartSwitch() const { return m_autoStart; }
  QCheckBox* VerifySwitch() const { return m_verify; }
  QPushButton* StartAllButton() const { return m_startAll; }
  // The station has been stopped (at close, or by a second stop request).
  bool ShutDown() const { return m_shutDown; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildHeader(QWidget* header);
  void RunPump();
  void StopPump();
  void TakeStopRequests();
  void Rebuild(const std::vector<SlotView>& views);
  void ShutDownNow();
  void ShowStatus(const StationState& state);
  void ShowRecordAlarm(const StationState& state);

  Station& m_station;
  Clock& m_clock;
  StationEvents* m_events;
  StationWindowOptions m_options;
  std::string m_home;  // shown as "~" in paths
  QTimer m_timer;

  QLabel* m_okCount = nullptr;
  QLabel* m_failedCount = nullptr;
  QLabel* m_perHour = nullptr;
  QLabel* m_perHourBasis = nullptr;
  QCheckBox* m_autoStart = nullptr;
  QCheckBox* m_verify = nullptr;
  QPushButton* m_startAll = nullptr;
  QLabel* m_status = nullptr;
  QLabel* m_recordAlarm = nullptr;
  QLabel* m_noSlots = nullptr;
  QWidget* m_gridHost = nullptr;
  QGridLayout* m_grid = nullptr;

  std::vector<std::pair<std::string, std::string>> m_order;  // (label, port) of the tiles shown
  std::vector<StationTile*> m_tiles;                         // children of m_gridHost
  StopRequests
      m_stops;  // taken so far; stopping: no new updates, the window closes once the running ones end
  bool m_asking = false;              // the close question is up
  QMessageBox* m_question = nullptr;  // while it is up
  bool m_shutDown = false;

  // The event thread: device changes to the station, stop requests to the event loop.
  std::atomic<bool> m_pumpStop{false};
  std::atomic<int> m_stopRequests{0};
  std::thread m_pump;  // last: joined before the rest goes
};

}  // namespace torv
