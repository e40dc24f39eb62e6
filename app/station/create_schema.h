// torv-station --create-schema: the database owner's step of the insert-only setup. It makes the
// record tables the stations write to, upgrades them to this program's schema, or makes again what
// went missing, and exits; the stations themselves need only INSERT and a little SELECT.
#pragma once
#include <chrono>
#include <cstdio>

#include "app/station/station_cli.h"

namespace torv {

// How long --create-schema waits for the server, per connection attempt and per statement (an
// upgrade adds a column and indexes to a table that may be large).
inline constexpr std::chrono::seconds CREATE_SCHEMA_STATEMENT_TIMEOUT{600};

// Runs the step on the database of --records-db (or records-db= in station.conf): one line on `out`
// and STATION_EXIT_OK when done, the reason on `err` and STATION_EXIT_FAILED when not,
// STATION_EXIT_USAGE without a database to name.
int RunCreateSchema(const StationCommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace torv
