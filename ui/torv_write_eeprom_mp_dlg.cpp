#include "ui/torv_write_eeprom_mp_dlg.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <cstdio>

#include "torv/identifiers.h"
#include "ui/dialog_template.h"

namespace torv {

namespace {

constexpr int kMaxBrowsePath = 1023;  // the path buffer of the file-browse command, less its zero

QString Hex4(std::uint16_t value) {
  char text[8] = {};
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return QString::fromLatin1(text);
}

Qt::Alignment AlignmentOf(TextAlign align) {
  switch (align) {
    case TextAlign::kCenter:
      return Qt::AlignHCenter;
    case TextAlign::kRight:
      return Qt::AlignRight;
    case TextAlign::kLeft:
      break;
  }
  return Qt::AlignLeft;
}

// The classic dialog manager's base units: half the average width of the 52 Latin letters,
// rounded up from .5, and the font's line height.
DialogBaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters / 26 + 1) / 2, metrics.height()};
}

QWidget* NewControl(const ControlTemplate& entry, QWidget* parent) {
  const QString text = QString::fromStdString(entry.text);
  switch (entry.kind) {
    case ControlKind::kDefaultPushButton:
    case ControlKind::kPushButton: {
      auto* button = new QPushButton(text, parent);
      button->setDefault(entry.kind == ControlKind::kDefaultPushButton);
      // A focused push button takes the default role while it has the focus, as Enter expects.
      button->setAutoDefault(true);
      return button;
    }
    case ControlKind::kStaticText: {
      auto* label = new QLabel(text, parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(AlignmentOf(entry.align) | Qt::AlignTop);
      return label;
    }
    case ControlKind::kEdit: {
      auto* edit = new QLineEdit(text, parent);
      edit->setAlignment(AlignmentOf(entry.align) | Qt::AlignVCenter);
      edit->setFrame(entry.border);
      return edit;
    }
    case ControlKind::kProgressBar: {
      auto* bar = new QProgressBar(parent);
      bar->setTextVisible(false);
      return bar;
    }
    case ControlKind::kCheckBox:
      return new QCheckBox(text, parent);
    case ControlKind::kRadioButton:
      return new QRadioButton(text, parent);  // auto-exclusive among the dialog's radio buttons
    case ControlKind::kGroupBox:
      return new QGroupBox(text, parent);
  }
  return new QWidget(parent);
}

}  // namespace

QIcon ApplicationIcon() { return QIcon(QStringLiteral(":/torv/icon.svg")); }

CTorvWriteEepromMPDlg::CTorvWriteEepromMPDlg(HidPlatform& platform, Clock& clock,
                                             std::unique_ptr<DeviceWatcher> watcher,
                                             DialogCustomization customization, QWidget* parent)
    : QDialog(parent),
      m_services(this),
      m_engine(std::make_unique<UpdateEngine>(platform, clock, m_services)),
      m_watcher(std::move(watcher)),
      m_customization(std::move(customization)),
      m_icon(ApplicationIcon()) {
  // A caption bar without system menu or close box, and no resizing, as the template has it.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowTitle(QString::fromLatin1(TEMPLATE_CAPTION));
  BuildControls();
  BuildNotice();

  if (m_watcher) {
    m_watcher->setParent(nullptr);  // owned here, not by a Qt parent
    connect(m_watcher.get(), &DeviceWatcher::DeviceChanged, this, [this](bool arrived) {
      const DeviceBroadcastHeader header;
      OnDeviceChange(arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, &header);
    });
  }
  connect(&m_services, &QtDialogServices::TimerFired, this,
          [this](int id) { RunCommand([this, id] { m_engine->OnTimer(id); }); });
  connect(static_cast<QPushButton*>(Control(IDC_EXIT)), &QPushButton::clicked, this, [this] { OnExit(); });
  connect(static_cast<QPushButton*>(Control(IDC_UPDATE)), &QPushButton::clicked, this,
          [this] { RunCommand([this] { m_engine->OnUpdate(); }); });
  connect(static_cast<QPushButton*>(Control(IDC_ERASE)), &QPushButton::clicked, this,
          [this] { RunCommand([this] { m_engine->OnErase(); }); });
  connect(static_cast<QPushButton*>(Control(IDC_BROWSE)), &QPushButton::clicked, this, [this] { OnBrowse(); });
}

