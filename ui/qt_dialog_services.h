// The dialog services in Qt: what the update engine may ask of the dialog, carried out on the
// dialog thread whichever thread asks.
//
// Hand-over. A call on the dialog thread acts on the widgets directly (ShowMessage runs the box's
// own event loop). A call from another thread (the update worker) is posted to the dialog thread as
// a numbered request and the caller waits on a condition variable until the dialog thread has
// carried it out; a worker's message box is opened without a nested event loop and its request
// completes when the operator closes it. Every call waits, so the worker's calls keep their order
// and IsChecked/GetControlText have their answer.
//
// Closing. Shutdown runs on the dialog thread and waits for the worker (up to 6000 ms), so it must
// not wait for anything the worker waits for. BeginClosing(), called before that wait:
//  - completes every pending request at once with a neutral answer (IsChecked: the last state
//    seen; GetControlText: empty text; everything else: nothing done), which releases a worker
//    blocked in a call;
//  - closes the message boxes that are open;
//  - makes every later call, from any thread, return at once without touching a widget.
// Qt::BlockingQueuedConnection would deadlock here: the worker would wait for a dialog thread that
// waits for the worker. Once closing, nothing of this object touches the dialog or its controls
// again, so the dialog may go away while a worker still runs; only this object itself must outlive
// the worker (the dialog declares it before the engine, which joins the worker).
#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "update/dialog_services.h"

class QMessageBox;
class QTimer;
class QWidget;

namespace torv {

class QtDialogServices final : public QObject, public DialogServices {
  Q_OBJECT

 public:
  // `owner` is the dialog: message boxes are modal to it. Create on the dialog thread.
  explicit QtDialogServices(QWidget* owner);
  ~QtDialogServices() override;
  QtDialogServices(const QtDialogServices&) = delete;
  QtDialogServices& operator=(const QtDialogServices&) = delete;

  // Makes a control reachable by its ID. Dialog thread, before the engine starts.
  void AddControl(int id, QWidget* control);

  // --- DialogServices: any thread.
  void SetProgress(int value) override;
  bool IsChecked(int id) override;
  void EnableControl(int id, bool on) override;
  void SetControlText(int id, std::string_view text) override;
  void GetControlText(int id, char* buffer, std::size_t size) override;
  void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override;
  void StartTimer(int id, std::uint32_t periodMs) override;
  void StopTimer(int id) override;

  // Dialog thread. Irreversible; safe to call more than once.
  void BeginClosing();
  bool Closing() const;
  // Message boxes open right now (dialog thread).
  int OpenMessageBoxes() const;

 signals:
  // A message box has just become visible. `caption` is the caption the engine gave (empty: the
  // title is the application name). The demo and the tests answer boxes through this.
  void MessageShown(QMessageBox* box, const QString& text, const QString& caption, bool errorIcon);
  // A tick of a timer started with StartTimer.
  void TimerFired(int id);

 private:
  enum class Kind { kProgress, kIsChecked, kEnable, kSetText, kGetText, kMessage, kStartTimer, kStopTimer };

  // One call. A worker's request lives on the worker's stack while it waits; the dialog thread
  // reaches it only through m_pending, under m_mutex.
  struct Request {
    Kind kind = Kind::kProgress;
    int id = 0;
    int value = 0;  // progress, enable flag, timer period
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::kNone;
    // Results.
    bool checked = false;
    std::string textOut;
    bool done = false;
  };

  bool OnDialogThread() const;
  // Carries `request` out on the dialog thread, from whichever thread calls.
  void Call(Request& request);
  // Answer given while closing; called with m_mutex held.
  void NeutralAnswerLocked(Request& request);
  // Dialog thread: a posted request arrives.
  void RunPosted(std::uint64_t number);
  void Complete(std::uint64_t number, const Request& results);
  // Dialog thread: the widget side of every kind but kMessage.
  void Execute(Request& request);
  QMessageBox* NewMessageBox(const Request& request);
  void AnnounceWhenShown(QMessageBox* box, const Request& request);
  void RememberChecked(int id, bool checked);
  QWidget* Control(int id) const;

  QWidget* m_owner;
  std::map<int, QPointer<QWidget>> m_controls;  // dialog thread only
  std::map<int, QTimer*> m_timers;               // dialog thread only; children of this object
  std::vector<QPointer<QMessageBox>> m_openBoxes;  // dialog thread only

  mutable std::mutex m_mutex;
  std::condition_variable m_completed;
  bool m_closing = false;                       // guarded by m_mutex
  std::uint64_t m_nextNumber = 1;               // guarded by m_mutex
  std::map<std::uint64_t, Request*> m_pending;  // guarded by m_mutex
  std::map<int, bool> m_lastChecked;            // guarded by m_mutex
};

}  // namespace torv
