// Failure reports: the library-wide report block, filled and posted to the
// host through PostNotice in a notice request built on the stack.
#include "frame/report.h"

#include <stdint.h>
#include <string.h>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "port/port.h"

namespace pelmarin {
namespace {

constexpr int16_t kReportKind = 5;

alignas(16) unsigned char g_report_block[kReportBlockSize];

// Keeps one report whole from filling to posting: concurrent reports would
// otherwise overwrite the one block while the host reads it. Taken after the
// module lock (by the open-failure report), never before it.
port::CriticalSection g_report_lock;

// Puts length characters of text (at most width, null text: none) into
// field, zero-fills the rest, then pads it.
void SetPaddedField(unsigned char* field, int32_t width, const char* text, size_t length) {
  memset(field, 0, static_cast<size_t>(width));
  if (text != nullptr) memcpy(field, text, length);
  PadField(reinterpret_cast<char*>(field), width);
}

}  // namespace

void AttachReports() {
  memset(g_report_block, 0, sizeof g_report_block);
  port::InitializeCriticalSection(&g_report_lock);
}

void DetachReports() { port::DeleteCriticalSection(&g_report_lock); }

const unsigned char* ReportBlockBytes() { return g_report_block; }

int32_t ReportCode(int32_t status) {
  return static_cast<int32_t>((static_cast<uint32_t>(status) + 40000u) | 0x80000000u);
}

void PadField(char* field, int32_t width) {
  if (field == nullptr || width <= 0) return;
  int32_t start = 0;
  while (start < width && field[start] == ' ') ++start;
  int32_t count = 0;
  while (start + count < width && field[start + count] != 0) ++count;
  memmove(field, field + start, static_cast<size_t>(count));
  memset(field + count, ' ', static_cast<size_t>(width - count));
}

int32_t SendReport() {
  unsigned char request[kNoticeRequestSize];
  memset(request, 0, sizeof request);
  const RecordManagerOps& ops = Ops();
  const char* sender = ops.sender_identity();
  if (sender != nullptr) memcpy(request + kNoticeSenderOffset, sender, 8);
  StoreI16(request + kNoticeWord12Offset, 0);
  uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g_report_block));
  StoreU32(request + kNoticePayloadOffset, static_cast<uint32_t>(address));
  if (sizeof(void*) > 4) {
    StoreU32(request + kNoticePayload64Offset, static_cast<uint32_t>(address));
    StoreU32(request + kNoticePayload64Offset + 4, static_cast<uint32_t>(address >> 32));
  }
  StoreI16(request + kNoticePayloadLengthOffset, kReportBlockSize);
  StoreI16(request + kNoticeWord44Offset, -1);
  return ops.post_notice(request);
}

int32_t ReportFailure(const char* source, int32_t code, const char* message) {
  port::EnterCriticalSection(&g_report_lock);

  size_t source_length = 0;
  if (source != nullptr) {
    const size_t width = static_cast<size_t>(kReportSourceWidth);
    while (source_length < width && source[source_length] != 0) ++source_length;
  }
  SetPaddedField(g_report_block + kReportSourceOffset, kReportSourceWidth, source, source_length);

  StoreI32(g_report_block + kReportCodeOffset, code);
  memset(g_report_block + kReportFillerOffset, ' ', 4);

  // The message keeps its last 128 characters.
  const char* tail = message;
  size_t tail_length = 0;
  if (message != nullptr) {
    size_t length = strlen(message);
    tail_length = length;
    const size_t width = static_cast<size_t>(kReportMessageWidth);
    if (length > width) {
      tail = message + (length - width);
      tail_length = width;
    }
  }
  SetPaddedField(g_report_block + kReportMessageOffset, kReportMessageWidth, tail, tail_length);

  StoreI16(g_report_block + kReportKindOffset, kReportKind);

  int32_t result = SendReport();
  port::LeaveCriticalSection(&g_report_lock);
  return result;
}

void ReportWriteFailure(int32_t status, const char* message) {
  ReportFailure("Pelmarin", ReportCode(status), message);
}

}  // namespace pelmarin
