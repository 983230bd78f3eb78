// Text through the export document and standard JSON tools: every byte of
// every text field in windows-1252, multibyte text in utf-8, exported,
// rewritten by jq and by Python's json module, imported into a fresh data
// set and compared byte for byte; and the documents import refuses whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "cli/shell.h"
#include "common/test_util.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::Quote;
using pelmarin_test::ReadFile;
using pelmarin_test::RunCli;
using pelmarin_test::RunResult;
using pelmarin_test::Sh;
using pelmarin_test::ShellResult;
using pelmarin_test::TempDir;
using pelmarin_test::WriteFile;

// ---- What a data set holds, read through the library ----------------------

struct Stored {
  std::vector<DoctorRecord> doctors;
  std::vector<LocationRecord> locations;
  std::vector<AreaRecord> areas;
  // links[i] belongs to areas[i]. ReadStored adds an empty entry here with each area, so an area
  // without links still has its place.
  std::vector<std::vector<AreaLocationEntry>> links;  // per area

  // Every record's bytes, in key order.
  std::string Bytes() const {
    std::string out;
    // Whole structs are appended, numbers and padding included, so two data sets give equal
    // strings only if the non-text fields agree as well.
    auto add = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    for (const auto& d : doctors) add(&d, sizeof d);
    for (const auto& l : locations) add(&l, sizeof l);
    // An area's links follow it directly, so a link that moved to another area changes the result
    // even if the same links exist overall.
    for (std::size_t i = 0; i < areas.size(); ++i) {
      add(&areas[i], sizeof areas[i]);
      for (const auto& e : links[i]) add(&e, sizeof e);
    }
    return out;
  }
};

// Marks the end of a page: the callers zero the page before a list call and take the first entry
// that is still all zero as the end.
bool Filled(const void* p, std::size_t n) { return !pelmarin_test::AllZero(p, n); }

