// Data directory, sender identity and notices.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/test_platform.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "support_test_util.h"

namespace {

using pelmarin_test::SetEnv;
using pelmarin_test::UnsetEnv;
using support_test::ReadWholeFile;
using support_test::ScratchDir;

// Whether python3 can be run through system() to read the JSON back.
bool PythonRuns() {
  // The && keeps system() from running where commands in POSIX syntax do not work. `command -v`
  // exits with 0 only when python3 is found, so tests use this to decide whether to add the parser
  // check to their exact text comparison.
  return pelmarin_test::PosixShellRunsCommands() &&
         system("command -v python3 >/dev/null 2>&1") == 0;
}

// Restores the API settings and environment variables a test changes.
class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Runs before and after each test, and again between the cases of a table. Without it a setting
  // would leak into the next case: an API directory left in place, for example, would hide the
  // environment variable that case wants to see.
  static void Clear() {
    pelmarin_support_set_data_directory(nullptr);
    pelmarin_support_set_sender(nullptr);
    pelmarin_support_set_notice_handler(nullptr, nullptr);
    UnsetEnv("PELMARIN_DATA_DIR");
    UnsetEnv("PELMARIN_SENDER");
    UnsetEnv("PELMARIN_NOTICE_LOG");
  }
};

// Each case sets the API value, the variable or both. The API value wins ("/api/dir" over
// "/srv/data"), and the result ends in exactly one slash: "/srv/data" and "/srv/data/" both give
// "/srv/data/". A relative path stays relative.
TEST_F(HostServicesTest, DataDirectory) {
  EXPECT_EQ(DataDirectory(), nullptr);
  struct Case {
    const char* api;  // null: not set
    const char* env;  // null: not set
    const char* expected;
  } cases[] = {
      {nullptr, "/srv/data", "/srv/data/"}, {nullptr, "/srv/data/", "/srv/data/"},
      {nullptr, "relative", "relative/"},   {"/api/dir", "/srv/data", "/api/dir/"},
      {"/api/dir/", nullptr, "/api/dir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api ? c.api : "(none)") + " " + (c.env ? c.env : "(none)"));
    Clear();
    if (c.env != nullptr) SetEnv("PELMARIN_DATA_DIR", c.env);
    if (c.api != nullptr) {
      ASSERT_EQ(pelmarin_support_set_data_directory(c.api), 0);
    }
    const char* dir = DataDirectory();
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, c.expected);
  }
  // An empty setting is no directory (not the root directory): an empty API
  // setting leaves the environment variable in force.
  Clear();
  SetEnv("PELMARIN_DATA_DIR", "");
  EXPECT_EQ(DataDirectory(), nullptr);
  ASSERT_EQ(pelmarin_support_set_data_directory(""), 0);
  EXPECT_EQ(DataDirectory(), nullptr);
  SetEnv("PELMARIN_DATA_DIR", "/srv/data");
  EXPECT_STREQ(DataDirectory(), "/srv/data/");
  // The returned string stays valid while the directory does not change.
  Clear();
  pelmarin_support_set_data_directory("/one");
  const char* first = DataDirectory();
  // EXPECT_EQ on two char pointers compares addresses, so this asks for the same buffer on both
  // calls; EXPECT_STREQ below compares the characters.
  EXPECT_EQ(DataDirectory(), first);
  EXPECT_STREQ(first, "/one/");
  std::string too_long(5000, 'd');
  // A path of 5000 characters is refused with -1, not cut to fit. The null that follows clears the
  // API setting, and with no variable set there is no directory again.
  EXPECT_EQ(pelmarin_support_set_data_directory(too_long.c_str()), -1);
  pelmarin_support_set_data_directory(nullptr);
  EXPECT_EQ(DataDirectory(), nullptr);
}

