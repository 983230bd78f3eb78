#include "recordmgr/record_manager.h"

namespace pelmarin {
namespace {

const RecordManagerOps kSupportLibraryOps = {
    &RecordCall, &OpenRecordFile, &DataDirectory, &SenderIdentity, &PostNotice,
};

const RecordManagerOps* g_ops = &kSupportLibraryOps;

}  // namespace

const RecordManagerOps& SupportLibraryOps() { return kSupportLibraryOps; }

const RecordManagerOps& Ops() { return *g_ops; }

void InstallRecordManagerOps(const RecordManagerOps* ops) {
  g_ops = ops != nullptr ? ops : &kSupportLibraryOps;
}

}  // namespace pelmarin
