// The definitions of the five record files, and their creation.
#ifndef PELMARIN_TOOLS_STANDARD_FILES_H_
#define PELMARIN_TOOLS_STANDARD_FILES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "pelmarin_recordmgr.h"

namespace pelmarin_tools {

// True when name is a data set on a database server ("pg:SERVICE/...",
// "postgresql://..."), not a directory.
bool IsServerDataSet(const std::string& name);

// Creates directory and its missing parents; *made gets those it created
// (for RemoveDirectories). Returns 0 or the system error that left it
// missing. Nothing for a data set on a server.
int MakeDirectories(const std::string& directory, std::vector<std::string>* made);
// Removes the directories MakeDirectories made, when empty.
void RemoveDirectories(const std::vector<std::string>& made);

// Names of the five files, in the library's opening order.
extern const char* const kStandardFileNames[5];

// The definitions of the five files, in the order of kStandardFileNames.
std::vector<pelmarin_file_definition> StandardDefinitions();

// The status of OpenRecordFile for path (the file is closed again): 0 when
// it exists, 12 when it does not, 32 for a directory of the older format.
int32_t RecordFileStatus(const std::string& path);

// Creates the five record files in directory (created when missing), in one
// transaction: all of them or none. Refuses
// when any of them exists already, leaving every file as it was. Returns 0;
// otherwise the record-manager status (59 for an existing file) and sets
// *failed_file to the file's name.
int32_t CreateStandardFiles(const std::string& directory, std::string* failed_file);

// As CreateStandardFiles, and records the data set's text encoding (the
// property "encoding") in the same transaction. CreateStandardFiles makes a
// data set as earlier builds did, recording none.
int32_t CreateStandardDataSet(const std::string& directory, const std::string& encoding,
                              std::string* failed_file);

}  // namespace pelmarin_tools

#endif  // PELMARIN_TOOLS_STANDARD_FILES_H_