CTorvWriteEepromMPDlg::~CTorvWriteEepromMPDlg() {
  // A dialog destroyed without having been closed still stops its worker first. The members then
  // go in reverse order: the watcher, the engine (which joins the worker), the services.
  ShutdownEngine();
}

void CTorvWriteEepromMPDlg::BuildControls() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(TEMPLATE_FONT_POINTS);
  setFont(font);
  const DialogBaseUnits base = BaseUnitsOf(font);
  const PixelRect size = DialogUnitsToPixels(0, 0, TEMPLATE_WIDTH_DLU, TEMPLATE_HEIGHT_DLU, base);
  setFixedSize(size.width, size.height);

  QWidget* previous = nullptr;
  int unnamed = 0;
  for (const ControlTemplate& entry : DialogTemplate102()) {
    QWidget* control = NewControl(entry, this);
    control->setObjectName(entry.id == IDC_NONE ? QStringLiteral("static_%1").arg(++unnamed)
                                                : QStringLiteral("control_%1").arg(entry.id));
    const PixelRect rect = DialogUnitsToPixels(entry.x, entry.y, entry.width, entry.height, base);
    control->setGeometry(rect.x, rect.y, rect.width, rect.height);
    if (entry.tabStop) {
      control->setFocusPolicy(Qt::StrongFocus);
    } else if (qobject_cast<QAbstractButton*>(control) != nullptr) {
      control->setFocusPolicy(Qt::ClickFocus);  // reachable, but not with Tab
    }
    control->setHidden(!entry.visibleInTemplate);
    if (control->focusPolicy() != Qt::NoFocus) {
      if (previous != nullptr) setTabOrder(previous, control);
      previous = control;
    }
    if (entry.id != IDC_NONE) {
      m_controls[entry.id] = control;
      m_services.AddControl(entry.id, control);
    }
  }
}

void CTorvWriteEepromMPDlg::BuildNotice() {
  if (m_customization.notice.empty()) return;
  // Across the top, where the template's file-name row and EVB check box stay hidden.
  auto* notice = new QLabel(QString::fromStdString(m_customization.notice), this);
  notice->setObjectName(QStringLiteral("notice"));
  notice->setTextFormat(Qt::PlainText);
  notice->setWordWrap(true);
  notice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QFont bold = font();
  bold.setBold(true);
  notice->setFont(bold);
  const PixelRect rect = DialogUnitsToPixels(7, 5, 305, 27, BaseUnitsOf(font()));
  notice->setGeometry(rect.x, rect.y, rect.width, rect.height);
}

QWidget* CTorvWriteEepromMPDlg::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CTorvWriteEepromMPDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The first show is the moment the window and its controls exist, just before it is mapped.
  if (!m_initialised) OnInitDialog();
}

