// The data set's text encoding as the data set records it (the property
// "encoding"), and what the command does with it: every command reads and
// writes text in it, refuses an --encoding or PELMARIN_ENCODING that names
// another, and a data set that records none behaves as before until
// set-encoding records one.
#include "data_encoding.h"

#include <cstdio>

#include "cli.h"
#include "json.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "record_file.h"
#include "standard_files.h"
#include "text_encoding.h"
#include "transaction.h"

namespace pelmarin_cli {

namespace {

// Keeps the text encoding of a command in step with the name the data set holds as a property.
// ResolveDataEncoding reads that name, checks it against the one the user gave and only then makes
// it the encoding in force. RunSetEncoding works the other way: it walks all stored text through
// FindText, which cuts each record into fields with ForEachText and tests each field with BadByte,
// and it writes the property only when no walk failed and nothing was found. Encodings are
// compared as the pointers TextEncoding::Find returns, where null means an unknown name.
constexpr char kEncodingProperty[] = "encoding";
// Records named in messages, per file.
constexpr std::size_t kShownRecords = 3;

// The cp1252 of a name as the command spells it ("windows-1252").
std::string Named(const std::string& name) {
  // A name Find does not know comes back as it was given, so a message can still quote it.
  const TextEncoding* known = TextEncoding::Find(name);
  return known != nullptr ? known->name() : name;
}

// The text fields of the records of the five files as the library reads
// them into its caller structures: name and offset in the record, width.
struct TextSpot {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

// The lists are function statics, so the returned reference stays valid. A file without a list
// here gets the empty one, and the walk then finds nothing wrong in it: a new text field must be
// added here or it goes unchecked. The gaps between spots, such as bytes 8 and 9 of a doctor, hold
// no listed text and are not tested.
const std::vector<TextSpot>& TextSpots(const std::string& file) {
  static const std::vector<TextSpot> doctors = {
      {"code", 0, 8},      {"text_a", 10, 30},  {"text_b", 40, 30}, {"text_c", 70, 30},
      {"text_d", 100, 10}, {"text_e", 110, 20}, {"mark", 130, 1}};
  static const std::vector<TextSpot> ancillary = {{"code", 0, 8}, {"id", 8, 20}};
  static const std::vector<TextSpot> locations = {{"code", 0, 8}, {"text", 18, 30}};
  static const std::vector<TextSpot> areas = {{"name", 0, 20}, {"text", 20, 60}};
  static const std::vector<TextSpot> links = {{"code", 4, 8}};
  static const std::vector<TextSpot> none;
  if (file == "DOCTORS2.DBF") return doctors;
  if (file == "DOCANCIL.DBF") return ancillary;
  if (file == "LOCATS2.DBF") return locations;
  if (file == "AREA.DBF") return areas;
  if (file == "AREALOC.DBF") return links;
  return none;
}

// Low byte first, put together byte by byte, so p needs no alignment and the host's byte order
// does not matter. The bytes 2C 01 give 300, and FF FF gives -1 through the cast to a signed type.
int16_t Int16At(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

// The bytes of a field as shown: up to the first zero byte, without
// trailing spaces.
std::string Shown(const unsigned char* p, std::size_t width) { return FieldText(p, width); }

// Calls visit(name, bytes) for each text field of a record of file; for the
// ancillary record also the seven tagged fields: the first entry of each
// tag in a chain cut where an entry does not fit, its data cut to the
// field's width.
template <typename Visit>
void ForEachText(const std::string& file, const unsigned char* record, std::size_t length,
                 Visit visit) {
  for (const TextSpot& t : TextSpots(file)) {
    // A field that would run past the end of a short record is skipped, so nothing outside the
    // record is read.
    if (t.offset + t.width <= length) visit(t.name, Shown(record + t.offset, t.width));
  }
  // 286 is the 30 bytes before the tagged area plus its 256 bytes; a shorter record does not hold
  // the whole area.
  if (file != "DOCANCIL.DBF" || length < 286) return;
  constexpr int kCapacity = 256;
  const unsigned char* area = record + 30;
  const int used_stored = Int16At(record + 28);
  int used = 0;
  // Finds where the usable chain ends. An entry is one tag byte, two length bytes and the data, so
  // data lengths 4 and 3 put the boundaries at 0, 7 and 13. A stored length of 13 ends the walk
  // there; a stored length of 10 falls on no boundary, and the walk goes on until an entry does
  // not fit.
  for (int at = 0;;) {
    if (at == used_stored) {
      used = at;
      break;
    }
    // The three header bytes must fit before the length is read: at 253 they are the last three
    // bytes of the area, at 254 they would run over.
    if (at > kCapacity - 3) {
      used = at;
      break;
    }
    const int l = Int16At(area + at + 1);
    // A negative length would move the walk backwards, or with -3 hold it in place for ever, so it
    // ends the chain. At position 200 a length of 53 ends exactly at 256 and fits; 54 does not.
    if (l < 0 || at + l + 3 > kCapacity) {
      used = at;
      break;
    }
    at += l + 3;
  }
  static const struct {
    unsigned char tag;
    const char* name;
    std::size_t width;
  } kTags[] = {{1, "tag1_text", 60}, {2, "tag2_text", 60}, {3, "tag3_text", 40},
               {4, "tag4_text", 2},  {5, "tag5_text", 10}, {8, "tag8_text", 10},
               {7, "tag7_text", 20}};
  // Entries with a tag that is not in the table, such as 6, are passed over and never tested.
  for (const auto& t : kTags) {
    // Takes the same steps as the loop above, so it lands on used exactly; that is why != is
    // enough and the lengths need no second check. If the two loops ever step differently, this
    // one can run out of the area.
    for (int at = 0; at != used; at += Int16At(area + at + 1) + 3) {
      if (area[at] != t.tag) continue;
      const std::size_t l = static_cast<std::size_t>(Int16At(area + at + 1));
      visit(t.name, Shown(area + at + 3, l < t.width ? l : t.width));
      break;
    }
  }
}

// The first byte of bytes that is no text of encoding (null: of ASCII), or
// -1.
long BadByte(const TextEncoding* encoding, const std::string& bytes) {
  if (encoding == nullptr) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The cast matters where char is signed: byte E9 would be negative there and pass as ASCII.
      if (static_cast<unsigned char>(bytes[i]) >= 0x80) return static_cast<long>(i);
    }
    return -1;
  }
  std::string text;
  std::size_t bad_at = 0;
  // The decoded text is thrown away; only success and the offset of the failure count.
  return encoding->Decode(bytes, &text, &bad_at) ? -1 : static_cast<long>(bad_at);
}

// With a null encoding the test is for plain ASCII. *walk_failure is written only on failure, so
// it must come in empty, and it must be looked at before the result: after a failure the list
// covers only the files finished so far, and an empty one proves nothing.
std::vector<TextFinding> FindText(const TextEncoding* encoding, std::string* walk_failure) {
  std::vector<TextFinding> findings;
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    RecordFile f(name);
    int32_t status = f.Open();
    if (status != PELMARIN_STATUS_OK) {
      *walk_failure = std::string(name) + " cannot be opened: " + StatusText(status);
      return findings;
    }
    TextFinding finding;
    finding.file = name;
    int64_t count = 0;
    status = WalkKey(&f, 0, &count, [&] {
      std::string bad;
      ForEachText(name, f.record(), f.length(), [&](const char* field, const std::string& bytes) {
        const long at = BadByte(encoding, bytes);
        // Only the first bad field of a record is kept, so a record counts once however many of
        // its fields are bad.
        if (at < 0 || !bad.empty()) return;
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[at]));
        bad = std::string(field) + " has byte " + hex + " at offset " + std::to_string(at);
      });
      if (bad.empty()) return;
      // Every bad record is counted but only the first three are described: five bad records give
      // a count of 5 and three labels.
      if (finding.count++ < kShownRecords) {
        uint32_t position = 0;
        // When the position cannot be had the label is still added, so positions may be shorter
        // than first and the two need not match index by index.
        if (f.Position(&position)) finding.positions.push_back(position);
        finding.first.push_back(RecordLabel(name, f.record(), f.length()) + ": " + bad);
      }
    });
    // A complete walk ends with the end-of-file status; any other status means that records were
    // left unread.
    if (status != PELMARIN_STATUS_END_OF_FILE) {
      *walk_failure = WalkFailure(&f, 0, count, status);
      return findings;
    }
    if (finding.count > 0) findings.push_back(finding);
  }
  return findings;
}

