#include "app/common/qt_messages.h"

#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace torv {

namespace {

struct Held {
  QtMsgType type;
  std::string category;
  std::string text;
};

struct FilterState {
  std::mutex mutex;
  std::string program;
  QtMessageHandler previous = nullptr;
  bool holding = false;
  std::vector<Held> held;
};

FilterState& State() {
  static FilterState state;
  return state;
}

void Forward(QtMessageHandler previous, QtMsgType type, const QMessageLogContext& context,
             const QString& text) {
  if (previous != nullptr) {
    previous(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
}

// The platform plugin's own words say why (e.g. "could not connect to display :77"); Qt's fatal
// text after them only says that no plugin could be started.
std::string CauseOf(const std::vector<Held>& held, const QString& fatal) {
  for (const Held& message : held) {
    if (message.category.rfind("qt.qpa", 0) == 0) return message.text;
  }
  return fatal.section(QLatin1Char('\n'), 0, 0).toStdString();
}

void Filter(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  FilterState& state = State();
  if (type != QtFatalMsg && IsQtNoise(text.toStdString())) return;
  std::unique_lock lock(state.mutex);
  if (state.holding) {
    if (type == QtFatalMsg) {
      std::fprintf(stderr, "%s: cannot open a window: %s\n", state.program.c_str(),
                   CauseOf(state.held, text).c_str());
      std::fflush(stdout);
      _exit(1);  // no abort(), so no core dump
    }
    state.held.push_back({type, context.category != nullptr ? context.category : "", text.toStdString()});
    return;
  }
  const QtMessageHandler previous = state.previous;
  lock.unlock();
  Forward(previous, type, context, text);
}

}  // namespace

bool IsQtNoise(const std::string& message) {
  const std::string_view text = message;
  // The second: a window operation the platform cannot do (the offscreen one: size hints, raise)
  // and so leaves undone, which is all a window nobody sees needs.
  return text.rfind("QStandardPaths: XDG_RUNTIME_DIR not set", 0) == 0 ||
         text.rfind("This plugin does not support ", 0) == 0;
}

void InstallQtMessageFilter(std::string program) {
  FilterState& state = State();
  std::lock_guard lock(state.mutex);
  state.program = std::move(program);
  const QtMessageHandler previous = qInstallMessageHandler(Filter);
  if (previous != Filter) state.previous = previous;
}

QtStartMessages::QtStartMessages() {
  FilterState& state = State();
  std::lock_guard lock(state.mutex);
  state.holding = true;
}

QtStartMessages::~QtStartMessages() {
  FilterState& state = State();
  std::vector<Held> held;
  QtMessageHandler previous = nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.holding = false;
    held.swap(state.held);
    previous = state.previous;
  }
  for (const Held& message : held) {
    const QMessageLogContext context(nullptr, 0, nullptr,
                                     message.category.empty() ? nullptr : message.category.c_str());
    Forward(previous, message.type, context, QString::fromStdString(message.text));
  }
}

}  // namespace torv