bool CTorvWriteEepromMPDlg::OnInitDialog() {
  if (m_initialised) return true;
  m_initialised = true;

  // Qt draws the window icon for every size itself, the minimized window included, so there is
  // no icon painting of our own.
  setWindowIcon(m_icon);
  setWindowTitle(QString::fromStdString(m_customization.title));

  const std::string& customerIdText = m_customization.customerIdText;
  static_cast<QLabel*>(Control(IDC_CUSTOMER_ID))->setText(QString::fromStdString(customerIdText));
  const auto expectedCustomerId =
      static_cast<std::uint16_t>(ParseHexText(customerIdText.c_str(), customerIdText.size()) & 0xFFFFU);

  static_cast<QLineEdit*>(Control(IDC_VENDOR_ID))->setText(Hex4(PRODUCT_VID));
  static_cast<QLineEdit*>(Control(IDC_PRODUCT_ID))->setText(Hex4(PRODUCT_PID));
  auto* progress = static_cast<QProgressBar*>(Control(IDC_PROGRESS));
  progress->setRange(0, 100);
  progress->setValue(0);
  static_cast<QCheckBox*>(Control(IDC_EEPROM_WP))->setChecked(true);
  for (const int id : {IDC_FILE_LABEL, IDC_FILE_NAME, IDC_BROWSE}) Control(id)->hide();
  static_cast<QPushButton*>(Control(IDC_UPDATE))->setText(QStringLiteral("Update"));
  for (const int id : {IDC_EVB, IDC_VENDOR_LABEL, IDC_PRODUCT_LABEL, IDC_VENDOR_ID, IDC_PRODUCT_ID}) {
    Control(id)->hide();
  }

  m_engine->InitializeContext(expectedCustomerId);  // the worker runs from here on
  RegisterUsbNotifications();
  RunCommand([this] { m_engine->ProbeUpdateMode(); });
  // The worker reads the radio buttons only once an update has been started, never before this.
  static_cast<QRadioButton*>(Control(IDC_MTP))->setChecked(true);
  Control(IDC_EXIT)->setFocus(Qt::OtherFocusReason);
  return true;
}

bool CTorvWriteEepromMPDlg::RegisterUsbNotifications() {
  if (!m_watcher) return false;
  m_notificationsRegistered = m_watcher->Start();
  return m_notificationsRegistered;
}

long CTorvWriteEepromMPDlg::OnDeviceChange(unsigned eventType, const DeviceBroadcastHeader* header) {
  // The code first: other events carry no header, or one of another shape.
  if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return 0;
  if (header == nullptr || header->deviceType != DBT_DEVTYP_DEVICEINTERFACE) return 0;
  RunCommand([this] { m_engine->ProbeUpdateMode(); });
  return 0;
}

void CTorvWriteEepromMPDlg::OnBrowse() {
  const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("All Files (*)"));
  if (!path.isEmpty()) static_cast<QLineEdit*>(Control(IDC_FILE_NAME))->setText(path.left(kMaxBrowsePath));
}

void CTorvWriteEepromMPDlg::OnExit() {
  if (m_commandDepth > 0) return RequestClose(QDialog::Accepted);
  ShutdownEngine();
  accept();  // ends in done(), which runs the (now idle) shutdown once more
}

void CTorvWriteEepromMPDlg::ShutdownEngine() {
  // Closing the services first releases a worker that waits in a dialog call (a message box, an
  // IsChecked) and keeps it off the widgets from now on; only then can the engine's wait for the
  // worker end early, and nothing the worker does afterwards can reach a control that is going.
  m_services.BeginClosing();
  m_engine->ShutdownEngine();
  if (m_notificationsRegistered) {
    m_watcher->Stop();
    m_notificationsRegistered = false;
  }
}

void CTorvWriteEepromMPDlg::DestroyWindow(int result) {
  ShutdownEngine();
  QDialog::done(result);
}

void CTorvWriteEepromMPDlg::done(int result) { RequestClose(result); }

void CTorvWriteEepromMPDlg::RequestClose(int result) {
  if (m_commandDepth > 0) {
    // We are inside a message box's event loop, below an engine command on this thread. Release
    // the box (and any worker call) now; the close itself waits until the command has returned.
    m_services.BeginClosing();
    m_closePending = true;
    m_pendingResult = result;
    return;
  }
  DestroyWindow(result);
}

template <typename Command>
void CTorvWriteEepromMPDlg::RunCommand(Command&& command) {
  if (m_services.Closing()) return;  // shut down: no more engine commands
  ++m_commandDepth;
  command();
  --m_commandDepth;
  if (m_commandDepth == 0 && m_closePending) {
    m_closePending = false;
    DestroyWindow(m_pendingResult);
  }
}

}  // namespace torv
