/*
 * Shows the update station as a window: counters and switches on top, status lines, and a
 * scrolling grid with one tile per slot. On the GUI thread a timer drives Refresh, which first
 * handles pending stop requests, then takes a state from the station and hands it through Show to
 * the tiles, counters, status and alarm. A second thread waits for device events; it touches no
 * widget, passes device changes straight to the station and leaves stop requests in an atomic
 * counter for the next Refresh. A tile turns its slot's view into words with TileWordsFor and
 * searches for the largest type at which they fit. Closing runs through closeEvent and
 * ShutDownNow, which must end the timer and the event thread before the station goes down.
 */
#include "ui/station_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

namespace torv {

namespace {

// With `points` 0 the default size stays, for callers that set a pixel size later, as the tiles
// and the record alarm do.
QLabel* NewLabel(const QString& text, int points, bool bold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // labels, ports and device texts are never markup
  QFont font = label->font();
  if (points > 0) font.setPointSize(points);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Up to four tiles stand in one row, and zero still gives one column so that callers can divide by
// the result. From 5 to 16 there are four columns; beyond that the grid is about square: 17 tiles
// give ceil(4.12) = 5 columns, 26 give 6.
int ColumnsFor(std::size_t tiles) {
  if (tiles <= 4) return static_cast<int>(std::max<std::size_t>(tiles, 1));
  if (tiles <= 16) return 4;
  return static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tiles))));
}

}  // namespace

// --- one tile ------------------------------------------------------------------------------------

namespace {

// Type sizes in pixels at a tile's least room; larger tiles scale them all.
constexpr int kLabelPx = 30;
constexpr int kPortPx = 12;
constexpr int kStatePx = 18;
constexpr int kProgressPx = 12;
constexpr int kFactPx = 13;  // device, serial, elapsed
constexpr int kTextPx = 14;  // the update's texts, what to do, the button
// Below its least room a tile that says much may shrink its type this far, and no further.
constexpr double kLeastScale = 0.75;
// The floor for Scaled, and also where the loops in SetHeadType stop making the type smaller, so
// they end even when nothing fits.
constexpr int kSmallestPx = 9;
// Used twice: written into the band's style sheet by Show, and counted in SetHeadType's width sum.
// Changing the style sheet alone would let the widest state text run past the band.
constexpr int kBandPadding = 8;  // left and right, as the band's style sheet says

int Scaled(int px, double scale) { return std::max(kSmallestPx, static_cast<int>(std::lround(px * scale))); }

// Nested layouts keep their sizes until they are invalidated themselves.
void InvalidateAll(QLayout* top) {
  // The vector serves as a stack, so nesting of any depth is walked without recursion; the order
  // of the visits does not matter.
  std::vector<QLayout*> boxes{top};
  while (!boxes.empty()) {
    QLayout* box = boxes.back();
    boxes.pop_back();
    box->invalidate();
    for (int i = 0; i < box->count(); ++i) {
      if (QLayout* inner = box->itemAt(i)->layout()) boxes.push_back(inner);
    }
  }
}

// Gives the font without setting it, so that SetHeadType can measure candidate sizes without
// touching the widget.
QFont TypeOf(const QWidget* widget, int px, bool bold) {
  QFont font = widget->font();
  font.setPixelSize(px);
  font.setBold(bold);
  return font;
}

// The font is set only on a change, because setting one makes the widget and its layout work
// again, and fitting calls this many times over.
void SetType(QWidget* widget, int px, bool bold) {
  const QFont font = TypeOf(widget, px, bold);
  if (font != widget->font()) widget->setFont(font);
}

}  // namespace