const CommandSpec kSetEncodingSpec = {
    "set-encoding",
    "set-encoding NAME",
    "Records NAME as the text encoding of a data set that records none (made by\n"
    "an earlier build).",
    {{"json", nullptr, "print a JSON object"}},
    "Every text field of every record is read first, in one snapshot: text that\n"
    "is not valid in NAME refuses it, naming the first records (exit status 4),\n"
    "and nothing is recorded. A data set that records another encoding takes\n"
    "NAME only while all its text is ASCII, which reads the same in both;\n"
    "otherwise move the data with export and import into a data set made with\n"
    "'pelmarin init --encoding NAME'. Names: utf-8, windows-1252, iso-8859-1,\n"
    "iso-8859-15, cp850."};

}  // namespace

std::vector<TextFinding> FindInvalidText(const TextEncoding& encoding, std::string* walk_failure) {
  return FindText(&encoding, walk_failure);
}

// recorded is false both when no name is stored and when the read failed; only status tells the
// two apart, so callers must look at it.
RecordedEncoding ReadRecordedEncoding() {
  RecordedEncoding result;
  char value[1025] = {};
  result.status = pelmarin_support_get_property(nullptr, kEncodingProperty, value, sizeof value);
  if (result.status == PELMARIN_STATUS_OK) {
    result.recorded = true;
    result.name = value;
  }
  return result;
}