// Reads every record of dir in a child process (the library opens the files
// of one directory per process) and sends them back through a pipe.
Stored ReadStored(const std::string& dir) {
  int fds[2];
  Stored stored;
  if (pipe(fds) != 0) return stored;
  // The child does all the library calls, so this process can read several directories one after
  // another, each in a process of its own.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "wb");
    pelmarin_support_set_data_directory(dir.c_str());
    // One message on the pipe is a kind byte followed by the raw struct. No length is sent,
    // because the parent is the same program and takes the size from the kind.
    auto put = [out](char kind, const void* p, std::size_t n) {
      std::fputc(kind, out);
      std::fwrite(p, 1, n, out);
    };
    // One buffer serves all three listings: the area name uses all 20 bytes, the doctor and
    // location codes the first 8.
    char key[20];
    std::memset(key, ' ', sizeof key);
    int32_t mode = PELMARIN_LIST_FIRST;
    for (;;) {
      DoctorListEntry page[16];
      // Without this, leftover stack bytes behind the last entry would pass Filled and be taken
      // for records.
      std::memset(page, 0, sizeof page);
      // The call works on a copy, so key stays as it was whatever happens to the argument.
      char k[8];
      std::memcpy(k, key, 8);
      // _exit skips the exit handlers and the unflushed stdio buffers inherited from the test
      // process. The status 3 makes the check after waitpid fail in the parent.
      if (doctor_list2(0, 0, mode, k, 0, page, 16) != PELMARIN_OK) _exit(3);
      int n = 0;
      // The list yields DoctorListEntry values, not records, so each doctor is read again by its
      // code to get the full DoctorRecord. Locations and areas come complete from their lists.
      for (; n < 16 && Filled(&page[n], sizeof page[n]); ++n) {
        DoctorRecord d;
        std::memcpy(k, page[n].code, 8);
        if (doctor_read1by_code(k, &d) != PELMARIN_OK) _exit(3);
        put('D', &d, sizeof d);
      }
      // A page that isn't full is the last one. With 255 doctors there are 15 full pages and then
      // one of 15; with exactly 16, a second, empty page ends the loop.
      if (n < 16) break;
      // The next page starts after the last entry of this one, so the loop moves on only if the
      // listing is in key order.
      std::memcpy(key, page[15].code, 8);
      mode = PELMARIN_LIST_AFTER;
    }
    mode = PELMARIN_LIST_FIRST;
    for (;;) {
      LocationRecord page[16];
      std::memset(page, 0, sizeof page);
      char k[8];
      std::memcpy(k, key, 8);
      if (location_list1(0, 0, mode, k, 0, page, 16) != PELMARIN_OK) _exit(3);
      int n = 0;
      for (; n < 16 && Filled(&page[n], sizeof page[n]); ++n) put('L', &page[n], sizeof page[n]);
      if (n < 16) break;
      std::memcpy(key, page[15].code, 8);
      mode = PELMARIN_LIST_AFTER;
    }
    mode = PELMARIN_LIST_FIRST;
    for (;;) {
      AreaRecord page[16];
      std::memset(page, 0, sizeof page);
      char k[20];
      std::memcpy(k, key, 20);
      if (area_list1(mode, k, page, 16) != PELMARIN_OK) _exit(3);
      int n = 0;
      for (; n < 16 && Filled(&page[n], sizeof page[n]); ++n) {
        put('A', &page[n], sizeof page[n]);
        // The links go out right after their area and before the next one. The parent relies on
        // this order, since a link message doesn't say which area it belongs to.
        AreaLocationEntry links[300];
        std::memset(links, 0, sizeof links);
        if (area_get_locations(page[n].unique, links, 300) != PELMARIN_OK) _exit(3);
        for (int i = 0; i < 300 && Filled(&links[i], sizeof links[i]); ++i) {
          put('K', &links[i], sizeof links[i]);
        }
      }
      if (n < 16) break;
      std::memcpy(key, page[15].name, 20);
      mode = PELMARIN_LIST_AFTER;
    }
    // Closing flushes the records still in the stdio buffer. _exit doesn't do that, so the order
    // of these two lines matters.
    std::fclose(out);
    _exit(0);
  }
  // The parent must drop its own write end: read reports the end of the data only when no writer
  // is left, and the loop below would otherwise wait forever.
  close(fds[1]);
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  // The pipe is drained before waitpid. Waiting first could hang, because a child with more data
  // than the pipe holds blocks until someone reads it.
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed child is recorded as a test failure, but the records that arrived are still decoded
  // and returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reading " << dir;
  for (std::size_t at = 0; at < bytes.size();) {
    char kind = bytes[at++];
    // Copies the next struct out and moves past it. memcpy is needed because a struct starts at
    // whatever offset the messages before it leave, with no regard to alignment.
    auto take = [&](void* p, std::size_t size) {
      std::memcpy(p, bytes.data() + at, size);
      at += size;
    };
    if (kind == 'D') {
      stored.doctors.emplace_back();
      take(&stored.doctors.back(), sizeof(DoctorRecord));
    } else if (kind == 'L') {
      stored.locations.emplace_back();
      take(&stored.locations.back(), sizeof(LocationRecord));
    } else if (kind == 'A') {
      stored.areas.emplace_back();
      take(&stored.areas.back(), sizeof(AreaRecord));
      // Keeps links the same length as areas, and makes this area the one that the following link
      // messages are added to.
      stored.links.emplace_back();
    } else {
      // The remaining kind is 'K', a link, which goes to the area received last.
      stored.links.back().emplace_back();
      take(&stored.links.back().back(), sizeof(AreaLocationEntry));
    }
  }
  return stored;
}

// ---- Documents made here, independently of the command ---------------------

