// pelmarin check on a database server: the server's findings as damage.
#include "server_damage.h"

#include "cli.h"
#include "pelmarin_recordmgr.h"
#include "server_check.h"

namespace pelmarin_cli {

namespace {

// Turns the support library's per-file check results into the damage structure the check command
// works with. CheckServerDamage passes the address of its own result as the context, and this
// callback casts it back and appends one file entry, with its findings, per call. An absent data
// set becomes a list of missing files, and any other failure status becomes an exception.
void Collect(const pelmarin_server_file* file, void* context) {
  DataSetDamage* damage = static_cast<DataSetDamage*>(context);
  RecordFileDamage f;
  f.name = file->name;
  f.records = file->records;
  f.missing = file->status == PELMARIN_STATUS_FILE_NOT_FOUND;
  for (int32_t i = 0; i < file->finding_count; ++i) {
    const pelmarin_server_finding& s = file->findings[i];
    Damage d;
    d.kind = s.kind;
    d.of_records = s.of_records != 0;
    d.what = s.what;
    d.detail = s.detail;
    d.count = static_cast<std::size_t>(s.count);
    d.positions.assign(s.positions, s.positions + s.position_count);
    f.damage.push_back(d);
  }
  damage->files.push_back(f);
}

}  // namespace

DataSetDamage CheckServerDamage(const std::string& data_set,
                                const std::vector<std::string>& names) {
  std::vector<const char*> list;
  // These pointers borrow the characters of names, which stay unchanged until the call below has
  // returned.
  for (const std::string& n : names) list.push_back(n.c_str());
  DataSetDamage damage;
  const int32_t status = pelmarin_support_check_server_files(
      data_set.c_str(), static_cast<int32_t>(list.size()), list.data(), &Collect, &damage);
  // Entries Collect may already have added are cleared, so each requested name is listed once.
  if (status == PELMARIN_STATUS_FILE_NOT_FOUND) {
    // No data set there: each file is missing, as check says for a directory.
    damage.files.clear();
    for (const std::string& n : names) {
      RecordFileDamage f;
      f.name = n;
      f.missing = true;
      damage.files.push_back(f);
    }
    return damage;
  }
  if (status != 0) {
    throw CommandFailure{kExitUnavailable, "cannot check " + data_set + ": " + StatusWords(status) +
                                               " (status " + std::to_string(status) + ")" +
                                               ServerFailureDetail()};
  }
  return damage;
}

}  // namespace pelmarin_cli
