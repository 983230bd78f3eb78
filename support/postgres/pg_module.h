// The PostgreSQL backend as a module of its own (libpelmarin_pg.so.1, beside
// the support library), so that a host on a local data set never loads libpq
// and the libraries it brings (TLS, Kerberos, LDAP).
//
// The support library loads the module when a server data set is first
// named (backends.cc), hands it the few services of its own that the backend
// needs, and gets the backend's entry points back. The module exports one
// symbol, PELMARIN_PG_MODULE_ENTRY; the support library exports nothing for
// it. Both come from one build: the entry refuses a support library of
// another version or layout, and the module is never unloaded.
//
// No exception leaves the module: every entry point catches and gives 2.
#ifndef PELMARIN_SUPPORT_POSTGRES_PG_MODULE_H_
#define PELMARIN_SUPPORT_POSTGRES_PG_MODULE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "server_check.h"

namespace pelmarin_support {

// The file name of the module, looked for in the support library's own
// directory (PELMARIN_PG_MODULE may name another path).
constexpr char kPgModuleFile[] = "libpelmarin_pg.so.1";
// The Debian package that installs it.
constexpr char kPgModulePackage[] = "libpelmarin1-postgresql";

// Bumped whenever either table below changes.
constexpr uint32_t kPgModuleAbi = 1;

// The support library's services, handed to the module at load.
struct PgServices {
  uint32_t abi;
  uint32_t size;        // sizeof(PgServices)
  const char* version;  // the support library's PELMARIN_VERSION_STRING
  int (*server_timeout_ms)();
  int (*busy_timeout_ms)();
  // The thread's last server failure (server_error.h): the support library
  // keeps it, and pelmarin_support_last_error reads it there.
  void (*note_server_failure)(int cause, int32_t status, const char* detail);
  void (*clear_server_failure)();
};

// The backend's entry points, filled in by the module.
struct PgModule {
  uint32_t abi;
  uint32_t size;  // sizeof(PgModule)
  int32_t (*open_data_set)(const std::string& name, std::unique_ptr<DataSet>* out);
  int32_t (*create_record_files)(const std::string& name, const std::string* names,
                                 const FileDef* defs, int count,
                                 const std::vector<Property>& properties);
  int32_t (*check_files)(const std::string& data_set, const std::vector<std::string>& names,
                         std::vector<ServerFileCheck>* out);
};

}  // namespace pelmarin_support

// The module's one export: checks services, fills *module; 0, or nonzero
// when the two do not belong together (another version or layout).
#define PELMARIN_PG_MODULE_ENTRY "pelmarin_pg_module_init"
extern "C" {
typedef int (*PelmarinPgModuleInit)(const pelmarin_support::PgServices* services,
                                    pelmarin_support::PgModule* module);
}

#endif  // PELMARIN_SUPPORT_POSTGRES_PG_MODULE_H_
