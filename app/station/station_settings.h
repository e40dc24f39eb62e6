// The station's settings file, station.conf, beside the ports file: the long options without their
// dashes, one per line ("log=/var/lib/x/updates.jsonl", "no-auto-start"), so that a service needs no
// long command line. The command line wins: its options come after the file's, so a value given on
// both is the command line's, and a flag set in either is set.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/station/station_cli.h"

namespace torv {

// station.conf in the directory of the ports file (the named one, else the default place).
std::string StationSettingsPathFor(const StationCommandLine& line);

// The settings as options ("--log=..."), checked one by one: a key that is not a settings option
// or a value the option refuses is an error naming `name` and the line. Blank lines and lines
// starting with # are skipped.
bool ParseStationSettingsText(std::string_view text, const std::string& name,
                              std::vector<std::string>& options, std::string& error);

// The command line with the settings file's options ahead of its own, parsed. A settings file that
// is not there is no error. False with a one-line reason.
bool ParseStationCommandLineWithSettings(int argc, char** argv, StationCommandLine& line, std::string& error);

}  // namespace torv
