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

bool PropertyNameOk(const char* name) {
  if (name == nullptr) return false;
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok || n == kMaxPropertyName) return false;
  }
  return n > 0;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool PropertyValueOk(const char* value) {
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
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 1; i <= follow; ++i) {
      const unsigned char b = p[n + static_cast<size_t>(i)];
      if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    n += static_cast<size_t>(follow) + 1;
  }
  return n <= kMaxPropertyValue;
}

void SplitRecordPath(const std::string& path, std::string* data_set, std::string* name) {
  platform::SplitPath(path, data_set, name);
}

}  // namespace pelmarin_support
