// Direct access to a data directory's database, past the record manager:
// its path, SQL run on it, triggers that make the database refuse the writes
// of one record file, the removal of a record file, and a dump of everything
// it holds to compare before and after a call.
#ifndef PELMARIN_TESTS_COMMON_DATASET_FAULTS_H_
#define PELMARIN_TESTS_COMMON_DATASET_FAULTS_H_

#include <cstdint>
#include <string>

#include "pelmarin_recordmgr.h"

namespace pelmarin_test {

// The database file of the data set in dir.
std::string DataSetDatabase(const std::string& dir);

// Runs sql on the database file at path through a connection of its own
// (waiting for another writer up to a few seconds). Returns "" when it ran,
// else SQLite's message.
std::string RunSql(const std::string& database, const std::string& sql);

// The number of the record file name in the data set of dir (the r<N> table
// holding its records), or -1 when there is none.
int RecordFileNumber(const std::string& dir, const std::string& name);

// The writes on one record file that RefuseWrites makes the database refuse.
enum RefusedWrites : unsigned {
  kRefuseInserts = 1,
  kRefuseUpdates = 2,
  kRefuseDeletes = 4,
  kRefuseAllWrites = 7,
};

// What the record manager answers for a write that such a trigger refused: a
// constraint failure that is neither a duplicate key nor the file's state.
constexpr int32_t kRefusedWriteStatus = PELMARIN_STATUS_IO_ERROR;

// Plants triggers in the data set of dir that abort every insert, update or
// delete (as `which` says) on the record file name, and no other file's.
// Returns "" when planted, else why not.
std::string RefuseWrites(const std::string& dir, const std::string& name, unsigned which);

// Removes the record file name from the data set of dir, with its records
// and definition, as if it had never been created. Returns "" or why not.
std::string RemoveRecordFile(const std::string& dir, const std::string& name);

// Writes a record file of the older format at path: a SQLite file of its
// own, with that format's application id. Returns "" or why not.
std::string PlantOlderFormatFile(const std::string& path);

// Every schema entry and every row of every table of the data set of dir,
// as text in a fixed order: equal before and after a call when the call
// changed nothing. Empty when the database cannot be read.
std::string DataSetContents(const std::string& dir);

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_DATASET_FAULTS_H_