// The labels are made without a size of their own; the fitting sets their type in pixels. The
// layout and the child widgets must exist before the calls at the end, since SetHeadType,
// SetBodyType and Show read and change them.
StationTile::StationTile(const SlotView& view, QWidget* parent)
    : QFrame(parent), m_labelText(view.label), m_portText(view.port) {
  setObjectName(QStringLiteral("stationTile"));
  setMinimumSize(StationWindow::kTileWidth, StationWindow::kTileHeight);
  auto* layout = new QVBoxLayout(this);
  // The tile's size is the grid's to give; the layout only places what the type fitting chose.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(4);

  auto* top = new QHBoxLayout;
  m_label = NewLabel(Q(view.label), 0, true, this);
  m_port = NewLabel(QStringLiteral("port ") + Q(view.port.empty() ? "(none)" : view.port), 0, false, this);
  m_port->setStyleSheet(QStringLiteral("color: #546e7a;"));
  top->addWidget(m_label);
  top->addStretch();
  top->addWidget(m_port, 0, Qt::AlignRight | Qt::AlignBottom);
  layout->addLayout(top);

  m_state = NewLabel(QString(), 0, true, this);
  m_state->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_state);
  m_mode = NewLabel(QString(), 0, true, this);
  m_mode->setAlignment(Qt::AlignCenter);
  m_mode->setStyleSheet(QStringLiteral("color: #bf360c;"));
  m_mode->setVisible(false);
  layout->addWidget(m_mode);

  m_progress = new QProgressBar(this);
  m_progress->setRange(0, 100);
  m_progress->setTextVisible(false);
  layout->addWidget(m_progress);

  auto* facts = new QHBoxLayout;
  m_device = NewLabel(QString(), 0, false, this);
  m_device->setStyleSheet(QStringLiteral("color: #37474f;"));
  m_elapsed = NewLabel(QString(), 0, false, this);
  m_elapsed->setStyleSheet(QStringLiteral("color: #37474f;"));
  facts->addWidget(m_device);
  facts->addStretch();
  facts->addWidget(m_elapsed);
  layout->addLayout(facts);

  m_serial = NewLabel(QString(), 0, false, this);
  m_serial->setStyleSheet(QStringLiteral("color: #37474f;"));
  m_serial->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A serial number wider than the tile is shortened in the middle to fit (whole in its tooltip);
  // it never makes the type smaller.
  m_serial->setMinimumWidth(1);
  m_serial->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_serial->setVisible(false);
  layout->addWidget(m_serial);

  m_texts = NewLabel(QString(), 0, false, this);
  m_texts->setWordWrap(true);
  m_texts->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_texts->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(m_texts);

  m_advice = NewLabel(QString(), 0, true, this);
  m_advice->setWordWrap(true);
  m_advice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_advice->setStyleSheet(QStringLiteral("color: #212121;"));
  layout->addWidget(m_advice);
  layout->addStretch(1);

  m_action = new QPushButton(this);
  m_action->setVisible(false);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(m_action);
  layout->addLayout(bottom);
  // The signal carries the full label from m_labelText, not what m_label shows, which may have
  // been cut in the middle; the window starts the slot by that label.
  connect(m_action, &QPushButton::clicked, this, [this] { emit ActionRequested(Q(m_labelText)); });

  SetHeadType(1.0);
  SetBodyType(1.0);
  Show(view, 0);
}

// Fixed, whatever the tile says: longer texts make the type smaller instead of asking the grid for
// more room, and larger tiles come from the grid's stretch.
QSize StationTile::sizeHint() const { return {StationWindow::kTileWidth, StationWindow::kTileHeight}; }
QSize StationTile::minimumSizeHint() const { return sizeHint(); }

// Runs at every refresh, so texts, colours and type are touched only where something differs. The
// order matters at the end: the texts must be in place before FitType measures them.
void StationTile::Show(const SlotView& view, std::uint64_t nowMs, const TileSituation& situation) {
  const TileWords words = TileWordsFor(view, situation);
  m_deviceGone = words.deviceGone;
  if (m_state->text() != Q(words.state)) {
    m_state->setText(Q(words.state));
    setAccessibleName(QStringLiteral("slot %1: %2").arg(Q(m_labelText), Q(words.state)));
  }
  // Style sheets are costly to apply, so they are rebuilt only when the colour state changes. The
  // #stationTile selector keeps the border and background on the tile itself; without it the child
  // labels would take them over as well.
  if (m_look != words.look) {
    m_look = words.look;
    const SlotLook look = SlotLookOf(words.look);
    m_colour = QColor(QLatin1String(look.band));
    setStyleSheet(
        QStringLiteral("#stationTile { background: #ffffff; border: 3px solid %1; border-radius: 6px; }")
            .arg(QLatin1String(look.band)));
    m_state->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 2px %3px;")
                               .arg(QLatin1String(look.band), QLatin1String(look.text))
                               .arg(kBandPadding));
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid #90a4ae; border-radius: 3px; background: #eceff1; }"
                       "QProgressBar::chunk { background: %1; }")
            .arg(QLatin1String(look.band)));
  }
  // An OK slot shows a full bar whatever progress its view still holds; for the other states the
  // value is held to the bar's range, so 130 shows as 100 and -5 as 0.
  const int progress = view.state == SlotState::kOk ? 100 : std::clamp(view.progress, 0, 100);
  if (m_progress->value() != progress) m_progress->setValue(progress);

  const auto elapsed = SlotElapsedMs(view, nowMs);
  const QString elapsedText = elapsed ? QStringLiteral("elapsed ") + Q(ElapsedText(*elapsed)) : QString();
  // An empty text hides its label, which gives its room to the others. isVisibleTo asks whether
  // the label would show once the tile does; isVisible would be false for all of them while the
  // window is still hidden.
  const auto put = [](QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    const bool shown = !text.isEmpty();
    if (label->isVisibleTo(label->parentWidget()) != shown) label->setVisible(shown);
  };
  put(m_device, Q(words.device));
  put(m_elapsed, elapsedText);
  // Compared with the full serial, not with the label's text: that may be the shortened form,
  // which would then look changed at every refresh and be overwritten with the long one.
  if (m_serialText != Q(words.serial)) {
    m_serialText = Q(words.serial);  // shortened to fit, if need be, by the fitting below
    put(m_serial, m_serialText);
  }
  put(m_texts, Q(words.texts));
  put(m_advice, Q(words.advice));
  put(m_mode, Q(words.mode));
  m_action->setText(words.action == TileAction::kRetry         ? QStringLiteral("Retry")
                    : words.action == TileAction::kWriteAnyway ? QStringLiteral("Write anyway")
                                                               : QStringLiteral("Start"));
  m_action->setVisible(words.action != TileAction::kNone);

  // Refit when what takes room changed; the percentage and the seconds ticking on do not.
  const QString fitted = QStringList{Q(words.device),
                                     Q(words.serial),
                                     Q(words.texts),
                                     Q(words.advice),
                                     Q(words.mode),
                                     m_action->isVisibleTo(this) ? m_action->text() : QString(),
                                     QString::number(elapsedText.size())}
                             .join(QLatin1Char('\x1f'));
  // The key holds the length of the elapsed text, not the text: going from "0:41" to "0:42" leaves
  // the type alone, while "9:59" to "10:00" is a character wider and fits anew. The separator
  // keeps words that move from one field to the next from giving the same key. The state is left
  // out because the band is sized for its widest text.
  if (fitted != m_fitted) {
    m_fitted = fitted;
    FitType();
  }
}