// The Unicode code points of windows-1252 bytes 0x80..0x9F (0xA0..0xFF are
// their own values); the five bytes the code page leaves out stand for the
// C1 control of the same value.
const uint32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one to three bytes, which covers code points up to 0xFFFF. That is enough here: the
// largest value passed in is 0x2122, from the table above.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // For 0x20AC the three parts are 0x2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Cp1252ToUtf8(const std::string& bytes) {
  std::string out;
  // The byte must be unsigned: as a signed char, 0x80 and above would be negative and miss the
  // table. 0x80 becomes U+20AC by way of the table, while 0xE9 is passed on as U+00E9 and comes
  // out as C3 A9.
  for (unsigned char b : bytes) {
    AppendUtf8(&out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  // Unsigned again, since with a signed char each byte of a multibyte character would count as
  // below 0x20 and be escaped as a control.
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The text of a field: its bytes up to the first zero byte, without
// trailing spaces (the rest is padding).
std::string Text(std::string field) {
  // The cut at the zero comes before the trimming, so that spaces in front of the zero go too:
  // "AB", a space, a zero and any rest give "AB". A field filled to its full width has no zero and
  // is kept whole.
  std::size_t zero = field.find('\0');
  if (zero != std::string::npos) field.resize(zero);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  return field;
}

struct TextField {
  // The name of the struct member, which is also the name of the field in the document.
  const char* key;
  std::size_t offset;
  std::size_t width;
};

// Takes the document key, offset and width from one member name, so the three can't disagree. It
// works only for char array members, whose sizeof is the width in bytes.
#define PELMARIN_TEXT(type, field) \
  TextField { #field, offsetof(type, field), sizeof(type::field) }
// The record's key must stay first in each of these tables: Plan and ExpectHolds use element 0 to
// identify a record.
const std::vector<TextField> kDoctorText = {
    PELMARIN_TEXT(DoctorRecord, code),      PELMARIN_TEXT(DoctorRecord, id),
    PELMARIN_TEXT(DoctorRecord, text_a),    PELMARIN_TEXT(DoctorRecord, text_b),
    PELMARIN_TEXT(DoctorRecord, text_c),    PELMARIN_TEXT(DoctorRecord, text_d),
    PELMARIN_TEXT(DoctorRecord, text_e),    PELMARIN_TEXT(DoctorRecord, tag1_text),
    PELMARIN_TEXT(DoctorRecord, tag2_text), PELMARIN_TEXT(DoctorRecord, tag3_text),
    PELMARIN_TEXT(DoctorRecord, tag4_text), PELMARIN_TEXT(DoctorRecord, tag5_text),
    PELMARIN_TEXT(DoctorRecord, tag7_text), PELMARIN_TEXT(DoctorRecord, tag8_text),
    PELMARIN_TEXT(DoctorRecord, mark)};
const std::vector<TextField> kLocationText = {PELMARIN_TEXT(LocationRecord, code),
                                              PELMARIN_TEXT(LocationRecord, text)};
const std::vector<TextField> kAreaText = {PELMARIN_TEXT(AreaRecord, name),
                                          PELMARIN_TEXT(AreaRecord, text)};
#undef PELMARIN_TEXT

// The stored bytes of one field of record i. fill(i, k) is the byte (or for
// utf-8 the text) at position k; keys get the record's number after their
// first character, so that they stay unique without regard to letter case.
using Filler = std::string (*)(std::size_t record, std::size_t position);

// The result depends only on the arguments, so Plan can call it again for the same key and get the
// same bytes. For a key under EveryByte, record 7 gives byte 8, then "007", then byte 10 and so
// on.
std::string FieldValue(const TextField& f, std::size_t record, Filler fill, bool is_key) {
  std::string value;
  for (std::size_t k = 0;; ++k) {
    std::string next = fill(record, k);
    // The number replaces the piece at position 1, whatever its length, and the filler goes on at
    // position 2. Three digits keep the keys distinct for up to 1000 records.
    if (is_key && k == 1) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%03zu", record);
      next = digits;
    }
    // Stops before a piece that doesn't fit whole, so a multibyte character is not cut in two. The
    // value may then be shorter than the field: in an 8-byte code, Multibyte record 1 has three
    // bytes, "001" and no room for the four-byte clef, which leaves 6.
    if (value.size() + next.size() > f.width) break;
    value += next;
  }
  return value;
}

// A document of n doctors, locations and areas (each area linking the
// location of its number), and the records the data set should then hold,
// keyed by their first field. to_text turns stored bytes into the document's
// text.
struct Planned {
  std::string document;
  std::map<std::string, std::string> expected;  // "L" + code -> the texts of its fields
};

Planned Plan(std::size_t n, Filler fill, std::string (*to_text)(const std::string&)) {
  Planned plan;
  // Builds the JSON object and the expected entry from the same value, so both describe the same
  // stored bytes.
  auto object = [&](const char* kind, const std::vector<TextField>& fields, std::size_t i,
                    const std::string& extra) {
    std::string json = "{", expected;
    for (const TextField& f : fields) {
      bool is_key = std::strcmp(f.key, "code") == 0 || std::strcmp(f.key, "name") == 0;
      std::string value = FieldValue(f, i, fill, is_key);
      // Each field ends in a comma, so extra must not be empty, or the object would end in a comma
      // and not be valid JSON.
      json += JsonString(f.key) + ": " + JsonString(to_text(value)) + ", ";
      // The expected side takes the bytes before to_text, so the comparison is with what the
      // encoding should store and not with the document's UTF-8.
      expected += Text(value) + '\n';
    }
    json += extra + "}";
    // Trimmed in the same way as FirstField trims a stored key, or the lookup in ExpectHolds would
    // miss.
    std::string first = FieldValue(fields[0], i, fill, true);
    while (!first.empty() && first.back() == ' ') first.pop_back();
    // The kind letter is needed because doctor i and location i have the same code.
    plan.expected[kind + first] = expected;
    return json;
  };
  std::string doctors, locations, areas;
  for (std::size_t i = 0; i < n; ++i) {
    const char* sep = i == 0 ? "" : ",\n";
    doctors += sep + object("D", kDoctorText, i, "\"flags\": " + std::to_string(i));
    locations += sep + object("L", kLocationText, i, "\"flags\": 1");
    // The same call that made the code of location i, so the link names a location in this
    // document.
    const std::string link = to_text(FieldValue(kLocationText[0], i, fill, true));
    // unique is i + 1 and the link's value is i. ExpectHolds relies on this difference of one to
    // tell that a link is under its own area.
    areas += sep + object("A", kAreaText, i,
                          "\"unique\": " + std::to_string(i + 1) + ", \"links\": [{\"code\": " +
                              JsonString(link) + ", \"value\": " + std::to_string(i) + "}]");
  }
  plan.document = "{\"format\": \"pelmarin-export\", \"version\": 2, \"doctors\": [\n" + doctors +
                  "], \"locations\": [\n" + locations + "], \"areas\": [\n" + areas + "]}\n";
  return plan;
}

// The text fields of a stored record, one a line, as Plan expects them.
std::string FieldsOf(const void* record, const std::vector<TextField>& fields) {
  std::string out;
  for (const TextField& f : fields) {
    // A field may itself contain the byte 0x0A. That does no harm, because the string is only
    // compared as a whole with one built the same way and is not split into lines.
    out += Text(std::string(static_cast<const char*>(record) + f.offset, f.width)) + '\n';
  }
  return out;
}

std::string FirstField(const void* record, const TextField& f) {
  // Only trailing spaces are removed, unlike in Text: a key padded with zero bytes would not be
  // found in the plan.
  std::string s(static_cast<const char*>(record) + f.offset, f.width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void ExpectHolds(const Stored& stored, const Planned& plan) {
  std::size_t seen = 0;
  auto check = [&](const char* kind, const void* record, const std::vector<TextField>& fields) {
    auto it = plan.expected.find(kind + FirstField(record, fields[0]));
    // In a lambda, ASSERT leaves just the lambda. The loop goes on with the next record, and the
    // unknown one is not counted in seen.
    ASSERT_NE(it, plan.expected.end()) << kind << " " << FirstField(record, fields[0]);
    EXPECT_EQ(FieldsOf(record, fields), it->second) << kind << " " << it->first;
    ++seen;
  };
  for (const auto& d : stored.doctors) check("D", &d, kDoctorText);
  for (const auto& l : stored.locations) check("L", &l, kLocationText);
  for (std::size_t i = 0; i < stored.areas.size(); ++i) {
    check("A", &stored.areas[i], kAreaText);
    ASSERT_EQ(stored.links[i].size(), 1u);
    // For example, the area with unique 1 must hold a link with value 0.
    EXPECT_EQ(stored.links[i][0].value, static_cast<uint16_t>(stored.areas[i].unique - 1));
  }
  // The lookups find records that were not planned; this count finds planned ones that are absent.
  // 255 of each kind make 765 entries.
  EXPECT_EQ(seen, plan.expected.size());
}

// Every byte 0x01..0xFF: byte (record + position) % 255 + 1, so that each
// position of each field sees every byte over 255 records.
std::string EveryByte(std::size_t record, std::size_t position) {
  // Zero is left out because it would end the text. Record 254 has 255 at position 0 and wraps to
  // 1 at position 1.
  return std::string(1, static_cast<char>((record + position) % 255 + 1));
}

// For utf-8, where the stored bytes are already the document's text.
std::string AsIs(const std::string& s) { return s; }

// Text of one to four bytes a character, from several scripts.
std::string Multibyte(std::size_t record, std::size_t position) {
  static const char* const kPieces[] = {
      "\xC3\xA9",          // é
      "\xE2\x82\xAC",      // €
      "\xE6\x97\xA5",      // 日
      "\xF0\x9D\x84\x9E",  // musical G clef, outside the basic plane
      "\xCE\xA9",          // Ω
      "\xD0\x96",          // Ж
      "a",
      "\"",
      "\\",
      "\x01",
  };
  // Returns whole characters, which together with the fit test in FieldValue keeps each value
  // valid UTF-8. The quote, the backslash and 0x01 also make JsonString use its escapes.
  return kPieces[(record + position) % (sizeof kPieces / sizeof kPieces[0])];
}

struct RoundTrip {
  const char* name;
  const char* encoding;
  // EveryByte needs 255 records for each position to go through all its values.
  std::size_t records;
  Filler fill;
  // Must match encoding: it gives the UTF-8 for bytes stored in that encoding.
  std::string (*to_text)(const std::string&);
};

TEST(CliTextTest, ExportsRewrittenByStandardToolsImportToTheSameBytes) {
  if (Sh("jq --version").status != 0 || Sh("python3 --version").status != 0) {
    GTEST_SKIP() << "jq and python3 are needed (scripts/test installs them)";
  }
  const RoundTrip cases[] = {
      {"every byte, windows-1252", "windows-1252", 255, EveryByte, Cp1252ToUtf8},
      {"multibyte text, utf-8", "utf-8", 20, Multibyte, AsIs},
  };
  const std::pair<const char*, std::string> tools[] = {
      {"as exported", "cat"},
      {"jq", "jq ."},
      {"python json", "python3 -c 'import json,sys; json.dump(json.load(sys.stdin), sys.stdout)'"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::map<std::string, std::string> env = {{"PELMARIN_ENCODING", c.encoding}};
    const std::string source = tmp.File("source");
    ASSERT_EQ(RunCli({"init", source}, env).status, 0);
    Planned plan = Plan(c.records, c.fill, c.to_text);
    WriteFile(tmp.File("planned.json"), plan.document);
    RunResult r = RunCli({"--data", source, "import", tmp.File("planned.json")}, env);
    ASSERT_EQ(r.status, 0) << r;
    const Stored original = ReadStored(source);
    // Checks the first import against the plan before anything is exported. Otherwise an import
    // and an export that were wrong in matching ways would still agree in the round trip.
    ExpectHolds(original, plan);

    r = RunCli({"--data", source, "export", "--out", tmp.File("export.json")}, env);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(ReadFile(tmp.File("export.json")).find("\"encoding\": \"" + std::string(c.encoding)),
              std::string::npos);
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.first);
      const std::string rewritten = tmp.File(std::string("rewritten-") + tool.first);
      // The paths need quoting because tool names such as "python json" contain a space.
      ShellResult sh =
          Sh(tool.second + " < " + Quote(tmp.File("export.json")) + " > " + Quote(rewritten));
      ASSERT_EQ(sh.status, 0) << sh.output;
      const std::string target = tmp.File(std::string("target-") + tool.first);
      ASSERT_EQ(RunCli({"init", target}, env).status, 0);
      r = RunCli({"--data", target, "import", rewritten}, env);
      ASSERT_EQ(r.status, 0) << r;
      Stored copy = ReadStored(target);
      EXPECT_EQ(copy.doctors.size(), c.records);
      // With EXPECT_TRUE a failure prints the short message and not two long binary strings.
      EXPECT_TRUE(copy.Bytes() == original.Bytes()) << "the records differ";
    }
    // Standard input and output work as the files do.
    const std::string piped = tmp.File("piped");
    ASSERT_EQ(RunCli({"init", piped}, env).status, 0);
    // A variable set in front of a command applies to that command only, so each side of the pipe
    // sets the encoding for itself.
    ShellResult sh =
        Sh("PELMARIN_ENCODING=" + std::string(c.encoding) + " " + Quote(PELMARIN_CLI_PATH) +
           " --data " + Quote(source) + " export --out - | PELMARIN_ENCODING=" + c.encoding + " " +
           Quote(PELMARIN_CLI_PATH) + " --data " + Quote(piped) + " import -");
    ASSERT_EQ(sh.status, 0) << sh.output;
    EXPECT_TRUE(ReadStored(piped).Bytes() == original.Bytes());
  }
}

// Documents of version 1, written by earlier builds, hold byte strings:
// \u0080..\u00FF are single bytes, the rest UTF-8. They import byte for byte
// into a data set of any single-byte encoding.
TEST(CliTextTest, Version1DocumentsImportByteForByte) {
  TempDir tmp;
  const std::string doc =
      "{\"pelmarin_export\": 1, \"locations\": [{\"code\": \"L\\u00c9\", \"flags\": 1, "
      "\"text\": \"Caf\\u00e9 Gr\xC3\xBCn \\u0081\\u00ff \\\\u00e9 \\u20ac\"}], \"areas\": "
      "[{\"unique\": 1, \"name\": \"N\\u00f8rd\", \"text\": \"\", \"links\": [{\"code\": "
      "\"L\\u00c9\", \"value\": 2}]}]}";
  WriteFile(tmp.File("v1.json"), doc);
  // The byte E9 is é in windows-1252 but another character in cp850. An import that converted
  // through Unicode would therefore store different bytes in the second data set.
  for (const char* encoding : {"windows-1252", "cp850"}) {
    SCOPED_TRACE(encoding);
    const std::string data = tmp.File(std::string("data-") + encoding);
    ASSERT_EQ(RunCli({"init", "--encoding", encoding, data}).status, 0);
    RunResult r = RunCli({"--data", data, "--encoding", encoding, "import", tmp.File("v1.json")});
    ASSERT_EQ(r.status, 0) << r;
    Stored stored = ReadStored(data);
    ASSERT_EQ(stored.locations.size(), 1u);
    EXPECT_EQ(Text(std::string(stored.locations[0].code, 8)), "L\xC9");
    // \u00e9 one byte, raw UTF-8 as it stands, an escaped backslash kept, and
    // other escapes as UTF-8.
    EXPECT_EQ(Text(std::string(stored.locations[0].text, 30)),
              "Caf\xE9 Gr\xC3\xBCn \x81\xFF \\u00e9 \xE2\x82\xAC");
    ASSERT_EQ(stored.areas.size(), 1u);
    EXPECT_EQ(Text(std::string(stored.areas[0].name, 20)), "N\xF8rd");
    ASSERT_EQ(stored.links[0].size(), 1u);
    EXPECT_EQ(Text(std::string(stored.links[0][0].code, 8)), "L\xC9");
  }
}

TEST(CliTextTest, ImportRefusesWholeDocumentsItCannotTakeAndWritesNothing) {
  TempDir tmp;
  // Recording no encoding, so that each case names its own.
  const std::string data = tmp.File("data");
  pelmarin_test::CreateStandardFilesOrFail(data);
  // Leaves the object open for each case to finish. It is 44 characters long, which puts the
  // number 1e400 in its case at column 83.
  const std::string header = "{\"format\": \"pelmarin-export\", \"version\": 2, ";
  // A record that could be imported on its own. Where it stands beside a bad one, a partial import
  // would leave L1 behind and fail the check for an empty data set.
  const std::string good = "{\"code\": \"L1\", \"text\": \"fine\"}";
  struct Refused {
    const char* name;
    std::string document;
    const char* encoding;
    // Only a part of the error output, looked up with find, so a case can leave out the beginning
    // or the end.
    const char* message;
  };
  const Refused cases[] = {
      {"no header", "{\"locations\": [" + good + "]}", "windows-1252",
       "not a pelmarin export: the header \"format\": \"pelmarin-export\" is missing"},
      {"another format", "{\"format\": \"other\", \"version\": 2, \"locations\": []}",
       "windows-1252", "not a pelmarin export"},
      {"no version", "{\"format\": \"pelmarin-export\", \"locations\": [" + good + "]}",
       "windows-1252", "the header has no \"version\" number"},
      {"unknown version",
       "{\"format\": \"pelmarin-export\", \"version\": 3, \"locations\": [" + good + "]}",
       "windows-1252",
       "version 3 of the export format is not known; this pelmarin reads versions 1 and 2"},
      {"version 1, bytes that utf-8 cannot hold",
       "{\"pelmarin_export\": 1, \"locations\": [" + good +
           ", {\"code\": \"L\\u00e9\", \"text\": \"Caf\\u00e9\"}]}",
       "utf-8",
       "version 1 text that utf-8 cannot hold: location #2 'L\\xE9': code is not valid utf-8 (at "
       "offset 1); location #2 'L\\xE9': text is not valid utf-8 (at offset 3); nothing was "
       "imported (--encoding windows-1252 reads every byte)"},
      {"version 1 of another number", "{\"pelmarin_export\": 7, \"locations\": []}", "windows-1252",
       "version 7 of the export format is not known"},
      {"not storable in windows-1252",
       header + "\"locations\": [" + good + ", {\"code\": \"L2\", \"text\": \"\\u03a9\"}]}",
       "windows-1252",
       "text that windows-1252 cannot store: location #2 'L2': text holds '\xCE\xA9' (U+03A9), "
       "which windows-1252 cannot store; nothing was imported"},
      {"link code not storable in cp850",
       header + "\"locations\": [" + good +
           "], \"areas\": [{\"name\": \"North\", \"links\": [{\"code\": \"\xE2\x82\xAC\"}]}]}",
       "cp850",
       "area #1 'North': link #1: code holds '\xE2\x82\xAC' (U+20AC), which cp850 cannot store"},
      {"many not storable",
       header +
           "\"doctors\": [{\"code\": \"D1\", \"text_a\": \"\\u4e00\"}, {\"code\": \"D2\", "
           "\"id\": \"\\u4e00\"}, {\"code\": \"\\u4e00\"}, {\"code\": \"D4\", \"mark\": "
           "\"\\u4e00\"}], \"locations\": [" +
           good + "]}",
       "iso-8859-1",
       "doctor #3 '\xE4\xB8\x80': code holds '\xE4\xB8\x80' (U+4E00), which "
       "iso-8859-1 cannot store; and 1 more; nothing was imported"},
      {"text that is not UTF-8",
       header + "\"locations\": [{\"code\": \"L1\", \"text\": \"\xE9\"}]}", "windows-1252",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"an unpaired surrogate", header + "\"locations\": [{\"code\": \"\\ud800\"}]}", "utf-8",
       "surrogate"},
      // Checked before the document is built, which would recurse as deep.
      {"nested far deeper than an export",
       header + "\"locations\": [" + std::string(100000, '[') + std::string(100000, ']') + "]}",
       "windows-1252", "nested deeper (more than 5 levels of objects and arrays)"},
      {"nested one level deeper than an export",
       header + "\"areas\": [{\"name\": \"A\", \"links\": [{\"code\": [\"L1\"]}]}]}",
       "windows-1252", "nested deeper"},
      {"a number too large for any field",
       header + "\"locations\": [{\"code\": \"L1\", \"flags\": 1e400}]}", "windows-1252",
       "line 1, column 83: the number 1e400 is too large for any field"},
      {"a fraction", header + "\"locations\": [" + good + ", {\"code\": \"L2\", \"flags\": 1.5}]}",
       "windows-1252",
       "numbers that do not fit their fields: location #2 'L2': flags must be an integer from 0 "
       "to 65535, not 1.5; nothing was imported"},
      {"flags out of range", header + "\"doctors\": [{\"code\": \"D1\", \"flags\": 65536}]}",
       "windows-1252", "doctor #1 'D1': flags must be an integer from 0 to 65535, not 65536"},
      {"a number as a string", header + "\"doctors\": [{\"code\": \"D1\", \"flags\": \"1\"}]}",
       "windows-1252", "flags must be an integer from 0 to 65535, not a string"},
      {"a link value out of range",
       header + "\"areas\": [{\"name\": \"North\", \"links\": [{\"code\": \"L1\", "
                "\"value\": -1}]}]}",
       "windows-1252",
       "area #1 'North': link #1: value must be an integer from 0 to 65535, not -1"},
      {"an area number out of range",
       header + "\"areas\": [{\"unique\": 4294967296, \"name\": \"North\"}]}", "windows-1252",
       "area #1 'North': unique must be an integer from -2147483648 to 2147483647, not "
       "4294967296"},
  };
  // All cases share one data set, which works because each must leave it empty. If one did write
  // records, the cases after it would fail too.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp.File("doc.json"), c.document);
    RunResult r =
        RunCli({"--data", data, "--encoding", c.encoding, "import", tmp.File("doc.json")});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    // The whole report must be one line, even when it lists several problems.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    Stored stored = ReadStored(data);
    EXPECT_TRUE(stored.doctors.empty() && stored.locations.empty() && stored.areas.empty());
  }
}

}  // namespace