// The identity is a field of exactly 8 characters: "HOST" is filled with four spaces and
// "HOSTNAME-TOO-LONG" is cut to "HOSTNAME". An empty API value counts as set and gives eight
// spaces even when the variable holds a name, unlike an empty data directory, which falls through
// to the variable.
TEST_F(HostServicesTest, SenderIdentity) {
  struct Case {
    const char* api;
    const char* env;
    std::string expected;
  } cases[] = {
      {"HOST", nullptr, "HOST    "},        {"HOSTNAME-TOO-LONG", nullptr, "HOSTNAME"},
      {"api", "fromenv", "api     "},       {nullptr, "fromenv", "fromenv "},
      {nullptr, "environment", "environm"}, {"", "fromenv", "        "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Clear();
    if (c.env != nullptr) SetEnv("PELMARIN_SENDER", c.env);
    if (c.api != nullptr) {
      ASSERT_EQ(pelmarin_support_set_sender(c.api), 0);
    }
    const char* sender = SenderIdentity();
    ASSERT_NE(sender, nullptr);
    // The length is given explicitly because the field is compared with its padding, without
    // relying on a terminator after the eighth character.
    EXPECT_EQ(std::string(sender, 8), c.expected);
  }
  // Neither set (an empty PELMARIN_SENDER counts as unset): the program's
  // name, cut to 8 characters and space-filled.
  Clear();
  SetEnv("PELMARIN_SENDER", "");
  std::string name = pelmarin_test::ProgramName();
  // Cut first, then fill: a longer name loses its tail in substr, and resize adds spaces only to a
  // shorter one.
  name = name.substr(0, 8);
  name.resize(8, ' ');
  const char* sender = SenderIdentity();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(std::string(sender, 8), name);
}

// Builds a report block and a notice request that refers to it.
struct Notice {
  // Layout used here: kind in bytes 0-1, source in 2-9, code in 12-15, spaces in 16-19 and message
  // in 20-147. Text fields are filled with spaces and carry no terminator.
  unsigned char report[PELMARIN_NOTICE_REPORT_SIZE];
  // Holds the address of this object's own report, so a copied or moved Notice would still refer
  // to the first object's report. The object must stay alive and in place while the request is
  // used.
  unsigned char request[PELMARIN_NOTICE_REQUEST_SIZE];

  // Both blocks are zeroed first. With a null sender the eight bytes at offset 4 therefore stay
  // zero, which is reported as having no sender; any other sender is filled with spaces. Text
  // longer than its field is cut.
  Notice(const char* sender, int16_t kind, const char* source, int32_t code,
         const std::string& message) {
    memset(report, 0, sizeof report);
    memset(request, 0, sizeof request);
    memcpy(report, &kind, 2);
    memset(report + 2, ' ', 8);
    memcpy(report + 2, source, strlen(source) < 8 ? strlen(source) : 8);
    memcpy(report + 12, &code, 4);
    memset(report + 16, ' ', 4);
    memset(report + 20, ' ', 128);
    memcpy(report + 20, message.data(), message.size() < 128 ? message.size() : 128);
    if (sender != nullptr) {
      memset(request + 4, ' ', 8);
      memcpy(request + 4, sender, strlen(sender) < 8 ? strlen(sender) : 8);
    }
    uintptr_t address = reinterpret_cast<uintptr_t>(report);
    // The narrow field gets the low 32 bits and the wide one the full address. In a 32-bit process
    // the low half is already the whole address; in a 64-bit process the two must match in their
    // low 32 bits.
    uint32_t low = static_cast<uint32_t>(address);
    memcpy(request + PELMARIN_NOTICE_PAYLOAD_OFFSET, &low, 4);
    uint64_t full = address;
    memcpy(request + PELMARIN_NOTICE_PAYLOAD64_OFFSET, &full, 8);
    int16_t length = PELMARIN_NOTICE_REPORT_SIZE, minus_one = -1;
    memcpy(request + PELMARIN_NOTICE_PAYLOAD_LENGTH_OFFSET, &length, 2);
    memcpy(request + 44, &minus_one, 2);
  }
};

// 5 + 40000 is 40005; setting the top bit makes the value negative as an int32: 40005 - 2147483648
// = -2147443643, the number the JSON test expects.
constexpr int32_t kFailureCode = static_cast<int32_t>((5u + 40000u) | 0x80000000u);

struct Received {
  std::vector<pelmarin_notice> notices;
};

// The context pointer given at registration comes back here as the Received to fill. The struct is
// copied, but its report and request members still point into the test's Notice objects.
void Collect(const pelmarin_notice* notice, void* context) {
  static_cast<Received*>(context)->notices.push_back(*notice);
}

TEST_F(HostServicesTest, NoticeGoesToTheRegisteredHandler) {
  Received received;
  ASSERT_EQ(pelmarin_support_set_notice_handler(&Collect, &received), 0);
  Notice with_sender("sender01", 5, "Pelmarin", kFailureCode, "AREA.DBF");
  // 128 characters fill the message field to its last byte, leaving no padding to mark the end.
  // The handler must still get a terminated string of the full length.
  Notice without_sender(nullptr, 5, "Pelmarin", 40012, std::string(128, 'm'));
  EXPECT_EQ(PostNotice(with_sender.request), 0);
  EXPECT_EQ(PostNotice(without_sender.request), 0);
  ASSERT_EQ(received.notices.size(), 2u);
  const pelmarin_notice& a = received.notices[0];
  EXPECT_TRUE(a.has_sender);
  EXPECT_STREQ(a.sender, "sender01");
  EXPECT_EQ(a.kind, 5);
  EXPECT_STREQ(a.source, "Pelmarin");
  EXPECT_EQ(a.code, kFailureCode);
  EXPECT_STREQ(a.message, "AREA.DBF");
  // Compares addresses: the handler is given the caller's own blocks, not copies of them.
  EXPECT_EQ(a.report, with_sender.report);
  EXPECT_EQ(a.request, with_sender.request);
  const pelmarin_notice& b = received.notices[1];
  EXPECT_FALSE(b.has_sender);
  EXPECT_EQ(b.code, 40012);
  EXPECT_EQ(std::string(b.message), std::string(128, 'm'));
}

// A handler is registered so that the final check can tell a refusal from a delivery: each of
// these posts must return nonzero and must also leave the handler uncalled.
TEST_F(HostServicesTest, UnusableRequestsAreRefused) {
  Received received;
  pelmarin_support_set_notice_handler(&Collect, &received);
  EXPECT_NE(PostNotice(nullptr), 0);
  Notice wrong_length("s", 5, "Pelmarin", 1, "x");
  // Only the length field is overwritten; the address and the report stay valid, so the length
  // alone causes the refusal.
  int16_t length = 147;
  memcpy(wrong_length.request + PELMARIN_NOTICE_PAYLOAD_LENGTH_OFFSET, &length, 2);
  EXPECT_NE(PostNotice(wrong_length.request), 0);
  Notice no_payload("s", 5, "Pelmarin", 1, "x");
  memset(no_payload.request + PELMARIN_NOTICE_PAYLOAD_OFFSET, 0, 4);
  memset(no_payload.request + PELMARIN_NOTICE_PAYLOAD64_OFFSET, 0, 8);
  EXPECT_NE(PostNotice(no_payload.request), 0);
  // Where addresses take 64 bits, both payload fields carry one and must
  // agree; a 32-bit process reads its 32-bit field alone.
  if (sizeof(void*) > 4) {
    Notice disagreeing("s", 5, "Pelmarin", 1, "x");
    // Flipping one bit guarantees a difference whatever the address is, while both fields stay
    // different from the zeroed case above.
    disagreeing.request[PELMARIN_NOTICE_PAYLOAD_OFFSET] ^= 0x10;
    EXPECT_NE(PostNotice(disagreeing.request), 0);
  }
  EXPECT_TRUE(received.notices.empty());
}

TEST_F(HostServicesTest, NoticeIsAppendedAsAJsonLine) {
  ScratchDir dir;
  const std::string log = dir.File("notices.jsonl");
  SetEnv("PELMARIN_NOTICE_LOG", log);
  Notice first("sender01", 5, "Pelmarin", kFailureCode, "LOCATS2.DBF");
  // Covers a quote, a backslash, a control byte and a tab. The space after \x01 also ends the hex
  // escape, so the letters that follow are not read as part of it.
  Notice second(nullptr, 5, "Pelmarin", 7, "say \"hi\"\\ \x01 tab\there");
  ASSERT_EQ(PostNotice(first.request), 0);
  ASSERT_EQ(PostNotice(second.request), 0);
  const std::string text = ReadWholeFile(log);
  // Two posts give two lines in posting order, so the second did not replace the first. A missing
  // sender is the JSON value null, not an empty string, and the spaces that fill the message field
  // are dropped.
  const std::string expected =
      "{\"sender\": \"sender01\", \"kind\": 5, \"source\": \"Pelmarin\", \"code\": -2147443643, "
      "\"message\": \"LOCATS2.DBF\"}\n"
      "{\"sender\": null, \"kind\": 5, \"source\": \"Pelmarin\", \"code\": 7, "
      "\"message\": \"say \\\"hi\\\"\\\\ \\u0001 tab\\there\"}\n";
  EXPECT_EQ(text, expected);
  // The JSON is well formed: python's parser reads every line back.
  if (PythonRuns()) {
    // The line break after the import is needed: Python does not accept a for statement after a
    // semicolon on the same line.
    const std::string check =
        "python3 -c \"import json,sys\n"
        "for l in open(sys.argv[1]): d=json.loads(l); assert 'code' in d\" " +
        log;
    EXPECT_EQ(system(check.c_str()), 0);
  }
}

// Every byte that is not printable ASCII, and the quote and backslash, is
// escaped; bytes of 0x7F and above as \u00XX (the byte read as Latin-1), so
// that the line is valid JSON whatever the fields hold.
TEST_F(HostServicesTest, JsonLineEscapesEveryByte) {
  ScratchDir dir;
  const std::string log = dir.File("notices.jsonl");
  SetEnv("PELMARIN_NOTICE_LOG", log);
  std::string message;
  for (int c = 1; c < 0x20; ++c) message += static_cast<char>(c);
  // C3 A9 would be one character in UTF-8, but is expected as two escapes because each byte is
  // handled alone. The three spaces at the end are dropped as padding; the one before "end" stays.
  message += "\x7F\x80\xC3\xA9\xFF/\"\\ end   ";
  // Sender and source are four bytes each. Unlike the message, they keep their four spaces of
  // padding in the JSON line.
  Notice notice("q\"\xE9\\", 5, "P\\\x01\xFF", -1, message);
  ASSERT_EQ(PostNotice(notice.request), 0);
  const std::string expected =
      "{\"sender\": \"q\\\"\\u00e9\\\\    \", \"kind\": 5, \"source\": "
      "\"P\\\\\\u0001\\u00ff    \", \"code\": -1, \"message\": \""
      "\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\t\\n\\u000b\\u000c\\r"
      "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
      "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f"
      "\\u007f\\u0080\\u00c3\\u00a9\\u00ff/\\\"\\\\ end\"}\n";
  EXPECT_EQ(ReadWholeFile(log), expected);
  if (PythonRuns()) {
    // Decoding as ASCII raises an error on any byte from 0x80 up, so this also proves that no raw
    // high byte reached the file.
    const std::string check =
        "python3 -c \"import json,sys\n"
        "d=json.loads(open(sys.argv[1],'rb').read().decode('ascii'))\n"
        "assert d['message'].endswith(' end') and d['code'] == -1\" " +
        log;
    EXPECT_EQ(system(check.c_str()), 0);
  }
}

TEST_F(HostServicesTest, NoticeLogThatCannotBeWrittenFallsBackToStandardError) {
  ScratchDir dir;
  Notice notice("sender01", 5, "Pelmarin", kFailureCode, "AREA.DBF");
  // No directory, or a FIFO without a reader: the post does not wait, and
  // the notice is not lost.
  auto expect_on_stderr = [&](const std::string& log) {
    SCOPED_TRACE(log);
    SetEnv("PELMARIN_NOTICE_LOG", log);
    // The capture spans just this one post, so the text found must come from it. The post still
    // returns 0: falling back counts as delivered.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PostNotice(notice.request), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("AREA.DBF"), std::string::npos) << err;
  };
  expect_on_stderr(dir.File("no/such/dir/log"));
  const std::string fifo = dir.File("fifo");
  if (!pelmarin_test::FifosExist()) GTEST_SKIP() << "Windows has no FIFOs";
  // Opening a FIFO for writing normally blocks until somebody opens it for reading. Nobody does
  // here, so a post that opened it that way would hang the test.
  ASSERT_TRUE(pelmarin_test::MakeFifo(fifo));
  expect_on_stderr(fifo);
}

TEST_F(HostServicesTest, NoticeWithoutHandlerOrLogGoesToStandardError) {
  Notice notice("sender01", 5, "Pelmarin", kFailureCode, "DOCTORS2.DBF");
  testing::internal::CaptureStderr();
  EXPECT_EQ(PostNotice(notice.request), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DOCTORS2.DBF"), std::string::npos) << err;
  EXPECT_NE(err.find("Pelmarin"), std::string::npos) << err;
  EXPECT_NE(err.find("sender01"), std::string::npos) << err;
  EXPECT_NE(err.find("status 5"), std::string::npos) << err;
  // Exactly one line feed: the whole notice is a single line, ended properly.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Control characters in the fields cannot break the line.
  Notice broken("a\nb", 5, "Pel\rmar", kFailureCode, "line one\nline two\x1b[2J");
  testing::internal::CaptureStderr();
  EXPECT_EQ(PostNotice(broken.request), 0);
  const std::string line = testing::internal::GetCapturedStderr();
  // The line feeds in the sender and the message must not appear, so the one counted is the end of
  // the line. "line two" is still found, which shows that the text after a control character is
  // kept and not cut off.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(line.find("line two"), std::string::npos) << line;
}

}  // namespace
