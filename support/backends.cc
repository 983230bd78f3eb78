// The choice of backend by data-set name, and the loading of the PostgreSQL
// backend's module (postgres/pg_module.h).
#include <mutex>
#include <string>

#include "backend.h"
#include "pelmarin.h"
#include "platform/platform.h"
#include "postgres/pg_module.h"
#include "server_error.h"
#include "sqlite/sqlite_backend.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

// Routes data-set requests by name: a server name goes through a function table that a separately
// loaded module fills, while opening or creating under other names goes to SQLite. The first
// server request loads the module under a lock, and its outcome, good or bad, stays for the
// process. The module calls back through the service table for timeouts and failure notes; a null
// detail becomes "" there because a std::string cannot be built from null.
void NoteFailureService(int cause, int32_t status, const char* detail) {
  NoteServerFailure(cause, status, detail != nullptr ? detail : "");
}

const PgServices kPgServices = {
    kPgModuleAbi,   sizeof(PgServices),  PELMARIN_VERSION_STRING, &ServerTimeoutMs,
    &BusyTimeoutMs, &NoteFailureService, &ClearServerFailure,
};

// Loads the module; 0 with *module filled, or 96 with *why.
int32_t LoadPgModule(PgModule* module, std::string* why) {
  if (!platform::LoadsModules()) {
    *why = "this build of the support library has no PostgreSQL backend";
    return PELMARIN_STATUS_MODULE_MISSING;
  }
  std::string path;
  // The variable gives the module's whole path, file name included; set but empty counts as unset.
  if (!platform::GetEnvironment("PELMARIN_PG_MODULE", &path) || path.empty()) {
    path = platform::OwnDirectory() + kPgModuleFile;
  }
  std::string error;
  void* entry = nullptr;
  // Tested before loading so that an absent file gets the install hint, not the loader's error
  // text.
  if (!platform::NameExists(path)) {
    *why = "the PostgreSQL backend is not installed: there is no " + path +
           "; it comes with the package " + kPgModulePackage;
    return PELMARIN_STATUS_MODULE_MISSING;
  }
  entry = platform::LoadModuleSymbol(path, PELMARIN_PG_MODULE_ENTRY, &error);
  if (entry == nullptr) {
    *why = "the PostgreSQL backend " + path + " cannot be loaded: " + error + "; the package " +
           kPgModulePackage + " installs it with what it needs (libpq: the package libpq5)";
    return PELMARIN_STATUS_MODULE_MISSING;
  }
  // Filled in before the call, so the entry function can compare the caller's table layout with
  // its own; a nonzero answer is its refusal.
  module->abi = kPgModuleAbi;
  module->size = sizeof(PgModule);
  if (reinterpret_cast<PelmarinPgModuleInit>(entry)(&kPgServices, module) != 0) {
    *why = "the PostgreSQL backend " + path +
           " belongs to another build than this support library (" PELMARIN_VERSION_STRING
           "): install the package " +
           std::string(kPgModulePackage) + " of the same version";
    return PELMARIN_STATUS_MODULE_MISSING;
  }
  return PELMARIN_STATUS_OK;
}

// The module, loaded on first use; null with *status 96 when it cannot be
// had, which one notice per process explains. The state is never destroyed:
// a host may close files from its own unload code.
const PgModule* PgBackend(int32_t* status) {
  static std::mutex& mu = *new std::mutex();
  static bool tried = false;
  static int32_t outcome = 0;
  static PgModule module;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!tried) {
      // Set before the attempt, so a failure is not retried: a module installed later is picked up
      // only by a new process.
      tried = true;
      outcome = LoadPgModule(&module, &why);
    }
  }
  // Only the thread that ran a failed load has text here, hence the single notice. It is posted
  // after the lock is released. Reading outcome unlocked is sound, as it is written once, before
  // any thread gets past the block above.
  if (!why.empty()) PostSupportNotice(why);
  *status = outcome;
  return outcome == PELMARIN_STATUS_OK ? &module : nullptr;
}

}  // namespace

int32_t OpenDataSet(const std::string& name, std::unique_ptr<DataSet>* out) {
  if (!IsPostgresName(name)) return OpenSqliteDataSet(name, out);
  int32_t status;
  const PgModule* pg = PgBackend(&status);
  return pg != nullptr ? pg->open_data_set(name, out) : status;
}

int32_t CreateRecordFiles(const std::string& name, const std::string* names, const FileDef* defs,
                          int count, const std::vector<Property>& properties) {
  if (!IsPostgresName(name)) {
    return CreateSqliteRecordFiles(name, names, defs, count, properties);
  }
  int32_t status;
  const PgModule* pg = PgBackend(&status);
  return pg != nullptr ? pg->create_record_files(name, names, defs, count, properties) : status;
}

// Has no SQLite branch: a directory name is refused before the module is loaded.
int32_t CheckServerFiles(const std::string& data_set, const std::vector<std::string>& names,
                         std::vector<ServerFileCheck>* out) {
  if (!IsPostgresName(data_set)) return PELMARIN_STATUS_INVALID_FILE_NAME;
  int32_t status;
  const PgModule* pg = PgBackend(&status);
  return pg != nullptr ? pg->check_files(data_set, names, out) : status;
}

bool PropertyNameOk(const char* name) {
  if (name == nullptr) return false;
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    // n counts the bytes already accepted, so a 64-byte name passes and a 65th byte fails.
    if (!ok || n == kMaxPropertyName) return false;
  }
  return n > 0;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool PropertyValueOk(const char* value) {
  // Null is refused, but an empty value passes.
  if (value == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  size_t n = 0;
  while (p[n] != 0) {
    if (n >= kMaxPropertyValue) return false;
    const unsigned char c = p[n];
    int follow;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (c < 0x80) {
      follow = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      // E0 80 80 would be an overlong form.
      if (c == 0xE0) low = 0xA0;
      // ED A0 80 would be the surrogate U+D800.
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0) low = 0x90;
      // F4 90 80 80 would be U+110000.
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 1; i <= follow; ++i) {
      const unsigned char b = p[n + static_cast<size_t>(i)];
      // The terminating zero fails either range, so a sequence cut short is refused without
      // reading past the end.
      if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    n += static_cast<size_t>(follow) + 1;
  }
  // Catches a last character that crosses the limit: after 1023 ASCII bytes, C3 A9 passes the test
  // in the loop but leaves n at 1025.
  return n <= kMaxPropertyValue;
}

void SplitRecordPath(const std::string& path, std::string* data_set, std::string* name) {
  platform::SplitPath(path, data_set, name);
}

}  // namespace pelmarin_support