// The width the layout can use: at a contents width of 300, the side margins of 12 leave 276.
int StationTile::InnerWidth() const {
  const QMargins margins = layout()->contentsMargins();
  return contentsRect().width() - margins.left() - margins.right();
}

void StationTile::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  FitType();
}

// The label, the band and the bar follow the tile's room alone, so that tiles of one grid match;
// the rest takes the largest type, up to theirs, at which everything the tile says fits.
void StationTile::FitType() {
  // Without a size there is nothing to fit to; resizeEvent calls again when the tile gets one.
  if (width() <= 0 || height() <= 0) return;
  // The tighter direction decides: a tile twice as wide as the least but no higher has room 1.0,
  // so its type does not grow.
  const double room = std::min(static_cast<double>(width()) / StationWindow::kTileWidth,
                               static_cast<double>(height()) / StationWindow::kTileHeight);
  const double head = std::max(room, kLeastScale);
  SetHeadType(head);
  double low = kLeastScale;
  double high = head;
  // The largest size is tried first, and if it fits no search is needed. Otherwise the range is
  // halved: `high` is known not to fit, `low` fits or is the floor. From 0.75 to 1.0 the search
  // ends after five steps, when the range is below 0.01; the limit of 8 bounds it for large tiles.
  SetBodyType(high);
  if (!TypeFits()) {
    for (int step = 0; step < 8 && high - low > 0.01; ++step) {
      const double middle = (low + high) / 2;
      SetBodyType(middle);
      if (TypeFits()) {
        low = middle;
      } else {
        high = middle;
      }
    }
    // The last size tried may have been one that did not fit, so the best one is set again. If
    // even the floor does not fit, the floor stays and the text may be cut off.
    SetBodyType(low);
  }
  // Placed now, not at the next turn of the event loop: a picture taken before then shows it right.
  layout()->activate();
}

