/*
 * Runs the schema step as one blocking call on the database named in the command line, and turns
 * its result into a single message and an exit status.
 */
#include "app/station/create_schema.h"

#include "station/records/record_database.h"

namespace torv {

int RunCreateSchema(const StationCommandLine& line, std::FILE* out, std::FILE* err) {
  if (!line.recordsDb) {
    std::fprintf(err,
                 "torv-station: --create-schema needs the database: --records-db CONNINFO, or records-db= in "
                 "station.conf\n");
    return STATION_EXIT_USAGE;
  }
  DatabaseTimeouts timeouts;
  // Only the statement limit is set here; the other timeouts keep their defaults.
  timeouts.statement = CREATE_SCHEMA_STATEMENT_TIMEOUT;
  RecordDatabase database(*line.recordsDb, timeouts);
  std::string done;
  std::string error;
  if (database.CreateSchema(-1, done, error) != DatabaseResult::kOk) {
    // Connection text can carry a password, so both messages print its masked form.
    std::fprintf(err, "torv-station: the update record schema of %s was not made: %s\n",
                 MaskedConninfo(*line.recordsDb).c_str(), error.c_str());
    return STATION_EXIT_FAILED;
  }
  std::fprintf(out, "torv-station: %s (%s)\n", done.c_str(), MaskedConninfo(*line.recordsDb).c_str());
  return STATION_EXIT_OK;
}

}  // namespace torv
