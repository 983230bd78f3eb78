// Failure reports: PadField, the report block and the notice request.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/fault_record_manager.h"
#include "common/test_util.h"
#include "frame/frame.h"

namespace {

using pelmarin_test::FaultRecordManager;
using pelmarin_test::Padded;
using pelmarin_test::PostedNotice;

// Assembles the value low byte first, whatever the host's byte order: 54 9C 00 80 gives
// 0x80009C54. Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more
// shifted by 24 would not fit a signed int. Indexes are not checked, so callers assert the size
// first.
uint32_t U32At(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// The two bytes combine as an int from 0 to 65535, and the cast then brings back the sign: FF FF
// becomes -1.
int16_t I16At(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Copies by count, not up to a terminator, so zero bytes inside a field stay in the result and
// fail a comparison with spaces.
std::string StringAt(const std::vector<unsigned char>& bytes, std::size_t at, std::size_t n) {
  return std::string(bytes.begin() + at, bytes.begin() + at + n);
}

TEST(PadFieldTest, Table) {
  struct Case {
    std::string field;  // exactly the field's bytes
    std::string expected;
  };
  const Case cases[] = {
      {"AB      ", "AB      "},
      {"   AB   ", "AB      "},
      {"  A B   ", "A B     "},
      {"        ", "        "},
      {std::string("\0BCDEFGH", 8), "        "},  // zero first: all spaces
      {std::string("AB\0DEFGH", 8), "AB      "},  // stops at the zero byte
      {std::string("  AB\0DEF", 8), "AB      "},
      {"ABCDEFGH", "ABCDEFGH"},
      {"   ABCDE", "ABCDE   "},
  };
  for (const Case& c : cases) {
    // PadField rewrites its argument in place, so each case works on a copy and the original stays
    // available for the failure text.
    std::string field = c.field;
    pelmarin::PadField(&field[0], static_cast<int32_t>(field.size()));
    EXPECT_EQ(field, c.expected) << "from \"" << c.field << "\"";
    EXPECT_EQ(field.find('\0'), std::string::npos);
  }
}

// With a width of 6 only the bytes "  AB\0\0" are rewritten, to "AB    ", and the four bytes after
// them must survive.
TEST(PadFieldTest, TouchesOnlyWidthBytes) {
  char buffer[10];
  std::memcpy(buffer, "  AB\0\0XYZ!", 10);
  pelmarin::PadField(buffer, 6);
  EXPECT_EQ(std::string(buffer, 10), std::string("AB    XYZ!", 10));
  // A width of zero or less changes nothing.
  pelmarin::PadField(buffer, 0);
  pelmarin::PadField(buffer, -3);
  EXPECT_EQ(std::string(buffer, 10), std::string("AB    XYZ!", 10));
}

TEST(ReportCodeTest, AddsFortyThousandAndSetsBit31In32Bits) {
  EXPECT_EQ(static_cast<uint32_t>(pelmarin::ReportCode(0)), 40000u | 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(pelmarin::ReportCode(20)), 40020u | 0x80000000u);
  EXPECT_LT(pelmarin::ReportCode(80), 0);
  // -40000 + 40000 is 0, which leaves bit 31 alone.
  EXPECT_EQ(static_cast<uint32_t>(pelmarin::ReportCode(-40000)), 0x80000000u);
  // Wraps in 32 bits rather than overflowing.
  EXPECT_EQ(static_cast<uint32_t>(pelmarin::ReportCode(INT32_MAX)),
            (static_cast<uint32_t>(INT32_MAX) + 40000u) | 0x80000000u);
}

// Reloads the library around each test, so that no report block carries over. The fault manager is
// a member, so it exists before SetUp and outlives the reload in TearDown.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reload();
    faults_.ClearNotices();
  }
  void TearDown() override { Reload(); }
  // Detach comes before attach, so the attach starts the library anew within the same process.
  static void Reload() {
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  }
  // Posts one report and returns the notice the host got.
  PostedNotice Post(const char* source, int32_t code, const char* message) {
    faults_.ClearNotices();
    pelmarin::ReportFailure(source, code, message);
    std::vector<PostedNotice> notices = faults_.Notices();
    // An ASSERT cannot be used in a function that returns a value. On failure an empty notice goes
    // back instead, and the callers' size assertions stop them before they index it.
    EXPECT_EQ(notices.size(), 1u);
    return notices.empty() ? PostedNotice{} : notices[0];
  }

  FaultRecordManager faults_;
};

TEST_F(ReportTest, MessageField) {
  // The letters do not repeat at a shift of two, so keeping the first 128 of 130 characters
  // instead of the last would show.
  const std::string letters128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += static_cast<char>('A' + i % 26);
    return s;
  }();
  struct Case {
    const char* name;
    std::string message;
    // A std::string cannot hold a null pointer, so this flag selects it.
    bool null;
    std::string expected;  // 128 bytes
  };
  // An overlong message is cut from the front before its leading spaces go: "xy", three spaces and
  // 125 letters lose "xy", then the spaces, and end with three spaces of padding.
  const Case cases[] = {
      {"eight characters", "AREA.DBF", false, Padded("AREA.DBF", 128)},
      {"exactly 128", letters128, false, letters128},
      {"130 loses its first 2", "xy" + letters128, false, letters128},
      {"130 whose last 128 begin with spaces", "xy   " + letters128.substr(0, 125), false,
       Padded(letters128.substr(0, 125), 128)},
      {"10 with three leading spaces", "   ABCDEFG", false, Padded("ABCDEFG", 128)},
      {"empty", "", false, std::string(128, ' ')},
      {"only spaces", "     ", false, std::string(128, ' ')},
      {"null", "", true, std::string(128, ' ')},
  };
  for (const Case& c : cases) {
    // Fill the block with an earlier, longer report first: nothing of it may
    // remain.
    Post("Pelmarin", 1, std::string(128, 'Q').c_str());
    // The message lives in an exactly sized heap buffer so that a read past
    // its end shows under AddressSanitizer.
    std::vector<char> message(c.message.begin(), c.message.end());
    message.push_back('\0');
    PostedNotice notice = Post("Pelmarin", 2, c.null ? nullptr : message.data());
    ASSERT_EQ(notice.report.size(), 148u) << c.name;
    EXPECT_EQ(StringAt(notice.report, 20, 128), c.expected) << c.name;
  }
}

