// The damage checks of pelmarin check: what the record manager cannot be
// trusted to notice, read from the data set's database as it is stored,
// without changing it. Each record file's definition against the standard
// one, each record's length against the definition, each stored key column
// against the key value computed from the record (with the support library's
// key encoding), values of a unique key that two records hold, the indexes
// of each key, the counters that number records and autoincrement keys
// against the numbers in use, a database of zero length, of the wrong kind
// or cut short, and SQLite's own integrity check of the database.
#ifndef PELMARIN_TOOLS_CLI_DAMAGE_H_
#define PELMARIN_TOOLS_CLI_DAMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelmarin_recordmgr.h"

namespace pelmarin_cli {

// One kind of damage of one record file: of its records ("3 records of the
// wrong length (68 bytes expected), at positions 2, 5, 9") or of the file
// itself ("a damaged definition: key 1 has no segments").
struct Damage {
  // For scripts: "database", "definition", "record_length", "key_column",
  // "duplicate_key", "index", "counter", "text" or "unreadable".
  std::string kind;
  bool of_records = false;
  std::string what;                // "of the wrong length", "a damaged definition"
  std::size_t count = 0;           // how many records
  std::vector<int64_t> positions;  // the first few records' positions
  std::string detail;              // "68 bytes expected"
};

// The damage in words, as above.
std::string DamageText(const Damage& d);

struct RecordFileDamage {
  std::string name;
  int64_t records = -1;  // stored records; -1 when they could not be read
  bool missing = false;
  int64_t file_no = 0;                 // its table is r<file_no>
  std::vector<std::string> integrity;  // findings of PRAGMA integrity_check about its table
  std::vector<Damage> damage;
};

struct DataSetDamage {
  // What makes the whole database unreadable (zero length, not a database,
  // not a Pelmarin data set, an unknown format version); empty when it can
  // be read.
  std::string database;
  // True when that is damage, false when the database could not be read for
  // another reason (missing, access denied, busy).
  bool database_damaged = false;
  // The findings of PRAGMA integrity_check that name no record file's table
  // (those go to the file's integrity); "ok" alone when there are none at all.
  std::vector<std::string> integrity;
  std::vector<RecordFileDamage> files;  // one per name given
};

// How many positions a Damage keeps.
constexpr std::size_t kPositionsShown = 5;

// Checks the record files names (with the standard definitions, in the same
// order) in the database at path.
DataSetDamage CheckDamage(const std::string& path, const std::vector<std::string>& names,
                          const std::vector<pelmarin_file_definition>& definitions);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_DAMAGE_H_
