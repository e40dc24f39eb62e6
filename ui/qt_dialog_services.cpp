#include "ui/qt_dialog_services.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstring>

namespace torv {

QtDialogServices::QtDialogServices(QWidget* owner) : m_owner(owner) {}

QtDialogServices::~QtDialogServices() { BeginClosing(); }

void QtDialogServices::AddControl(int id, QWidget* control) {
  m_controls[id] = control;
  if (auto* button = qobject_cast<QAbstractButton*>(control); button != nullptr && button->isCheckable()) {
    RememberChecked(id, button->isChecked());
    connect(button, &QAbstractButton::toggled, this, [this, id](bool checked) { RememberChecked(id, checked); });
  }
}

// --- DialogServices ------------------------------------------------------------------------------

void QtDialogServices::SetProgress(int value) {
  Request request;
  request.kind = Kind::kProgress;
  request.id = IDC_PROGRESS;
  request.value = value;
  Call(request);
}

bool QtDialogServices::IsChecked(int id) {
  Request request;
  request.kind = Kind::kIsChecked;
  request.id = id;
  Call(request);
  return request.checked;
}

void QtDialogServices::EnableControl(int id, bool on) {
  Request request;
  request.kind = Kind::kEnable;
  request.id = id;
  request.value = on ? 1 : 0;
  Call(request);
}

void QtDialogServices::SetControlText(int id, std::string_view text) {
  Request request;
  request.kind = Kind::kSetText;
  request.id = id;
  request.text = std::string(text);
  Call(request);
}

void QtDialogServices::GetControlText(int id, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  Request request;
  request.kind = Kind::kGetText;
  request.id = id;
  Call(request);
  const std::size_t n = std::min(request.textOut.size(), size - 1);
  std::memcpy(buffer, request.textOut.data(), n);
  buffer[n] = '\0';
}

void QtDialogServices::ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) {
  Request request;
  request.kind = Kind::kMessage;
  request.text = std::string(text);
  request.caption = std::string(caption);
  request.icon = icon;
  Call(request);
}

void QtDialogServices::StartTimer(int id, std::uint32_t periodMs) {
  Request request;
  request.kind = Kind::kStartTimer;
  request.id = id;
  request.value = static_cast<int>(std::min<std::uint32_t>(periodMs, INT_MAX));
  Call(request);
}

void QtDialogServices::StopTimer(int id) {
  Request request;
  request.kind = Kind::kStopTimer;
  request.id = id;
  Call(request);
}

// --- closing -------------------------------------------------------------------------------------

void QtDialogServices::BeginClosing() {
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    // A worker blocked in a call gets its answer now; its request is on its own stack, which stays
    // valid until it sees done (it re-checks under this lock).
    for (auto& [number, request] : m_pending) NeutralAnswerLocked(*request);
    m_pending.clear();
  }
  m_completed.notify_all();

  for (auto& [id, timer] : m_timers) timer->stop();
  // Boxes still open end now: a box of the dialog thread returns from its event loop, a worker's
  // box finishes (its request is already complete) and deletes itself.
  const std::vector<QPointer<QMessageBox>> boxes = std::move(m_openBoxes);
  m_openBoxes.clear();
  for (const QPointer<QMessageBox>& box : boxes) {
    if (box) box->done(QMessageBox::Ok);
  }
}

bool QtDialogServices::Closing() const {
  std::lock_guard lock(m_mutex);
  return m_closing;
}

int QtDialogServices::OpenMessageBoxes() const {
  return static_cast<int>(std::count_if(m_openBoxes.begin(), m_openBoxes.end(),
                                        [](const QPointer<QMessageBox>& box) { return box && box->isVisible(); }));
}

// --- the hand-over -------------------------------------------------------------------------------

bool QtDialogServices::OnDialogThread() const { return QThread::currentThread() == thread(); }

void QtDialogServices::NeutralAnswerLocked(Request& request) {
  const auto known = m_lastChecked.find(request.id);
  request.checked = request.kind == Kind::kIsChecked && known != m_lastChecked.end() && known->second;
  request.textOut.clear();
  request.done = true;
}

void QtDialogServices::Call(Request& request) {
  if (OnDialogThread()) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closing) return NeutralAnswerLocked(request);
    }
    if (request.kind != Kind::kMessage) return Execute(request);
    // The engine on the dialog thread must wait for the operator: run the box's own event loop.
    // BeginClosing ends it if the dialog closes meanwhile.
    QPointer<QMessageBox> box = NewMessageBox(request);
    AnnounceWhenShown(box, request);
    box->exec();
    delete box.data();  // null if the box went with its parent
    return;
  }

  std::unique_lock lock(m_mutex);
  if (m_closing) return NeutralAnswerLocked(request);
  const std::uint64_t number = m_nextNumber++;
  m_pending[number] = &request;
  lock.unlock();
  // This object lives until the worker has been joined, so posting to it is always safe. If the
  // dialog thread starts closing before the request runs, BeginClosing answers it and RunPosted
  // finds nothing to do.
  QMetaObject::invokeMethod(this, [this, number] { RunPosted(number); }, Qt::QueuedConnection);
  lock.lock();
  m_completed.wait(lock, [&request] { return request.done; });
}