// Works from the tile's size and from texts that do not change with the slot's state. The port is
// sized before the label, because the label gets the width the port leaves over.
void StationTile::SetHeadType(double scale) {
  const int inner = InnerWidth();

  // The band's type fits the widest thing it may say, so that it keeps its size from state to state.
  int statePx = Scaled(kStatePx, scale);
  // Measures in the band's own font at size `px`, without setting it, and adds the padding on both
  // sides. A text 100 pixels wide therefore needs 120.
  const auto widest = [&](int px) {
    const QFontMetrics metrics(TypeOf(m_state, px, true));
    int most = 0;
    for (const std::string_view text : kWidestStateTexts)
      most = std::max(most, metrics.horizontalAdvance(
                                QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))));
    return most + 2 * kBandPadding + 4;
  };
  while (statePx > kSmallestPx && widest(statePx) > inner) --statePx;
  SetType(m_state, statePx, true);
  // A fixed height keeps the band from growing or shrinking with its text, so what stands below it
  // does not jump when the state changes.
  m_state->setFixedHeight(QFontMetrics(m_state->font()).height() + 8);

  const int portPx = Scaled(kPortPx, scale);
  SetType(m_port, portPx, false);
  // A long label takes smaller type, and is cut short (whole in its tooltip) only below the floor.
  const QString label = Q(m_labelText);
  // May come out negative on a very narrow tile; the loop below then stops at the smallest size,
  // and the cut uses 0 instead.
  const int room = inner - m_port->sizeHint().width() - layout()->spacing();
  int labelPx = Scaled(kLabelPx, scale);
  while (labelPx > kSmallestPx &&
         QFontMetrics(TypeOf(m_label, labelPx, true)).horizontalAdvance(label) > room)
    --labelPx;
  SetType(m_label, labelPx, true);
  // Cut from the full label, not from what m_label shows now, so a tile that has grown gets the
  // whole label back.
  const QString shown = QFontMetrics(m_label->font()).elidedText(label, Qt::ElideMiddle, std::max(room, 0));
  if (m_label->text() != shown) m_label->setText(shown);
  m_label->setToolTip(shown == label ? QString() : label);

  m_progress->setFixedHeight(Scaled(kProgressPx, scale));
}

// Called once for each size tried, so it must leave nothing behind from the last one. The serial
// is shortened after its font is set, because the font decides how much fits, and from
// m_serialText, so that a smaller type can show more of it again.
void StationTile::SetBodyType(double scale) {
  const int factPx = Scaled(kFactPx, scale);
  for (QLabel* fact : {m_device, m_elapsed, m_serial}) SetType(fact, factPx, false);
  const int textPx = Scaled(kTextPx, scale);
  SetType(m_texts, textPx, false);
  SetType(m_advice, textPx, true);
  SetType(m_action, textPx, false);
  const QString serial = m_serial->fontMetrics().elidedText(m_serialText, Qt::ElideMiddle, InnerWidth());
  if (m_serial->text() != serial) m_serial->setText(serial);
  m_serial->setToolTip(serial == m_serialText ? QString() : m_serialText);
}

// Asks the layout what it needs with the type set just now. The cached sizes have to go first, or
// the answer would be that of the previous size. Wrapped texts get higher as they get narrower, so
// the height is asked for the tile's actual width. The total functions count the margins in, which
// is why they are compared with the whole width and height, not with InnerWidth.
bool StationTile::TypeFits() {
  QLayout* box = layout();
  InvalidateAll(box);
  const int needed =
      box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
  return box->totalMinimumSize().width() <= width() && needed <= height();
}

QString StationTile::StateText() const { return m_state->text(); }
int StationTile::Progress() const { return m_progress->value(); }
QString StationTile::DeviceText() const { return m_device->text(); }
// The whole serial number, even while the label shows it shortened.
QString StationTile::SerialText() const { return m_serialText; }
QString StationTile::ResultText() const { return m_texts->text(); }
QString StationTile::AdviceText() const { return m_advice->text(); }
QString StationTile::ElapsedShown() const { return m_elapsed->text(); }
int StationTile::LabelTypeSize() const { return m_label->font().pixelSize(); }
int StationTile::StateTypeSize() const { return m_state->font().pixelSize(); }
int StationTile::TextTypeSize() const { return m_texts->font().pixelSize(); }

// --- the window ----------------------------------------------------------------------------------

