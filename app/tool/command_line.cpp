/*
 * Turns a window program's argument list into plain data before any application object exists.
 * ParseProgramOptions registers our options and Qt's in one QCommandLineParser and fills a
 * ProgramOptions; when that parser refuses, FirstMistake walks the arguments again to word the
 * reason. SplitQtOptions is the second way in: it walks argv by hand, takes out Qt's options and
 * leaves the rest for another parser. Both ways use the same two tables of Qt names and write what
 * they find as one dash and a name, with any value as a separate argument.
 */
#include "app/tool/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>
#include <optional>

#include "app/common/option_errors.h"
#include "text/outside_text.h"
#include "torv/version.h"

namespace torv {

namespace {

// Qt's own options that QApplication reads from the command line, with and without a value.
constexpr const char* kQtValueOptions[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
// A name has to stand in the right table of the two: a value option listed here would leave its
// value behind as a positional argument, which ParseProgramOptions refuses.
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The parser finds options by these names, so registering and querying share one constant;
// TakesValue spells them out again and has to be kept in step.
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");
const QString kPrintIdentity = QStringLiteral("print-identity");
const QString kAuto = QStringLiteral("auto");
const QString kScreenshot = QStringLiteral("screenshot");
const QString kTrace = QStringLiteral("trace");
const QString kListDevices = QStringLiteral("list-devices");

// An option added here needs its line in TakesValue too, otherwise FirstMistake reports it as
// unknown whenever it comes before the real mistake.
void AddOptions(QCommandLineParser& parser, Program program) {
  parser.addOption({{QStringLiteral("h"), kHelp}, QStringLiteral("Show this help and exit.")});
  parser.addOption({kVersion, QStringLiteral("Show the program's name and version and exit.")});
  parser.addOption({kPrintIdentity, QStringLiteral("Print the window title and the customer identifier this "
                                                   "program file carries, then exit. Needs no display.")});
  switch (program) {
    case Program::kTool:
      parser.addOption({kListDevices, QStringLiteral("List every HID interface with its node, USB IDs and port, whether "
                                                     "it is one of ours and whether it can be opened; exit 0 when one "
                                                     "of ours can be opened, 1 otherwise. Needs no display.")});
      break;
    case Program::kStation:
    case Program::kStationDemo:
      break;  // their own parser reads their options
    case Program::kDemo:
      parser.addOption({kAuto, QStringLiteral("Press Update and answer every message box without an operator "
                                              "(always so without a display).")});
      // The last argument names the value in the help text and also makes the option require one.
      parser.addOption({kScreenshot, QStringLiteral("Save a picture of the window to FILE.png at the end."),
                        QStringLiteral("FILE.png")});
      parser.addOption({kTrace, QStringLiteral("Print every report between the window and the emulated "
                                               "device at the end.")});
      break;
  }
  // Registered so that parse() accepts them, but hidden, because the help text mentions Qt's
  // options in a single line of its own. The non-empty value name is what makes these take a
  // value; the loop below omits it for flags.
  for (const char* name : kQtValueOptions) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : kQtFlagOptions) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

// Whether `name` (without dashes) is an option of `program` that takes a value; nothing when it is
// none of its options. Mirrors AddOptions.
std::optional<bool> TakesValue(const std::string& name, Program program) {
  // The dashes are already gone here, so -help and --help give the same answer.
  if (name == "h" || name == "help" || name == "version" || name == "print-identity") return false;
  if (program == Program::kTool && name == "list-devices") return false;
  if (program == Program::kDemo && (name == "auto" || name == "trace")) return false;
  if (program == Program::kDemo && name == "screenshot") return true;
  for (const char* qtName : kQtValueOptions) {
    if (name == qtName) return true;
  }
  for (const char* qtName : kQtFlagOptions) {
    if (name == qtName) return false;
  }
  return std::nullopt;
}

// The first argument the parser could not take, said as every program of ours says it; empty when
// none is found (the parser's own text stands then).
std::string FirstMistake(const QStringList& arguments, Program program) {
  // Entry 0 is the program name. The index also moves inside the loop, when an option's value is
  // the next argument.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const std::string argument = arguments[i].toStdString();
    if (argument == "--") break;
    // A lone "-" and words without a dash are positional to the parser, so they are no option
    // mistake; ParseProgramOptions refuses positionals itself.
    if (argument.size() < 2 || argument[0] != '-') continue;
    const std::size_t dashes = argument[1] == '-' ? 2 : 1;
    const std::size_t equals = argument.find('=');
    // For "--style=fusion" the equals sign is at 7, so spelled is "--style" and the name looked up
    // is "style". Without an equals sign the position is npos and substr keeps the whole argument.
    const std::string spelled = argument.substr(0, equals);
    const std::optional<bool> takesValue = TakesValue(spelled.substr(dashes), program);
    const std::string quoted = "'" + EchoText(spelled) + "'";
    if (!takesValue) return "unknown option " + quoted;
    // The increment runs only for a value option without "=". It steps over the value, so a value
    // starting with a dash is not checked as an option, and it finds the end of the list when the
    // value is absent.
    if (*takesValue && equals == std::string::npos && ++i >= arguments.size()) {
      return "option " + quoted + " needs a value";
    }
    if (!*takesValue && equals != std::string::npos) return "option " + quoted + " takes no value";
  }
  return {};
}

// Text for --help between the usage line and the note on Qt's options; it must end in a newline,
// as the caller appends directly to it.
const char* DescriptionOf(Program program) {
  switch (program) {
    case Program::kTool:
    case Program::kStation:
    case Program::kStationDemo:
      break;
    case Program::kDemo:
      return "The updater window on a built-in emulated device: no real device is touched. Without a\n"
             "display it runs on Qt's offscreen platform, presses Update by itself and prints what the\n"
             "operator would see.\n";
  }
  return "The firmware updater window for the devices attached to this machine.\n";
}

}  // namespace

// The return after the switch serves kTool and also gives a result for a value outside the
// enumerators.
const char* ProgramName(Program program) {
  switch (program) {
    case Program::kTool:
      break;
    case Program::kDemo:
      return "torv-updater-demo";
    case Program::kStation:
      return "torv-station";
    case Program::kStationDemo:
      return "torv-station-demo";
  }
  return "torv-updater";
}

// The order of the checks decides which answer wins: a command line with a mistake is refused even
// if it also has --help, and --help wins over --version. It uses parse(), not process(), because
// process() would print and exit by itself.
ProgramOptions ParseProgramOptions(int argc, const char* const* argv, Program program) {
  const std::string name = ProgramName(program);
  QCommandLineParser parser;
  // "-platform" is Qt's spelling; one dash and two mean the same here, as they do to Qt.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  AddOptions(parser, program);

  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // The parser takes the first entry as the program name and skips it, so an empty list gets one.
  if (arguments.isEmpty()) arguments << QString::fromStdString(name);

  ProgramOptions options;
  // Fills the shared result and returns a copy of it, so each refusal can end the function in one
  // statement.
  const auto refuse = [&](const std::string& why) {
    options.endNow = true;
    options.exitCode = COMMAND_LINE_EXIT;
    options.error = CommandLineErrorText(name, why);
    return options;
  };
  if (!parser.parse(arguments)) {
    const std::string mistake = FirstMistake(arguments, program);
    return refuse(mistake.empty() ? parser.errorText().toStdString() : mistake);
  }
  if (!parser.positionalArguments().isEmpty()) {
    return refuse(UnexpectedArgumentReason(parser.positionalArguments().constFirst().toStdString()));
  }

  if (parser.isSet(kHelp)) {
    // Qt's usage line names no program without an application object: write our own.
    const QString optionsText = parser.helpText().section(QLatin1Char('\n'), 2);
    // The cut at the second newline dropped Qt's usage line and the blank line after it. This
    // relies on the parser having no description set, since Qt would print one in between.
    options.endNow = true;
    options.output = "Usage: " + name + " [options]\n" + DescriptionOf(program) +
                     "Qt's own options (-platform NAME, -style NAME, ...) are passed to Qt.\n\n" +
                     optionsText.toStdString();
    return options;
  }
  if (parser.isSet(kVersion)) {
    options.endNow = true;
    options.output = name + " " + PROGRAM_VERSION + "\n";
    return options;
  }

  options.printIdentity = parser.isSet(kPrintIdentity);
  // The program is tested first because AddOptions registers this option for the tool alone, and
  // Qt logs a warning when asked about an option it does not know. The demo's options below are
  // guarded for the same reason.
  options.listDevices = program == Program::kTool && parser.isSet(kListDevices);
  if (program == Program::kDemo) {
    options.autoRun = parser.isSet(kAuto);
    options.trace = parser.isSet(kTrace);
    options.screenshot = parser.value(kScreenshot).toStdString();
  }
  // The arguments come out in table order, not in the order typed, and an option given twice
  // passes on its last value. "--style=fusion" becomes "-style" and "fusion". toLocal8Bit reverses
  // the fromLocal8Bit conversion made on the way in.
  for (const char* qtOption : kQtValueOptions) {
    const QString option = QString::fromLatin1(qtOption);
    if (!parser.isSet(option)) continue;
    options.qtArguments.push_back(std::string("-") + qtOption);
    options.qtArguments.push_back(parser.value(option).toLocal8Bit().toStdString());
  }
  for (const char* qtOption : kQtFlagOptions) {
    if (parser.isSet(QString::fromLatin1(qtOption)))
      options.qtArguments.push_back(std::string("-") + qtOption);
  }
  options.platform = parser.value(QStringLiteral("platform")).toStdString();
  return options;
}

// Does not judge arguments it does not recognise: they go to rest unchanged. A caller has to look
// at error first, because the lists are incomplete when it is set.
QtOptionSplit SplitQtOptions(int argc, const char* const* argv) {
  QtOptionSplit split;
  // rest gets an entry for argv[0] even when argc is 0 or the pointer is null, so the next parser
  // can skip it as usual.
  split.rest.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  // Generic over names because the two tables are arrays of different lengths; passed by
  // reference, they keep their size for the range loop.
  const auto isOneOf = [](const std::string& name, const auto& names) {
    for (const char* known : names) {
      if (name == known) return true;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      // The "--" itself is passed on too, so the next parser also stops reading options there.
      for (; i < argc; ++i) split.rest.emplace_back(argv[i]);
      break;
    }
    // rfind with position 0 tests only the start of the text. "--style=fusion" gives 2 dashes,
    // then name "style" and value "fusion"; "fusion" alone gives 0 and can never match a Qt
    // option.
    const std::size_t dashes = argument.rfind("--", 0) == 0 ? 2 : (argument.rfind('-', 0) == 0 ? 1 : 0);
    std::string name = argument.substr(dashes);
    std::string value;
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string::npos;
    if (hasValue) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (dashes > 0 && isOneOf(name, kQtValueOptions)) {
      // "-style=" counts as having a value, an empty one, so it does not swallow the next
      // argument.
      if (!hasValue) {
        if (i + 1 >= argc) {
          split.error = "Missing value after '" + argument + "'.";
          return split;
        }
        // The next argument is taken whatever it looks like, even "--" or another option.
        value = argv[++i];
      }
      split.qtArguments.push_back("-" + name);
      split.qtArguments.push_back(value);
      if (name == "platform") split.platform = value;
    } else if (dashes > 0 && !hasValue && isOneOf(name, kQtFlagOptions)) {
      split.qtArguments.push_back("-" + name);
    } else {
      // Also reached by a Qt flag written with a value, such as "-sync=1", which is left for the
      // next parser to judge.
      split.rest.push_back(argument);
    }
  }
  return split;
}

// At most one of the two texts is filled by ParseProgramOptions: output for help and version,
// error for a refusal.
int AnswerCommandLine(const ProgramOptions& options) {
  std::fputs(options.output.c_str(), stdout);
  std::fputs(options.error.c_str(), stderr);
  std::fflush(stdout);
  return options.exitCode;
}

}  // namespace torv