void QtDialogServices::RunPosted(std::uint64_t number) {
  Request copy;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_pending.find(number);
    if (it == m_pending.end() || m_closing) return;
    copy = *it->second;  // the inputs; the caller's object is touched again only in Complete
  }
  if (copy.kind == Kind::kMessage) {
    // No nested event loop for the worker's box: the dialog thread stays free (to close, too), and
    // the worker's call completes when the box finishes.
    QMessageBox* box = NewMessageBox(copy);
    connect(box, &QDialog::finished, this, [this, number, box] {
      box->deleteLater();
      Complete(number, Request{});
    });
    box->open();
    AnnounceWhenShown(box, copy);
    return;
  }
  Execute(copy);
  Complete(number, copy);
}

void QtDialogServices::Complete(std::uint64_t number, const Request& results) {
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_pending.find(number);
    if (it == m_pending.end()) return;  // already answered by BeginClosing
    it->second->checked = results.checked;
    it->second->textOut = results.textOut;
    it->second->done = true;
    m_pending.erase(it);
  }
  m_completed.notify_all();
}

// --- the widget side (dialog thread) -------------------------------------------------------------

QWidget* QtDialogServices::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second.data();
}

void QtDialogServices::RememberChecked(int id, bool checked) {
  std::lock_guard lock(m_mutex);
  m_lastChecked[id] = checked;
}

void QtDialogServices::Execute(Request& request) {
  QWidget* control = Control(request.id);
  switch (request.kind) {
    case Kind::kProgress:
      if (auto* bar = qobject_cast<QProgressBar*>(control)) bar->setValue(request.value);
      break;
    case Kind::kIsChecked:
      if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        request.checked = button->isChecked();
        RememberChecked(request.id, request.checked);
      }
      break;
    case Kind::kEnable:
      if (control != nullptr) control->setEnabled(request.value != 0);
      break;
    case Kind::kSetText: {
      const QString text = QString::fromUtf8(request.text.data(), static_cast<qsizetype>(request.text.size()));
      if (auto* label = qobject_cast<QLabel*>(control)) label->setText(text);
      if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setText(text);
      if (auto* button = qobject_cast<QAbstractButton*>(control)) button->setText(text);
      break;
    }
    case Kind::kGetText: {
      QString text;
      if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
      if (auto* edit = qobject_cast<QLineEdit*>(control)) text = edit->text();
      if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
      request.textOut = text.toStdString();
      break;
    }
    case Kind::kStartTimer: {
      QTimer*& timer = m_timers[request.id];
      if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id = request.id] { emit TimerFired(id); });
      }
      timer->start(request.value);  // a running timer starts its period anew
      break;
    }
    case Kind::kStopTimer:
      if (const auto it = m_timers.find(request.id); it != m_timers.end()) it->second->stop();
      break;
    case Kind::kMessage:
      break;  // handled by the callers
  }
}

QMessageBox* QtDialogServices::NewMessageBox(const Request& request) {
  auto* box = new QMessageBox(m_owner);
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromUtf8(request.text.data(), static_cast<qsizetype>(request.text.size())));
  box->setWindowTitle(request.caption.empty()
                          ? QCoreApplication::applicationName()
                          : QString::fromUtf8(request.caption.data(), static_cast<qsizetype>(request.caption.size())));
  box->setIcon(request.icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::NoIcon);
  box->setStandardButtons(QMessageBox::Ok);
  box->setDefaultButton(QMessageBox::Ok);
  box->setEscapeButton(QMessageBox::Ok);
  box->setWindowModality(Qt::WindowModal);
  m_openBoxes.erase(std::remove_if(m_openBoxes.begin(), m_openBoxes.end(),
                                   [](const QPointer<QMessageBox>& open) { return open.isNull(); }),
                    m_openBoxes.end());
  m_openBoxes.emplace_back(box);
  return box;
}

void QtDialogServices::AnnounceWhenShown(QMessageBox* box, const Request& request) {
  // Queued, so that a listener sees the box on screen (inside exec's loop for a box of the dialog
  // thread) and may answer it at once.
  QMetaObject::invokeMethod(
      this,
      [this, box = QPointer<QMessageBox>(box), text = QString::fromStdString(request.text),
       caption = QString::fromStdString(request.caption), error = request.icon == MessageIcon::kError] {
        if (box && box->isVisible() && !Closing()) emit MessageShown(box, text, caption, error);
      },
      Qt::QueuedConnection);
}

}  // namespace torv
