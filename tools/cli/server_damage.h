// What pelmarin check finds on a data set on a database server, from the
// server's catalog (through the support library's server checks): per record
// file its record count, missing or unusable key indexes, duplicates in
// unique keys, records of the wrong length and counters below the highest
// number in use, as damage of the file.
#ifndef PELMARIN_TOOLS_CLI_SERVER_DAMAGE_H_
#define PELMARIN_TOOLS_CLI_SERVER_DAMAGE_H_

#include <string>
#include <vector>

#include "damage.h"

namespace pelmarin_cli {

// Checks the record files names of the server data set. Throws a
// CommandFailure (exit status 3, with the server's reason) when the server
// cannot be asked.
DataSetDamage CheckServerDamage(const std::string& data_set, const std::vector<std::string>& names);

}  // namespace pelmarin_cli

#endif  // PELMARIN_TOOLS_CLI_SERVER_DAMAGE_H_