void ResolveDataEncoding(const Context& ctx, bool must_read) {
  RecordedEncoding recorded = ReadRecordedEncoding();
  if (recorded.status != PELMARIN_STATUS_OK && recorded.status != PELMARIN_STATUS_KEY_NOT_FOUND) {
    // Without must_read a failed read leaves the encoding in force as it was, and the caller has
    // to notice the failure itself.
    if (!must_read) return;
    // The data set cannot be opened (missing, damaged, a server out of
    // reach): the library's first call tells why, in its own words.
    RequireFiles();
    // Reached only when RequireFiles did not throw; the second answer replaces the failed one and
    // decides below.
    recorded = ReadRecordedEncoding();
  }
  switch (recorded.status) {
    case PELMARIN_STATUS_OK:
      break;
    case PELMARIN_STATUS_KEY_NOT_FOUND:  // none recorded
      return;
    default:
      throw CommandFailure{kExitUnavailable, "cannot read the text encoding that " +
                                                 DataDirectoryShown() + " records: " +
                                                 StatusText(recorded.status) +
                                                 ServerFailureDetail()};
  }
  const TextEncoding* encoding = TextEncoding::Find(recorded.name);
  if (encoding == nullptr) {
    throw CommandFailure{kExitUnavailable, DataDirectoryShown() + " records the text encoding '" +
                                               DisplayText(recorded.name) +
                                               "', which this pelmarin does not know; it knows " +
                                               TextEncoding::KnownNames()};
  }
  // The two sides are compared after Find, not as spelled. A given name that Find does not know
  // yields null, which cannot equal encoding here, so it is refused as well.
  if (!ctx.encoding.empty() && TextEncoding::Find(ctx.encoding) != encoding) {
    throw CommandFailure{kExitUsage, ctx.encoding_from + " " + Named(ctx.encoding) +
                                         " disagrees with the text encoding " + encoding->name() +
                                         " that " + DataDirectoryShown() +
                                         " records; leave it out (nothing was changed)"};
  }
  SetDataEncoding(*encoding, true);
}

