#include "recordmgr/record_manager.h"

#include "port/port.h"

namespace pelmarin {
namespace {

// The optional member is filled in at load: the support library in this
// process may lack it.
RecordManagerOps g_support_library_ops = {
    &RecordCall, &OpenRecordFile, &DataDirectory, &SenderIdentity, &PostNotice, nullptr, true,
};

const RecordManagerOps* g_ops = &g_support_library_ops;

}  // namespace

const RecordManagerOps& SupportLibraryOps() { return g_support_library_ops; }

void AttachSupportLibrary() {
  g_support_library_ops.expect = port::FindSupportExpect();
  g_support_library_ops.record_operations_only = g_support_library_ops.expect == nullptr;
}

const RecordManagerOps& Ops() { return *g_ops; }

void InstallRecordManagerOps(const RecordManagerOps* ops) {
  g_ops = ops != nullptr ? ops : &g_support_library_ops;
}

}  // namespace pelmarin
