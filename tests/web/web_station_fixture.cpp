// A station on emulated devices with its web server on loopback, driven line by line from
// standard input, for the browser tests (tests/web/station_page.test.mjs).
//
//   web_station_fixture [--devices N] [--fail INDEX] [--scale FACTOR] [--port PORT]
//                       [--address ADDR] [--records-db CONNINFO]
//
// Devices 0..N-1 (serials BENCH-1001...) sit on ports 1-1..1-N, slots A1..AN, plugged in at the start (ready, not started).
// Device INDEX (none by default) stops answering half-way through its write, as a device on a line
// does. With --records-db the records go to that database as a station's do. Prints
// "listening PORT" once serving, then "ok" after each command:
//   start        every slot with a device updates it
//   unplug I     device I leaves its port
//   plug I       device I comes back
//   quit         (or end of input) stops the station and the server
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/demo/station_demo.h"
#include "app/station/web/station_web_server.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/scaled_clock.h"
#include "station/station.h"
#include "tests/support/station_rig.h"

namespace {

struct FixtureOptions {
  std::size_t devices = 4;
  std::size_t failing = 99;  // none
  std::uint32_t scale = 1;
  std::uint16_t port = 0;  // 0: any free one
  std::string address;     // empty: 127.0.0.1
  std::optional<std::string> recordsDb;
};

bool ParseOptions(int argc, char** argv, FixtureOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--address") {
      options.address = argv[i + 1];
      continue;
    }
    if (name == "--records-db") {
      options.recordsDb = argv[i + 1];
      continue;
    }
    const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--devices" && value >= 1 && value <= 16) {
      options.devices = value;
    } else if (name == "--fail") {
      options.failing = value;
    } else if (name == "--port" && value <= 65535) {
      options.port = static_cast<std::uint16_t>(value);
    } else if (name == "--scale" && value >= 1 && value <= 100) {
      options.scale = static_cast<std::uint32_t>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  FixtureOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--devices N] [--fail INDEX] [--scale FACTOR] [--port PORT] [--address ADDR]"
                 " [--records-db CONNINFO]\n",
                 argv[0]);
    return 2;
  }
  torv::test::TempDir dir;
  torv::sim::ScaledClock clock(options.scale);
  std::vector<std::unique_ptr<torv::sim::EmulatedDevice>> devices;
  torv::sim::EmulatedHidPlatform platform(clock);
  std::vector<torv::sim::EmulatedHidPlatform::SlotId> ids;
  torv::StationOptions stationOptions;
  for (std::size_t i = 0; i < options.devices; ++i) {
    devices.push_back(std::make_unique<torv::sim::EmulatedDevice>());
    devices.back()->GetTranscript().SetEnabled(false);
    if (i == options.failing) torv::ArrangeDemoFault(*devices.back(), torv::DemoFault::kStopsAnswering);
    ids.push_back(platform.AttachDevice(*devices.back(), true));
    platform.SetSerial(ids.back(), "BENCH-" + std::to_string(1001 + i));
    stationOptions.configured.push_back({"A" + std::to_string(i + 1), "1-" + std::to_string(i + 1)});
  }
  platform.StartEventThread();
  stationOptions.recordPath = dir.Path() + "/updates.jsonl";
  stationOptions.customerIdText = "00";
  stationOptions.host = "bench";
  stationOptions.version = "test";
  stationOptions.recordsDb = options.recordsDb;
  torv::StationWiring wiring;
  wiring.platform = &platform;
  wiring.clock = &clock;
  auto station = std::make_unique<torv::Station>(stationOptions, wiring);
  platform.SetHotplugCallback([&station](bool arrived, const std::string& port) {
    if (station) station->DeviceChanged(arrived, port);
  });
  std::string error;
  if (!station->Start(error)) {
    std::fprintf(stderr, "station: %s\n", error.c_str());
    return 1;
  }
  torv::WebSource source = torv::WebSourceFor(*station, clock, "bench-station");
  source.notice = "Emulated devices: a test bench, not a production line.";
  source.recordPath = stationOptions.recordPath;
  auto server = std::make_unique<torv::StationWebServer>(options.address, options.port, std::move(source));
  if (!server->Start(error)) {
    std::fprintf(stderr, "web: %s\n", error.c_str());
    return 1;
  }
  std::cout << "listening " << server->Port() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    std::size_t index = 0;
    words >> command >> index;
    if (command == "quit") break;
    if (command == "start") {
      station->StartAllPresent();
    } else if ((command == "unplug" || command == "plug") && index < ids.size()) {
      if (command == "plug") {
        platform.Plug(ids[index]);
      } else {
        platform.Unplug(ids[index]);
      }
    } else {
      std::cout << "unknown command: " << line << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  server->Stop();
  platform.SetHotplugCallback(nullptr);
  station.reset();
  platform.StopEventThread();
  return 0;
}
