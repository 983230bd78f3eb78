// Frame-internal parts of the failure reports: the report lock's lifetime and
// the layout of the report block and the notice request.
#ifndef PELMARIN_SRC_FRAME_REPORT_H_
#define PELMARIN_SRC_FRAME_REPORT_H_

namespace pelmarin {

// Report block: 148 bytes.
enum : int {
  kReportBlockSize = 148,
  kReportKindOffset = 0,      // int16, 5
  kReportSourceOffset = 2,    // 8 characters
  kReportCodeOffset = 12,     // int32
  kReportFillerOffset = 16,   // 4 spaces
  kReportMessageOffset = 20,  // 128 characters
  kReportSourceWidth = 8,
  kReportMessageWidth = 128,
};

// Notice request: 452 bytes.
enum : int {
  kNoticeRequestSize = 452,
  kNoticeSenderOffset = 4,          // 8 bytes
  kNoticeWord12Offset = 12,         // int16, 0
  kNoticePayloadOffset = 16,        // low 32 bits of the report block's address
  kNoticePayloadLengthOffset = 20,  // int16, 148
  kNoticePayload64Offset = 24,      // 64-bit builds: the full 8-byte address
  kNoticeWord44Offset = 44,         // int16, -1
};

// Called by the library entry: attach zeroes the report block and creates
// the report lock; detach destroys the lock.
void AttachReports();
void DetachReports();

}  // namespace pelmarin

#endif  // PELMARIN_SRC_FRAME_REPORT_H_
