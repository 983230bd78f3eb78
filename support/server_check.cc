// The catalog checks of a server data set, through the backend that keeps it.
#include "server_check.h"

#include <vector>

#include "pelmarin_recordmgr.h"

extern "C" {

int32_t pelmarin_support_check_server_files(const char* data_set, int32_t count,
                                            const char* const* names,
                                            pelmarin_server_file_visitor visit, void* context) {
  if (data_set == nullptr || count < 0 || (count > 0 && names == nullptr) || visit == nullptr) {
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
  try {
    std::vector<std::string> files;
    for (int32_t i = 0; i < count; ++i) files.emplace_back(names[i] != nullptr ? names[i] : "");
    std::vector<pelmarin_support::ServerFileCheck> checks;
    const int32_t status = pelmarin_support::CheckServerFiles(data_set, files, &checks);
    if (status != 0) return status;
    for (const pelmarin_support::ServerFileCheck& c : checks) {
      std::vector<pelmarin_server_finding> findings;
      for (const pelmarin_support::ServerFinding& f : c.findings) {
        findings.push_back({f.kind.c_str(), f.of_records ? 1 : 0, f.what.c_str(), f.detail.c_str(),
                            f.count, f.positions.data(), static_cast<int32_t>(f.positions.size())});
      }
      const pelmarin_server_file file = {c.name.c_str(), c.status, c.records,
                                         static_cast<int32_t>(findings.size()), findings.data()};
      visit(&file, context);
    }
    return 0;
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

}  // extern "C"
