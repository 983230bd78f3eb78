// Data-set properties (pelmarin_support_get_property, _set_property) and the
// creation of a data set with properties (pelmarin_support_create_data_set):
// values recorded and replaced, names and values refused, properties inside
// transactions, and a database made before properties existed.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/shell.h"
#include "common/process.h"
#include "common/test_backend.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;

pelmarin_file_definition Definition() {
  return MakeDefinition(16, {KeySpec{false, {{0, 8, PELMARIN_SEGMENT_STRING, 0}}}});
}

// The property's value, or "<status N>".
std::string Get(const std::string& data_set, const char* name) {
  char value[1100];
  const int32_t status = pelmarin_support_get_property(data_set.c_str(), name, value, sizeof value);
  return status == 0 ? std::string(value) : "<status " + std::to_string(status) + ">";
}

int32_t Set(const std::string& data_set, const char* name, const std::string& value) {
  return pelmarin_support_set_property(data_set.c_str(), name, value.c_str());
}

constexpr char kNone[] = "<status 4>";

// Arguments data set, name: tells 1 when the property is recorded, else 0.
PELMARIN_CHILD_ROLE(ReadsProperty) {
  if (args.size() != 2) return 2;
  char value[1100];
  const bool found =
      pelmarin_support_get_property(args[0].c_str(), args[1].c_str(), value, sizeof value) == 0;
  unsigned char reply = found ? 1 : 0;
  if (!pelmarin_test::parent::SendByte(reply)) return 3;
  return 0;
}

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMARIN_REQUIRE_BACKEND();
    ASSERT_EQ(support_test::CreateFile(data_.File("A.DBF"), Definition()), 0);
  }
  // A test that stopped halfway leaves no transaction open: it would hold
  // the data set's locks past the test.
  void TearDown() override { pelmarin_support_abort(data_.name().c_str()); }

  bool OtherProcessSees(const char* name) {
    pelmarin_test::Child c;
    c.StartRole("ReadsProperty", {data_.name(), name});
    const int seen = c.ReadByte();
    c.Wait();
    EXPECT_NE(seen, -1) << "child failed";
    return seen == 1;
  }

  pelmarin_test::ScratchDataSet data_;
};

TEST_F(PropertiesTest, SetGetAndReplace) {
  const std::string& ds = data_.name();
  EXPECT_EQ(Get(ds, "encoding"), kNone);
  ASSERT_EQ(Set(ds, "encoding", "windows-1252"), 0);
  ASSERT_EQ(Set(ds, "practice.name", "Praxis M\xC3\xBCller"), 0);
  EXPECT_EQ(Get(ds, "encoding"), "windows-1252");
  EXPECT_EQ(Get(ds, "practice.name"), "Praxis M\xC3\xBCller");
  ASSERT_EQ(Set(ds, "encoding", "utf-8"), 0);
  EXPECT_EQ(Get(ds, "encoding"), "utf-8");
  // Names compare byte for byte.
  EXPECT_EQ(Get(ds, "Encoding"), kNone);
  ASSERT_EQ(Set(ds, "empty", ""), 0);
  EXPECT_EQ(Get(ds, "empty"), "");
  // A value at the limit, and a name at its limit.
  const std::string longest(1024, 'v');
  const std::string long_name(64, 'n');
  ASSERT_EQ(Set(ds, long_name.c_str(), longest), 0);
  EXPECT_EQ(Get(ds, long_name.c_str()), longest);
  // Another process sees them.
  EXPECT_TRUE(OtherProcessSees("encoding"));
  EXPECT_FALSE(OtherProcessSees("nothing"));
  // The directory may be named without its separator, and NULL is the data
  // directory.
  std::string without = ds;
  without.pop_back();
  EXPECT_EQ(Get(without, "encoding"), "utf-8");
  ASSERT_EQ(pelmarin_support_set_data_directory(ds.c_str()), 0);
  char value[16];
  EXPECT_EQ(pelmarin_support_get_property(nullptr, "encoding", value, sizeof value), 0);
  EXPECT_STREQ(value, "utf-8");
  ASSERT_EQ(pelmarin_support_set_data_directory(nullptr), 0);
}