StationWindow::StationWindow(Station& station, Clock& clock, StationEvents* events,
                             StationWindowOptions options, QWidget* parent)
    : QWidget(parent),
      m_station(station),
      m_clock(clock),
      m_events(events),
      m_options(std::move(options)),
      m_home(QDir::homePath().toStdString()) {
  setWindowTitle(Q(m_options.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);

  if (!m_options.notice.empty()) {
    QLabel* notice = NewLabel(Q(m_options.notice), 11, true, this);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setWordWrap(true);
    notice->setStyleSheet(
        QStringLiteral("background: #fff3c4; color: #3e2723; border: 1px solid #e0a800;"
                       " border-radius: 4px; padding: 6px;"));
    layout->addWidget(notice);
  }
  // Hidden while the records can be written; then the first thing the eye meets.
  m_recordAlarm = NewLabel(QString(), 0, true, this);
  m_recordAlarm->setObjectName(QStringLiteral("recordAlarm"));
  m_recordAlarm->setWordWrap(true);
  {
    QFont font = m_recordAlarm->font();
    font.setPixelSize(17);
    m_recordAlarm->setFont(font);
  }
  m_recordAlarm->setStyleSheet(
      QStringLiteral("background: #c62828; color: #ffffff; border-radius: 4px; padding: 8px;"));
  m_recordAlarm->setVisible(false);
  layout->addWidget(m_recordAlarm);
  auto* header = new QWidget(this);
  BuildHeader(header);
  layout->addWidget(header);

  m_status = NewLabel(QString(), 10, false, this);
  m_status->setWordWrap(true);
  layout->addWidget(m_status);

  auto* scroll = new QScrollArea(this);
  // Lets the grid's host fill the scroll area, which makes the tiles grow with the window; scroll
  // bars appear only when the host's least size no longer fits.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  m_gridHost = new QWidget(scroll);
  auto* hostLayout = new QVBoxLayout(m_gridHost);
  hostLayout->setContentsMargins(0, 0, 0, 0);
  m_noSlots = NewLabel(QStringLiteral("No slot yet: plug a device into a port of the station."), 12, false,
                       m_gridHost);
  m_noSlots->setAlignment(Qt::AlignCenter);
  hostLayout->addWidget(m_noSlots);
  m_grid = new QGridLayout;
  m_grid->setSpacing(10);
  // The grid takes all the height there is: tiles, and their type, grow with the window.
  hostLayout->addLayout(m_grid, 1);
  scroll->setWidget(m_gridHost);
  layout->addWidget(scroll, 1);

  m_timer.setInterval(kRefreshMs);
  connect(&m_timer, &QTimer::timeout, this, [this] { Refresh(); });
  m_timer.start();
  // From here on the station is used from two threads: DeviceChanged is called on this one, the
  // rest on the GUI thread. Without an event source no thread is started, and StopPump then has
  // nothing to join.
  if (m_events != nullptr) m_pump = std::thread([this] { RunPump(); });
  Refresh();
}

// Ends the thread before the members it uses are destroyed; destroying a std::thread that is still
// joinable would end the program. The station is shut down by closing the window, not here.
StationWindow::~StationWindow() { StopPump(); }

void StationWindow::Present() {
  resize(sizeHint());  // also the size that leaving full screen comes back to
  if (m_options.fullscreen) {
    showFullScreen();
    // Where no window manager acts on the request (a bare X server on a line PC), take the screen.
    setGeometry(screen()->geometry());
  } else {
    show();
  }
}

void StationWindow::keyPressEvent(QKeyEvent* event) {
  // F11 goes both ways, Escape only leaves full screen; in a normal window Escape is passed on
  // like the other keys.
  if (event->key() == Qt::Key_F11 || (event->key() == Qt::Key_Escape && isFullScreen())) {
    if (isFullScreen()) {
      showNormal();
    } else {
      showFullScreen();
    }
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void StationWindow::BuildHeader(QWidget* header) {
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(28);
  // Makes one column of the header, number over caption, and stores the new labels through its
  // arguments. With a null `basis` the third line is left out.
  const auto counter = [&](QLabel*& number, const QString& caption, QLabel** basis) {
    auto* box = new QVBoxLayout;
    box->setSpacing(0);
    number = NewLabel(QStringLiteral("0"), 22, true, header);
    box->addWidget(number);
    QLabel* words = NewLabel(caption, 10, false, header);
    words->setStyleSheet(QStringLiteral("color: #546e7a;"));
    box->addWidget(words);
    if (basis != nullptr) {
      *basis = NewLabel(QString(), 9, false, header);
      (*basis)->setStyleSheet(QStringLiteral("color: #78909c;"));
      box->addWidget(*basis);
    }
    row->addLayout(box);
  };
  counter(m_okCount, QStringLiteral("updated OK"), nullptr);
  counter(m_failedCount, QStringLiteral("failed"), nullptr);
  counter(m_perHour, QStringLiteral("devices per hour"), &m_perHourBasis);
  m_okCount->setStyleSheet(QStringLiteral("color: #2e7d32;"));
  row->addStretch();

  m_autoStart = new QCheckBox(QStringLiteral("Auto-start arriving devices"), header);
  // Set before the signal is connected, so that showing the station's present setting does not
  // send it back as a change. The verify box below keeps the same order.
  m_autoStart->setChecked(m_station.AutoStart());
  connect(m_autoStart, &QCheckBox::toggled, this, [this](bool on) { m_station.SetAutoStart(on); });
  row->addWidget(m_autoStart);

  // Units that start from now on are only read and compared; each tile says so.
  m_verify = new QCheckBox(QStringLiteral("Verify only (write nothing)"), header);
  m_verify->setChecked(m_station.Verifying());
  connect(m_verify, &QCheckBox::toggled, this, [this](bool on) {
    m_station.SetVerifying(on);
    Refresh();
  });
  row->addWidget(m_verify);

  m_startAll = new QPushButton(QStringLiteral("Start all present"), header);
  QFont font = m_startAll->font();
  font.setBold(true);
  m_startAll->setFont(font);
  m_startAll->setMinimumHeight(36);
  connect(m_startAll, &QPushButton::clicked, this, [this] {
    m_station.StartAllPresent();
    Refresh();
  });
  row->addWidget(m_startAll);
}

// The body of the event thread. The stop flag is looked at only between two waits, so ending the
// thread can take as long as one Wait does. Stop requests are merely counted here, because acting
// on them means closing windows, which only the GUI thread may do.
void StationWindow::RunPump() {
  while (!m_pumpStop.load()) {
    std::vector<DeviceChange> changes;
    int stops = 0;
    m_events->Wait(kPumpWait, changes, stops);
    for (const DeviceChange& change : changes) m_station.DeviceChanged(change.arrived, change.port);
    if (stops > 0) m_stopRequests.fetch_add(stops);
  }
}

// The flag must be set before the join, or the loop would not end. A second call does nothing, so
// both ShutDownNow and the destructor can make it. It must not be called on the event thread
// itself, which cannot join itself.
void StationWindow::StopPump() {
  m_pumpStop.store(true);
  if (m_pump.joinable()) m_pump.join();
}

void StationWindow::TakeStopRequests() {
  if (m_shutDown) return;
  // Reads and clears the counter in one step: a request arriving at the same moment is either in
  // this count or left for the next refresh, neither lost nor counted twice.
  switch (m_stops.Add(m_stopRequests.exchange(0))) {
    case StopRequests::Step::kStopNow:
      // Without asking, as the command line does. A close question that is up goes away; the close
      // it belongs to then goes through.
      ShutDownNow();
      // The question's nested event loop is still running inside closeEvent. Rejecting it makes
      // exec return there, and as m_shutDown is already set, closeEvent accepts the close in spite
      // of the answer.
      if (m_question != nullptr) {
        m_question->reject();
      } else {
        close();
      }
      return;
    case StopRequests::Step::kFinishRunning:
      // The window stays open; Refresh closes it once the station is idle.
      m_station.StopNewStarts();
      return;
    case StopRequests::Step::kNone:
      return;
  }
}

void StationWindow::Refresh() {
  TakeStopRequests();
  // Asked after the stop requests, which may just have shut the station down; the tiles then
  // already show their final state.
  if (m_shutDown) return;
  Show(m_station.State());
  // The second half of a gentle stop. While the close question is up nothing is closed from here,
  // since the operator's answer decides.
  if (m_stops.Stopping() && !m_asking && m_station.Idle()) close();
}

// Rebuild comes first: it puts m_tiles in the order of the views, and the loop relies on that to
// pair them by index.
void StationWindow::Show(const StationState& state) {
  Rebuild(state.views);
  const TileSituation situation{state.autoStart, state.verifying};
  for (std::size_t i = 0; i < state.views.size() && i < m_tiles.size(); ++i) {
    m_tiles[i]->Show(state.views[i], state.nowMs, situation);
    m_tiles[i]->ActionButton()->setEnabled(state.takingUpdates);
  }
  m_okCount->setText(QString::number(state.updatesOk));
  m_failedCount->setText(QString::number(state.updatesFailed));
  m_failedCount->setStyleSheet(state.updatesFailed > 0 ? QStringLiteral("color: #c62828;") : QString());
  // Without a rate a dash stands in place of the number, so that it is not read as zero; the basis
  // below tells what there is so far.
  m_perHour->setText(state.perHour ? QString::number(*state.perHour) : QStringLiteral("\u2013"));
  m_perHourBasis->setText(Q(state.perHourBasis));
  m_startAll->setEnabled(state.takingUpdates);
  ShowRecordAlarm(state);
  ShowStatus(state);
}

// While stopping, the notice replaces the other lines. Otherwise they are added one by one, and a
// later style overrides an earlier one, so the red for unsigned packages wins over the yellow for
// records that wait.
void StationWindow::ShowStatus(const StationState& state) {
  QString text;
  QString style = QStringLiteral("color: #37474f;");
  if (m_stops.Stopping()) {
    text = QStringLiteral(
        "Stopping: no new updates; the window closes when the running ones have ended "
        "(stop again to cut them short).");
    style = QStringLiteral("color: #212121; background: #f9a825; padding: 4px; border-radius: 3px;");
  } else {
    // The home directory is shortened before the cut, so the 160 characters go to the useful part
    // of the path. Lines are passed through ShownText one at a time and joined afterwards, because
    // it would turn the line breaks between them into '?'.
    text =
        QStringLiteral("Update records: ") + Q(ShownText(AbbreviateHome(m_options.recordPath, m_home), 160));
    if (const auto& forwarding = state.forwarding) {
      // The database's side: how many wait and why, and when the last one arrived.
      text += QStringLiteral("\n") + Q(ShownText(ForwardingText(*forwarding), 200));
      if (forwarding->lastDelivery) {
        text +=
            QStringLiteral(" (last arrived ") + Q(FormatUtc(*forwarding->lastDelivery)) + QStringLiteral(")");
      }
      // Yellow needs both: lines that wait without an error may simply be on their way, and an
      // error with nothing waiting holds nothing back.
      if (forwarding->linesWaiting > 0 && !forwarding->lastError.empty()) {
        style = QStringLiteral("color: #212121; background: #f9a825; padding: 4px; border-radius: 3px;");
      }
    }
    // The packages: which are in use, what was refused, and above all whether unsigned ones are trusted.
    if (const std::string packages = PackagesText(state); !packages.empty()) {
      text += QStringLiteral("\n") + Q(ShownText(packages, 400));
      if (state.trustUnsigned)
        style = QStringLiteral("color: #ffffff; background: #c62828; padding: 4px; border-radius: 3px;");
    }
    // The result hooks and the webhook: what waits for them, the last failure, the last delivery.
    if (state.outputs.hooks)
      text += QStringLiteral("\n") + Q(ShownText(HooksText(*state.outputs.hooks), 200));
    if (const auto& webhook = state.outputs.webhook) {
      text += QStringLiteral("\n") + Q(ShownText(WebhookText(*webhook), 200));
      if (webhook->lastDelivery) {
        text +=
            QStringLiteral(" (last delivered ") + Q(FormatUtc(*webhook->lastDelivery)) + QStringLiteral(")");
      }
    }
  }
  if (m_status->text() != text) {
    m_status->setText(text);
    m_status->setStyleSheet(style);
  }
}

void StationWindow::ShowRecordAlarm(const StationState& state) {
  // An empty error means the records can be written; the text then stays empty too, and that hides
  // the alarm below.
  const std::string& error = state.recordError;
  QString text;
  if (!error.empty()) {
    // The station takes no update once a record is lost, and does not take them up again by itself.
    text = QStringLiteral(
               "UPDATE RECORDS CANNOT BE WRITTEN: no new update will start.\n"
               "%1\n"
               "Updates already running go on to their end; a tile whose record is missing says NOT "
               "RECORDED. Fix the cause, then close this window and start the station again.")
               .arg(Q(ShownText(AbbreviateHome(error, m_home), 300)));
  }
  if (m_recordAlarm->text() != text) m_recordAlarm->setText(text);
  if (m_recordAlarm->isVisibleTo(this) != !text.isEmpty()) m_recordAlarm->setVisible(!text.isEmpty());
}

void StationWindow::Rebuild(const std::vector<SlotView>& views) {
  std::vector<std::pair<std::string, std::string>> order;
  order.reserve(views.size());
  // Label and port together identify a tile. As long as the list is the same, in the same order,
  // the grid is left alone, and that is the usual case at a refresh.
  for (const SlotView& view : views) order.emplace_back(view.label, view.port);
  if (order == m_order) return;

  // Slots are only ever added: keep the tiles there are and place them all anew, in order.
  std::vector<StationTile*> tiles;
  for (const SlotView& view : views) {
    auto found = std::find_if(m_tiles.begin(), m_tiles.end(), [&](StationTile* tile) {
      return tile->Label() == view.label && tile->Port() == view.port;
    });
    if (found != m_tiles.end()) {
      // A tile that is found moves to the new list and leaves the old one, so it cannot be taken
      // twice; what remains in m_tiles at the end has no slot any more.
      tiles.push_back(*found);
      m_tiles.erase(found);
    } else {
      auto* tile = new StationTile(view, m_gridHost);
      connect(tile, &StationTile::ActionRequested, this, [this](const QString& label) {
        // The one button: Start or Retry, or Write anyway on a unit found current.
        if (!m_station.StartSlot(label.toStdString())) m_station.WriteAnyway(label.toStdString());
        Refresh();
      });
      tiles.push_back(tile);
    }
  }
  // Not deleted at once: a click on a tile's button leads through Refresh to this method, and the
  // tile that sent the signal must outlive it.
  for (StationTile* gone : m_tiles) gone->deleteLater();
  for (StationTile* tile : tiles) m_grid->removeWidget(tile);
  const int columns = std::max(1, ColumnsFor(tiles.size()));
  // Fills row by row. One more slot can move many tiles: with 16 there are four columns and index
  // 4 starts the second row; with 17 there are five, and it ends the first.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    m_grid->addWidget(tiles[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
  for (int column = 0; column < columns; ++column) m_grid->setColumnStretch(column, 1);
  // Rounded up, so that a partly filled last row counts: 17 tiles in 5 columns give 21 / 5 = 4
  // rows.
  const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  for (int row = 0; row < rows; ++row) m_grid->setRowStretch(row, 1);
  m_tiles = std::move(tiles);
  m_order = std::move(order);
  m_noSlots->setVisible(m_tiles.empty());
}

// Can be reached from a stop request and from closeEvent, also one after the other; the second
// call returns at once.
void StationWindow::ShutDownNow() {
  if (m_shutDown) return;
  m_status->setText(QStringLiteral("Stopping the running updates now..."));
  // Painted immediately, because the calls below keep the event loop from running and the message
  // would otherwise appear too late.
  m_status->repaint();
  m_timer.stop();
  StopPump();  // no device change reaches the station once it is down
  m_station.ShutdownNow();
  m_shutDown = true;
  // With the timer stopped no refresh follows, so the tiles are given their final state here.
  const std::vector<SlotView> views = m_station.Views();
  for (std::size_t i = 0; i < views.size() && i < m_tiles.size(); ++i)
    m_tiles[i]->Show(views[i], m_clock.NowMs(), TileSituation{m_station.AutoStart(), m_station.Verifying()});
}

// Closes at once when the station is already down or no update is running, otherwise only after a
// question. A close that comes in while the question is up is ignored, so there is one question at
// a time.
void StationWindow::closeEvent(QCloseEvent* event) {
  if (m_shutDown) {
    event->accept();
    return;
  }
  if (m_asking) {
    event->ignore();
    return;
  }
  const std::vector<SlotView> views = m_station.Views();
  const auto updating = std::count_if(
      views.begin(), views.end(), [](const SlotView& view) { return view.state == SlotState::kUpdating; });
  if (updating > 0) {
    QMessageBox question(QMessageBox::Question, windowTitle(),
                         updating == 1
                             ? QStringLiteral("1 device is being updated. Stop now?")
                             : QStringLiteral("%1 devices are being updated. Stop now?").arg(updating),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setInformativeText(
        QStringLiteral("Running updates are cut short and recorded as interrupted; those devices must be "
                       "updated again."));
    question.button(QMessageBox::Yes)->setText(QStringLiteral("Stop and close"));
    question.button(QMessageBox::No)->setText(QStringLiteral("Keep updating"));
    question.setDefaultButton(QMessageBox::No);
    // exec runs an event loop of its own, in which the timer goes on: tiles keep moving and stop
    // requests are still taken. m_asking and m_question tell those calls about the question. The
    // box lives on this stack, so the pointer must be cleared as soon as exec returns.
    m_asking = true;
    m_question = &question;
    const int answer = question.exec();
    m_question = nullptr;
    m_asking = false;
    // "Keep updating", or dismissing the question, keeps the window open, unless a stop request
    // has shut the station down meanwhile; then there is nothing left to keep running.
    if (answer != QMessageBox::Yes && !m_shutDown) {
      event->ignore();
      return;
    }
  }
  ShutDownNow();
  event->accept();
}

QSize StationWindow::sizeHint() const {
  // Room for every tile without scrolling, up to 4 x 4 of them; the scroll area takes the rest.
  const std::size_t tiles = std::max<std::size_t>(m_tiles.size(), 4);
  // Fewer than four tiles are counted as four, so a new window is one row of four columns. With 30
  // tiles there are 6 columns and 5 rows, of which 4 count.
  const int columns = ColumnsFor(tiles);
  const int rows = std::min(
      static_cast<int>((tiles + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns)),
      4);
  const QSize header = QWidget::sizeHint();
  // The 10 is the grid's spacing and the 24 the window's left and right margins of 12; a header
  // that needs more width wins.
  return {std::max(header.width(), columns * (kTileWidth + 10) + 24), 190 + rows * (kTileHeight + 10)};
}

std::vector<StationTile*> StationWindow::Tiles() const { return m_tiles; }

// Returns the first tile in grid order with this label, and null when there is none, so callers
// must check.
StationTile* StationWindow::Tile(const std::string& label) const {
  for (StationTile* tile : m_tiles) {
    if (tile->Label() == label) return tile;
  }
  return nullptr;
}

QString StationWindow::OkCountText() const { return m_okCount->text(); }
QString StationWindow::FailedCountText() const { return m_failedCount->text(); }
QString StationWindow::PerHourText() const {
  return m_perHour->text() + QLatin1Char(' ') + m_perHourBasis->text();
}
QString StationWindow::StatusText() const { return m_status->text(); }
QString StationWindow::RecordAlarmText() const { return m_recordAlarm->text(); }

}  // namespace torv