// The arguments are settled before the data set is touched, and the property is written last, so
// each refusal on the way leaves the recorded encoding as it was.
int RunSetEncoding(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kSetEncodingSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"set-encoding needs one encoding NAME"};
  const TextEncoding* target = TextEncoding::Find(args.positional[0]);
  if (target == nullptr) {
    throw UsageError{"unknown encoding '" + DisplayText(args.positional[0]) +
                     "'; known: " + TextEncoding::KnownNames()};
  }
  if (!ctx.encoding.empty() && TextEncoding::Find(ctx.encoding) != target) {
    throw UsageError{"set-encoding " + std::string(target->name()) + " and " + ctx.encoding_from +
                     " " + Named(ctx.encoding) + " disagree"};
  }
  RequireFiles();
  // Records are named in messages as they read in the encoding recorded.
  ResolveDataEncoding(Context(), false);
  // The resolve call above was told not to insist and may have returned silently after a failed
  // read, so the status is tested here.
  const RecordedEncoding recorded = ReadRecordedEncoding();
  if (recorded.status != PELMARIN_STATUS_OK && recorded.status != PELMARIN_STATUS_KEY_NOT_FOUND) {
    throw CommandFailure{kExitUnavailable, "cannot read the text encoding that " +
                                               DataDirectoryShown() +
                                               " records: " + StatusText(recorded.status)};
  }
  const TextEncoding* before = recorded.recorded ? TextEncoding::Find(recorded.name) : nullptr;
  // Shared by both successful ends, so that they differ only in the word for whether anything
  // changed.
  auto done = [&](bool changed) {
    if (WantJson(args, ctx)) {
      JsonWriter w;
      w.BeginObject(true);
      w.Key("data_set");
      w.String(DataDirectoryShown());
      w.Key("encoding");
      w.String(target->name());
      w.Key("changed");
      w.Bool(changed);
      w.EndObject();
      std::fputs(w.str().c_str(), stdout);
    } else {
      std::printf("%s records the text encoding %s%s\n", DataDirectoryShown().c_str(),
                  target->name(), changed ? " now" : " already");
    }
    return kExitOk;
  };
  // Nothing is walked or written here, so this answer does not vouch for the stored text.
  if (before == target) return done(false);
  std::vector<TextFinding> findings;
  std::string walk_failure;
  {
    // One read transaction spans the walks of all the files, so they are judged as they stood at
    // one moment.
    DataSetTransaction snapshot(DataSetTransaction::kRead, "reading the stored text");
    // When another encoding is recorded, the text must be pure ASCII, even where the target could
    // decode it: a byte E9 written as windows-1252 would turn into another character under cp850.
    // When none is recorded, being valid in the target is enough; a lone E9 passes for
    // windows-1252 and fails for utf-8.
    findings = FindText(recorded.recorded ? nullptr : target, &walk_failure);
    snapshot.Commit();
  }
  // Comes before the findings, which are incomplete after a failed walk.
  if (!walk_failure.empty()) {
    throw CommandFailure{kExitUnavailable, "reading the stored text stopped: " + walk_failure +
                                               "; nothing was recorded ('pelmarin check' tells "
                                               "more)"};
  }
  if (!findings.empty()) {
    std::string places;
    std::size_t count = 0;
    // The count takes in all bad records while the places name at most three per file: five bad
    // doctors and one bad area give four places and "6 records in all".
    for (const TextFinding& f : findings) {
      count += f.count;
      for (const std::string& p : f.first) places += (places.empty() ? "" : "; ") + p;
    }
    const std::string records =
        std::to_string(count) + (count == 1 ? " record" : " records") + " in all";
    if (recorded.recorded) {
      throw CommandFailure{
          kExitRefused, DataDirectoryShown() + " records the text encoding " + recorded.name +
                            ", and text outside ASCII would read otherwise in " + target->name() +
                            ": " + places + " (" + records +
                            "); nothing was changed: move the data with export "
                            "and import into a data set made with 'pelmarin init --encoding " +
                            target->name() + "'"};
    }
    throw CommandFailure{kExitRefused, "stored text that is not valid " +
                                           std::string(target->name()) + ": " + places + " (" +
                                           records + "); nothing was recorded"};
  }
  // Stores the encoding's own name rather than the spelling typed by the user.
  const int32_t status = pelmarin_support_set_property(nullptr, kEncodingProperty, target->name());
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable, "cannot record the text encoding in " +
                                               DataDirectoryShown() + ": " + StatusText(status)};
  }
  return done(true);
}

const CommandSpec& SetEncodingSpec() { return kSetEncodingSpec; }

}  // namespace pelmarin_cli