TEST_F(ReportTest, SourceField) {
  struct Case {
    const char* source;
    std::string expected;
  };
  // Unlike the message, an overlong source keeps its beginning.
  const Case cases[] = {
      {"Pelmarin", "Pelmarin"}, {"PelmarinExtra", "Pelmarin"},  // first 8 characters
      {"Pel", "Pel     "},      {"  Pel", "Pel     "},
      {"", "        "},         {nullptr, "        "},
  };
  for (const Case& c : cases) {
    std::vector<char> source;
    // The copy includes the terminator and nothing beyond it, so here too a read past the end can
    // be detected.
    if (c.source != nullptr) source.assign(c.source, c.source + std::strlen(c.source) + 1);
    PostedNotice notice = Post(c.source != nullptr ? source.data() : nullptr, 3, "m");
    ASSERT_EQ(notice.report.size(), 148u);
    EXPECT_EQ(StringAt(notice.report, 2, 8), c.expected) << (c.source ? c.source : "(null)");
  }
}

TEST_F(ReportTest, BlockLayout) {
  // ReportFailure stores the code as given, so the caller applies ReportCode first.
  PostedNotice notice = Post("Pelmarin", pelmarin::ReportCode(80), "LOCATS2.DBF");
  const std::vector<unsigned char>& b = notice.report;
  ASSERT_EQ(b.size(), 148u);
  EXPECT_EQ(I16At(b, 0), 5);
  EXPECT_EQ(StringAt(b, 2, 8), "Pelmarin");
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 0);
  EXPECT_EQ(U32At(b, 12), (80u + 40000u) | 0x80000000u);
  EXPECT_EQ(StringAt(b, 16, 4), "    ");
  EXPECT_EQ(StringAt(b, 20, 128), Padded("LOCATS2.DBF", 128));
  // The posted block is the library-wide one.
  EXPECT_EQ(std::memcmp(b.data(), pelmarin::ReportBlockBytes(), 148), 0);
}

TEST_F(ReportTest, RequestLayout) {
  faults_.SetSender("SENDER01");
  PostedNotice notice = Post("Pelmarin", 7, "x");
  const std::vector<unsigned char>& r = notice.request;
  ASSERT_EQ(r.size(), 452u);
  // Records which request bytes have been compared, so that the final loop can require zero in all
  // the others.
  std::vector<bool> checked(452, false);
  auto mark = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) checked[i] = true;
  };
  EXPECT_EQ(StringAt(r, 4, 8), "SENDER01");
  mark(4, 8);
  EXPECT_EQ(I16At(r, 20), 148);
  mark(20, 2);
  EXPECT_EQ(I16At(r, 44), -1);
  mark(44, 2);
  // Bytes 16 to 19 hold the low 32 bits of the block's address, in 64-bit builds as well.
  const uintptr_t address = reinterpret_cast<uintptr_t>(pelmarin::ReportBlockBytes());
  EXPECT_EQ(U32At(r, 16), static_cast<uint32_t>(address));
  mark(16, 4);
  // With 8-byte pointers the full address is also at 24 to 31. Otherwise those bytes stay unmarked
  // and must be zero.
  if (sizeof(void*) == 8) {
    uint64_t full = U32At(r, 24) | (static_cast<uint64_t>(U32At(r, 28)) << 32);
    EXPECT_EQ(full, static_cast<uint64_t>(address));
    mark(24, 8);
  }
  for (std::size_t i = 0; i < 452; ++i) {
    if (!checked[i]) {
      EXPECT_EQ(r[i], 0) << "byte " << i;
    }
  }
}

TEST_F(ReportTest, NoSenderLeavesBytes4To11Zero) {
  faults_.SetNoSender();
  PostedNotice notice = Post("Pelmarin", 7, "x");
  ASSERT_EQ(notice.request.size(), 452u);
  EXPECT_TRUE(pelmarin_test::AllZero(notice.request.data() + 4, 8));
}

TEST_F(ReportTest, WriteFailureReport) {
  faults_.ClearNotices();
  // This function takes the bare status and adds the source and the code conversion itself: 85
  // becomes 0x80009C95.
  pelmarin::ReportWriteFailure(85, "AREALOC.DBF");
  std::vector<PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(StringAt(notices[0].report, 2, 8), "Pelmarin");
  EXPECT_EQ(U32At(notices[0].report, 12), (85u + 40000u) | 0x80000000u);
  EXPECT_EQ(StringAt(notices[0].report, 20, 128), Padded("AREALOC.DBF", 128));
}

TEST_F(ReportTest, LoadClearsTheBlock) {
  // Fills the block first, as otherwise it could be zero without the reload having cleared it.
  Post("Pelmarin", 7, "x");
  Reload();
  EXPECT_TRUE(pelmarin_test::AllZero(pelmarin::ReportBlockBytes(), 148));
}

}  // namespace
