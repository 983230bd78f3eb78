// The SQLite backend of the record manager (see backend.h).
#ifndef PELMARIN_SUPPORT_SQLITE_SQLITE_BACKEND_H_
#define PELMARIN_SUPPORT_SQLITE_SQLITE_BACKEND_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "backend.h"

namespace pelmarin_support {

// The database file of a data directory: directory + kDatabaseName.
extern const char kDatabaseName[];

// Opens the database of directory (a prefix that ends in a separator, or ""
// for the current directory). 12 when it has none; 32 when it is a record
// file of the older one-file-per-record-file format.
int32_t OpenSqliteDataSet(const std::string& directory, std::unique_ptr<DataSet>* out);

// CreateRecordFiles for a directory.
int32_t CreateSqliteRecordFiles(const std::string& directory, const std::string* names,
                                const FileDef* defs, int count,
                                const std::vector<Property>& properties = {});

// True when directory has no database but a file `name` (a record file of
// the older format, one SQLite file per record file).
bool IsOlderFormatDirectory(const std::string& directory, const std::string& name);

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_SQLITE_SQLITE_BACKEND_H_
