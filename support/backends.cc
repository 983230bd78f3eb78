// The choice of backend by data-set name.
#include "backend.h"
#include "platform/platform.h"
#include "sqlite/sqlite_backend.h"
#if defined(PELMARIN_WITH_POSTGRES)
#include "postgres/pg_backend.h"
#endif

namespace pelmarin_support {

int32_t OpenDataSet(const std::string& name, std::unique_ptr<DataSet>* out) {
#if defined(PELMARIN_WITH_POSTGRES)
  if (IsPostgresName(name)) return OpenPostgresDataSet(name, out);
#endif
  return OpenSqliteDataSet(name, out);
}

int32_t CreateRecordFiles(const std::string& name, const std::string* names, const FileDef* defs,
                          int count, const std::vector<Property>& properties) {
#if defined(PELMARIN_WITH_POSTGRES)
  if (IsPostgresName(name)) return CreatePostgresRecordFiles(name, names, defs, count, properties);
#endif
  return CreateSqliteRecordFiles(name, names, defs, count, properties);
}

void SplitRecordPath(const std::string& path, std::string* data_set, std::string* name) {
  platform::SplitPath(path, data_set, name);
}

}  // namespace pelmarin_support