TEST_F(PropertiesTest, RefusedNamesAndValues) {
  const std::string& ds = data_.name();
  struct Case {
    const char* what;
    const char* name;
    std::string value;
  };
  const std::string too_long_name(65, 'n');
  const Case cases[] = {
      {"no name", nullptr, "x"},
      {"empty name", "", "x"},
      {"name of 65 bytes", too_long_name.c_str(), "x"},
      {"space in the name", "the name", "x"},
      {"slash in the name", "a/b", "x"},
      {"quote in the name", "a'b", "x"},
      {"non-ASCII name",
       "gr\xC3\xB6\xC3\x9F"
       "e",
       "x"},
      {"value of 1025 bytes", "n", std::string(1025, 'v')},
      {"1024 bytes and one more character", "n", std::string(1023, 'v') + "\xC3\xBC"},
      {"a byte that is no UTF-8", "n", "caf\xE9"},
      {"cut-off UTF-8 sequence", "n", "caf\xC3"},
      {"overlong UTF-8", "n", "\xC0\xAF"},
      {"UTF-16 surrogate", "n", "\xED\xA0\x80"},
      {"past U+10FFFF", "n", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pelmarin_support_set_property(ds.c_str(), c.name, c.value.c_str()),
              PELMARIN_STATUS_INVALID_PROPERTY);
  }
  EXPECT_EQ(pelmarin_support_set_property(ds.c_str(), "n", nullptr),
            PELMARIN_STATUS_INVALID_PROPERTY);
  EXPECT_EQ(Get(ds, "n"), kNone);
  char value[8];
  EXPECT_EQ(pelmarin_support_get_property(ds.c_str(), "a b", value, sizeof value),
            PELMARIN_STATUS_INVALID_PROPERTY);

  // A value buffer too small for the value and its zero byte.
  ASSERT_EQ(Set(ds, "seven", "1234567"), 0);
  memcpy(value, "garbage", 8);
  EXPECT_EQ(pelmarin_support_get_property(ds.c_str(), "seven", value, 7),
            PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(pelmarin_support_get_property(ds.c_str(), "seven", value, 8), 0);
  EXPECT_STREQ(value, "1234567");
  EXPECT_EQ(pelmarin_support_get_property(ds.c_str(), "seven", nullptr, 8),
            PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);

  // A data set that does not exist.
  support_test::ScratchDir empty;
  EXPECT_EQ(Get(empty.path() + "/", "encoding"), "<status 12>");
  EXPECT_EQ(Set(empty.path() + "/", "encoding", "utf-8"), PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_TRUE(empty.Entries().empty());
}

TEST_F(PropertiesTest, InsideTransactions) {
  const std::string& ds = data_.name();
  RecordFile f;
  ASSERT_EQ(f.Open(data_.File("A.DBF")), 0);
  ASSERT_EQ(Set(ds, "kept", "before"), 0);

  // Part of a write transaction: seen inside it, by nobody else before End,
  // gone with Abort.
  ASSERT_EQ(pelmarin_support_begin(ds.c_str(), 1), 0);
  ASSERT_EQ(Set(ds, "kept", "inside"), 0);
  ASSERT_EQ(Set(ds, "new", "inside"), 0);
  EXPECT_EQ(Get(ds, "kept"), "inside");
  EXPECT_FALSE(OtherProcessSees("new"));
  EXPECT_EQ(pelmarin_support_abort(ds.c_str()), 0);
  EXPECT_EQ(Get(ds, "kept"), "before");
  EXPECT_EQ(Get(ds, "new"), kNone);

  // Through a file's transaction, in a nested level that is undone and one
  // that is merged.
  ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE), 0);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  ASSERT_EQ(Set(ds, "level", "undone"), 0);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_ABORT_TRANSACTION), 0);
  EXPECT_EQ(Get(ds, "level"), kNone);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  ASSERT_EQ(Set(ds, "level", "merged"), 0);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
  // A reading level writes nothing.
  ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_READ), 0);
  EXPECT_EQ(Set(ds, "level", "read"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
  ASSERT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
  EXPECT_EQ(Get(ds, "level"), "merged");
  EXPECT_TRUE(OtherProcessSees("level"));

  // A read transaction reads them and sets none.
  ASSERT_EQ(pelmarin_support_begin(ds.c_str(), 0), 0);
  EXPECT_EQ(Get(ds, "level"), "merged");
  EXPECT_EQ(Set(ds, "level", "read"), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(pelmarin_support_end(ds.c_str()), 0);
  EXPECT_EQ(Get(ds, "level"), "merged");
}

// A database made by a build before properties: a fresh data set whose
// property table the sqlite3 shell dropped.
TEST_F(PropertiesTest, ADatabaseWithoutThePropertyTable) {
  PELMARIN_SQLITE_ONLY("the table is dropped from the data set's SQLite database");
  const pelmarin_test::ShellResult shell = pelmarin_test::Sh("sqlite3 -version");
  if (shell.status != 0) GTEST_SKIP() << "needs the sqlite3 shell: " << shell.output;
  const std::string ds = data_.name();
  const std::string database = data_.File(PELMARIN_SQLITE_DATABASE);
  const pelmarin_test::ShellResult dropped =
      pelmarin_test::Sh("sqlite3 " + pelmarin_test::Quote(database) + " 'DROP TABLE property'");
  ASSERT_EQ(dropped.status, 0) << dropped.output;

  EXPECT_EQ(Get(ds, "encoding"), kNone);
  // Set inside a transaction that is aborted: the table goes with it.
  ASSERT_EQ(pelmarin_support_begin(ds.c_str(), 1), 0);
  ASSERT_EQ(Set(ds, "encoding", "cp850"), 0);
  EXPECT_EQ(Get(ds, "encoding"), "cp850");
  ASSERT_EQ(pelmarin_support_abort(ds.c_str()), 0);
  EXPECT_EQ(Get(ds, "encoding"), kNone);
  // Set on its own: the table appears and keeps it.
  ASSERT_EQ(Set(ds, "encoding", "utf-8"), 0);
  EXPECT_EQ(Get(ds, "encoding"), "utf-8");
  const pelmarin_test::ShellResult rows = pelmarin_test::Sh(
      "sqlite3 " + pelmarin_test::Quote(database) + " 'SELECT name, value FROM property'");
  EXPECT_EQ(rows.output, "encoding|utf-8\n");
  // The record files are untouched.
  RecordFile f;
  EXPECT_EQ(f.Open(data_.File("A.DBF")), 0);
}

// ---- Creating a data set with properties ------------------------------------

struct Creation {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> properties;

  int32_t Run(const std::string& data_set) const {
    const pelmarin_file_definition def = Definition();
    std::vector<const char*> names;
    std::vector<const pelmarin_file_definition*> defs;
    for (const std::string& f : files) {
      names.push_back(f.c_str());
      defs.push_back(&def);
    }
    std::vector<const char*> pnames, pvalues;
    for (const auto& p : properties) {
      pnames.push_back(p.first.c_str());
      pvalues.push_back(p.second.c_str());
    }
    return pelmarin_support_create_data_set(
        data_set.c_str(), static_cast<int32_t>(names.size()), names.data(), defs.data(),
        static_cast<int32_t>(pnames.size()), pnames.empty() ? nullptr : pnames.data(),
        pvalues.empty() ? nullptr : pvalues.data());
  }
};

class CreateDataSetTest : public ::testing::Test {
 protected:
  void SetUp() override { PELMARIN_REQUIRE_BACKEND(); }
  void TearDown() override { pelmarin_support_abort(data.name().c_str()); }
  pelmarin_test::ScratchDataSet data;
};

TEST_F(CreateDataSetTest, FilesAndPropertiesAppearTogether) {
  const std::string& ds = data.name();
  ASSERT_EQ(
      (Creation{{"A.DBF", "B.DBF"}, {{"encoding", "utf-8"}, {"owner", "front desk"}}}.Run(ds)), 0);
  EXPECT_EQ(Get(ds, "encoding"), "utf-8");
  EXPECT_EQ(Get(ds, "owner"), "front desk");
  RecordFile a, b;
  EXPECT_EQ(a.Open(data.File("A.DBF")), 0);
  EXPECT_EQ(b.Open(data.File("B.DBF")), 0);

  // Into the existing data set: a new file, a replaced and a new property.
  ASSERT_EQ((Creation{{"C.DBF"}, {{"encoding", "cp850"}, {"site", "2"}}}.Run(ds)), 0);
  EXPECT_EQ(Get(ds, "encoding"), "cp850");
  EXPECT_EQ(Get(ds, "owner"), "front desk");
  EXPECT_EQ(Get(ds, "site"), "2");

  // A file that exists already: nothing is created, no property recorded.
  EXPECT_EQ((Creation{{"D.DBF", "A.DBF"}, {{"encoding", "utf-8"}, {"late", "x"}}}.Run(ds)),
            PELMARIN_STATUS_FILE_EXISTS);
  EXPECT_EQ(Get(ds, "encoding"), "cp850");
  EXPECT_EQ(Get(ds, "late"), kNone);
  RecordFile d;
  EXPECT_EQ(d.Open(data.File("D.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);

  // No properties at all.
  EXPECT_EQ((Creation{{"E.DBF"}, {}}.Run(ds)), 0);

  // Inside a transaction of this thread on the data set.
  ASSERT_EQ(pelmarin_support_begin(ds.c_str(), 1), 0);
  EXPECT_EQ((Creation{{"F.DBF"}, {}}.Run(ds)), PELMARIN_STATUS_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(pelmarin_support_end(ds.c_str()), 0);
}

TEST_F(CreateDataSetTest, RefusedPropertiesCreateNothing) {
  const std::string& ds = data.name();
  const Creation refused[] = {
      {{"A.DBF"}, {{"bad name", "x"}}},
      {{"A.DBF"}, {{"encoding", std::string(1025, 'v')}}},
      {{"A.DBF"}, {{"encoding", "utf-8"}, {"encoding", "cp850"}}},
  };
  for (const Creation& c : refused) {
    EXPECT_EQ(c.Run(ds), PELMARIN_STATUS_INVALID_PROPERTY);
  }
  RecordFile a;
  EXPECT_EQ(a.Open(data.File("A.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);
  const pelmarin_file_definition def = Definition();
  const char* names[] = {"A.DBF"};
  const pelmarin_file_definition* defs[] = {&def};
  EXPECT_EQ(pelmarin_support_create_data_set(ds.c_str(), 1, names, defs, 1, nullptr, nullptr),
            PELMARIN_STATUS_INVALID_OPERATION);
  EXPECT_EQ(pelmarin_support_create_data_set(ds.c_str(), 1, names, defs, -1, nullptr, nullptr),
            PELMARIN_STATUS_INVALID_OPERATION);
  EXPECT_EQ(a.Open(data.File("A.DBF")), PELMARIN_STATUS_FILE_NOT_FOUND);
}

}  // namespace
