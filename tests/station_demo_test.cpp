// torv-station-demo without a window, as CI runs it: eight emulated devices on the fast clock, six
// "Update OK!", the two faulty ones failed with the very texts the tool shows for their faults,
// eight records, and the records printed at the end.
#include "app/demo/station_demo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <map>

#include "support/engine_bench.h"
#include "support/station_rig.h"
#include "update/messages.h"

#include "support/no_fork.h"

namespace torv::test {
namespace {

// What the tool shows for a device with the demo's fault `fault`.
std::vector<std::string> ToolTexts(DemoFault fault) {
  EngineBench bench;
  bench.Start();
  ArrangeDemoFault(bench.device, fault);
  EXPECT_TRUE(bench.Update());
  return bench.dialog.MessageTexts();
}

TEST(StationDemo, HeadlessOnTheFastClockEndsWithSixOkTwoFailedAndEightRecords) {
  SKIP_WITHOUT_FORK();
  std::map<DemoFault, std::vector<std::string>> expected;
  for (const DemoFault fault : {DemoFault::kNone, DemoFault::kStopsAnswering, DemoFault::kUnplugged}) {
    expected[fault] = ToolTexts(fault);
  }
  ASSERT_EQ(expected[DemoFault::kNone], std::vector<std::string>{std::string(msg::UPDATE_OK)});
  ASSERT_NE(expected[DemoFault::kStopsAnswering], expected[DemoFault::kNone]);
  ASSERT_NE(expected[DemoFault::kUnplugged], expected[DemoFault::kNone]);

  TempDir dir;
  const std::string log = dir.Path() + "/updates.jsonl";
  const std::string command =
      std::string("'") + TORV_STATION_DEMO_PATH + "' --headless --fast --log '" + log + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  EXPECT_NE(out.find("summary: 6 updated OK, 2 failed, 8 slots"), std::string::npos) << out;
  const std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), DEMO_DEVICES) << out;
  const std::size_t printed = out.find("demo: 8 records written to " + log + ":\n");
  ASSERT_NE(printed, std::string::npos) << out;
  std::string tail;
  for (const std::string& line : lines) tail += line + "\n";
  EXPECT_EQ(out.substr(printed + out.substr(printed).find('\n') + 1), tail)
      << "the output ends with the records";

  const std::vector<SlotConfig> demoSlots = DemoSlots();
  std::map<std::string, DemoFault> faultOf;
  for (std::size_t i = 0; i < demoSlots.size(); ++i) faultOf[demoSlots[i].label] = DemoFaultOf(i);
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string slot = record["slot"].toString().toStdString();
    SCOPED_TRACE(slot);
    ASSERT_EQ(faultOf.count(slot), 1U);
    seen.insert(slot);
    std::vector<std::string> texts;
    for (const auto& text : record["texts"].toArray()) texts.push_back(text.toString().toStdString());
    EXPECT_EQ(texts, expected[faultOf[slot]]);
    EXPECT_EQ(record["ok"].toBool(), faultOf[slot] == DemoFault::kNone);
    EXPECT_FALSE(record["interrupted"].toBool());
    // Each slot's result line, as the operator's log shows it.
    EXPECT_NE(out.find("slot " + slot + " ["), std::string::npos);
  }
  EXPECT_EQ(seen.size(), DEMO_DEVICES);
}

}  // namespace
}  // namespace torv::test
