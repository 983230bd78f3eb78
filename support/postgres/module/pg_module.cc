// The entry of the PostgreSQL module (pg_module.h), and the support
// library's services as the backend's sources call them: forwarded to the
// table the support library handed over at load.
#include "postgres/pg_module.h"

#include <string.h>

#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "postgres/pg_backend.h"
#include "server_error.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

// Null until pelmarin_pg_module_init accepts a table. The forwarders below use it unchecked, so
// init must succeed first, and since only the pointer is kept, the table must outlive their use.
const PgServices* g_services = nullptr;

// Exceptions become a status here and in the next two entries, so that none unwinds into the
// caller. On failure *out keeps its old value.
int32_t OpenDataSetEntry(const std::string& name, std::unique_ptr<DataSet>* out) {
  try {
    return OpenPostgresDataSet(name, out);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

// names and defs run in parallel, count elements each.
int32_t CreateEntry(const std::string& name, const std::string* names, const FileDef* defs,
                    int count, const std::vector<Property>& properties) {
  try {
    return CreatePostgresRecordFiles(name, names, defs, count, properties);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t CheckEntry(const std::string& data_set, const std::vector<std::string>& names,
                   std::vector<ServerFileCheck>* out) {
  try {
    return CheckPostgresFiles(data_set, names, out);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

}  // namespace

int ServerTimeoutMs() { return g_services->server_timeout_ms(); }

int BusyTimeoutMs() { return g_services->busy_timeout_ms(); }

void NoteServerFailure(int cause, int32_t status, const std::string& detail) {
  // The pointer is valid only while detail lives, and the text ends at its first zero byte.
  g_services->note_server_failure(cause, status, detail.c_str());
}

void ClearServerFailure() { g_services->clear_server_failure(); }

}  // namespace pelmarin_support

// C linkage keeps the symbol unmangled, so it can be looked up by name.
extern "C" __attribute__((visibility("default"))) int pelmarin_pg_module_init(
    const pelmarin_support::PgServices* services, pelmarin_support::PgModule* module) {
  using namespace pelmarin_support;
  // Short-circuit order matters: null pointers first, then abi before the fields whose layout
  // depends on it. The caller fills in module's abi and size beforehand.
  if (services == nullptr || module == nullptr || services->abi != kPgModuleAbi ||
      services->size != sizeof(PgServices) || services->version == nullptr ||
      strcmp(services->version, PELMARIN_VERSION_STRING) != 0 || module->abi != kPgModuleAbi ||
      module->size != sizeof(PgModule)) {
    return 1;
  }
  // Reached only when every check passed; a refusal changes neither g_services nor *module.
  g_services = services;
  module->open_data_set = &OpenDataSetEntry;
  module->create_record_files = &CreateEntry;
  module->check_files = &CheckEntry;
  return 0;
}
