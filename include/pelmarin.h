/*
 * pelmarin.h - the Pelmarin reference-data library.
 *
 * Seventeen plain C functions that read, write, delete and list doctors,
 * locations and areas. Callers exchange data only through the fixed-width
 * structures below: character fields are padded with spaces and never need a
 * terminating zero; integers are little-endian.
 *
 * Result codes, the same for every function:
 *   0  PELMARIN_OK           success; also: the record to delete did not
 *                            exist, a listing found nothing
 *   3  PELMARIN_UNAVAILABLE  the record files could not be opened, or a write
 *                            or delete of the record manager failed, or a
 *                            read failed for another reason than "no such
 *                            record" or "end of file" (the data set is
 *                            damaged, busy or unreachable): a failure notice
 *                            is posted through the host's support library,
 *                            and no part of an output is given
 *
 * Lookups and listings tell the record manager's "no such record" (status 4)
 * and "end of file" (9) from every other status: those give 6, or end a
 * listing or a scan of links with 0; any other status fails the call with 3
 * and a notice naming the file, so that damage, a lock held past its timeout
 * or a lost database server never reads as a missing record or a shorter
 * list. A writing call that cannot have the data set's write lock (busy past
 * the timeout, or a data set it may only read) still gives the result of a
 * call with nothing to write (the record to delete does not exist, the
 * record to change does not exist, the code is taken); one that would write
 * fails with 3.
 *   4  PELMARIN_BAD_ARGUMENT a blank key field or an area number of 0, or the
 *                            record that a write is to change does not exist
 *   6  PELMARIN_NOT_FOUND    the record looked for does not exist
 *   7  PELMARIN_DUPLICATE    a write would give a record a code that another
 *                            record already holds
 *
 * A field is blank when it holds only spaces up to its end or up to its first
 * zero byte (this includes a field whose first byte is zero).
 *
 * Key fields (codes, ids, area names) are compared as the bytes they hold,
 * ASCII letters without regard to case: pad them with spaces to their width,
 * as the records are stored. A zero byte ends a field's text only for the
 * blank test above; a lookup compares it as a byte, so a code "D1" followed
 * by zero bytes finds no doctor stored as "D1" and six spaces. A lookup
 * returns each field as it was written, but for a doctor's tagged fields,
 * which come back followed by zero bytes.
 *
 * Key buffers: where a parameter is a non-const char pointer to a key field,
 * the library hands that field to the record manager as the key buffer, and a
 * successful lookup writes the stored record's key value back into it (for
 * example the stored letter case of a code). Pass writable memory.
 *
 * Threads: every function may be called from any thread; calls are
 * serialized inside the library. The files are opened on the first call that
 * passes its argument test and stay open until the library is unloaded. A
 * failed open is not retried while the library stays loaded: every later call
 * returns 3. The one exception is a database server that could not be
 * reached: the next call opens the files again, so that a host started during
 * an outage works once the server is back.
 *
 * One data directory per process: the library takes the data directory
 * (DataDirectory() of the support library) when it opens its files, at that
 * first call (or the call after an outage), and keeps its files there.
 * Setting another one once they are open (pelmarin_support.h) does not move
 * the library; a process that works on several data sets runs the library in
 * a process of its own for each.
 */
#ifndef PELMARIN_H
#define PELMARIN_H

#include <stddef.h>
#include <stdint.h>

/*
 * The version of Pelmarin this header belongs to. The build takes the
 * project's version from these lines; the major version is the shared
 * library's ABI version (libpelmarin.so.MAJOR).
 */
#define PELMARIN_VERSION_MAJOR 1
#define PELMARIN_VERSION_MINOR 0
#define PELMARIN_VERSION_PATCH 0
#define PELMARIN_VERSION_STRING "1.0.0"
/* For comparisons in the preprocessor: 10000 * major + 100 * minor + patch. */
#define PELMARIN_VERSION_NUMBER \
  (10000 * PELMARIN_VERSION_MAJOR + 100 * PELMARIN_VERSION_MINOR + PELMARIN_VERSION_PATCH)

/* On Windows the functions come from pelmarin.dll; a program that links the
 * library statically defines PELMARIN_STATIC. */
#if defined(_WIN32)
#if defined(PELMARIN_STATIC)
#define PELMARIN_API
#elif defined(PELMARIN_BUILDING)
#define PELMARIN_API __declspec(dllexport)
#else
#define PELMARIN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define PELMARIN_API __attribute__((visibility("default")))
#else
#define PELMARIN_API
#endif

#if defined(__cplusplus)
#define PELMARIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PELMARIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PELMARIN_OK = 0,
  PELMARIN_UNAVAILABLE = 3,
  PELMARIN_BAD_ARGUMENT = 4,
  PELMARIN_NOT_FOUND = 6,
  PELMARIN_DUPLICATE = 7
};

/* List modes. Any value other than 0, 1 and 2 walks backwards like 3. */
enum {
  PELMARIN_LIST_FIRST = 0, /* forwards from the first record */
  PELMARIN_LIST_LAST = 1,  /* backwards from the last record */
  PELMARIN_LIST_AFTER = 2, /* forwards from just after the start key */
  PELMARIN_LIST_BEFORE = 3 /* backwards from just before the start key */
};

#pragma pack(push, 1)

/* One doctor, 374 bytes. The tagged fields (tag*_text) read back as the
 * stored text followed by zero bytes; a write stores them without trailing
 * spaces and drops one that does not fit beside other stored entries. */
typedef struct DoctorRecord {
  char code[8]; /* key; case-insensitive */
  uint16_t flags;
  char id[20];     /* second lookup key (doctor_read1by_ID) */
  char text_a[30]; /* also the alternate listing order */
  char text_b[30];
  char text_c[30];
  char text_d[10];
  char text_e[20];
  char tag1_text[60];
  char tag2_text[60];
  char tag3_text[40];
  char tag4_text[2];
  char tag5_text[10];
  char tag8_text[10];
  char mark;
  char reserved[20]; /* 20 spaces on read; not read on write */
  char tag7_text[20];
  uint8_t trailing; /* zero on read; not read on write */
} DoctorRecord;

/* One doctor in a listing, 130 bytes: the main fields without id, mark and
 * tagged fields. */
typedef struct DoctorListEntry {
  char code[8];
  uint16_t flags;
  char text_a[30];
  char text_b[30];
  char text_c[30];
  char text_d[10];
  char text_e[20];
} DoctorListEntry;

/* One location, 40 bytes; also the entry of location_list1. */
typedef struct LocationRecord {
  char code[8]; /* key; case-insensitive */
  uint16_t flags;
  char text[30]; /* also the alternate listing order */
} LocationRecord;

/* One area, 84 bytes; also the entry of area_list1. */
typedef struct AreaRecord {
  int32_t unique; /* area number; 0 in area_write1 creates a new area */
  char name[20];  /* key; case-insensitive, unique */
  char text[60];
} AreaRecord;

/* One area-location link, 10 bytes. */
typedef struct AreaLocationEntry {
  char code[8]; /* location code; blank entries are skipped on write */
  uint16_t value;
} AreaLocationEntry;

#pragma pack(pop)

PELMARIN_STATIC_ASSERT(sizeof(DoctorRecord) == 374, "DoctorRecord size");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, code) == 0, "DoctorRecord.code");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, flags) == 8, "DoctorRecord.flags");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, id) == 10, "DoctorRecord.id");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, text_a) == 30, "DoctorRecord.text_a");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, text_b) == 60, "DoctorRecord.text_b");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, text_c) == 90, "DoctorRecord.text_c");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, text_d) == 120, "DoctorRecord.text_d");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, text_e) == 130, "DoctorRecord.text_e");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag1_text) == 150, "DoctorRecord.tag1_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag2_text) == 210, "DoctorRecord.tag2_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag3_text) == 270, "DoctorRecord.tag3_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag4_text) == 310, "DoctorRecord.tag4_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag5_text) == 312, "DoctorRecord.tag5_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag8_text) == 322, "DoctorRecord.tag8_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, mark) == 332, "DoctorRecord.mark");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, reserved) == 333, "DoctorRecord.reserved");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, tag7_text) == 353, "DoctorRecord.tag7_text");
PELMARIN_STATIC_ASSERT(offsetof(DoctorRecord, trailing) == 373, "DoctorRecord.trailing");

PELMARIN_STATIC_ASSERT(sizeof(DoctorListEntry) == 130, "DoctorListEntry size");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, code) == 0, "DoctorListEntry.code");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, flags) == 8, "DoctorListEntry.flags");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, text_a) == 10, "DoctorListEntry.text_a");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, text_b) == 40, "DoctorListEntry.text_b");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, text_c) == 70, "DoctorListEntry.text_c");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, text_d) == 100, "DoctorListEntry.text_d");
PELMARIN_STATIC_ASSERT(offsetof(DoctorListEntry, text_e) == 110, "DoctorListEntry.text_e");

PELMARIN_STATIC_ASSERT(sizeof(LocationRecord) == 40, "LocationRecord size");
PELMARIN_STATIC_ASSERT(offsetof(LocationRecord, code) == 0, "LocationRecord.code");
PELMARIN_STATIC_ASSERT(offsetof(LocationRecord, flags) == 8, "LocationRecord.flags");
PELMARIN_STATIC_ASSERT(offsetof(LocationRecord, text) == 10, "LocationRecord.text");

PELMARIN_STATIC_ASSERT(sizeof(AreaRecord) == 84, "AreaRecord size");
PELMARIN_STATIC_ASSERT(offsetof(AreaRecord, unique) == 0, "AreaRecord.unique");
PELMARIN_STATIC_ASSERT(offsetof(AreaRecord, name) == 4, "AreaRecord.name");
PELMARIN_STATIC_ASSERT(offsetof(AreaRecord, text) == 24, "AreaRecord.text");

PELMARIN_STATIC_ASSERT(sizeof(AreaLocationEntry) == 10, "AreaLocationEntry size");
PELMARIN_STATIC_ASSERT(offsetof(AreaLocationEntry, code) == 0, "AreaLocationEntry.code");
PELMARIN_STATIC_ASSERT(offsetof(AreaLocationEntry, value) == 8, "AreaLocationEntry.value");

/* ---- Doctors ------------------------------------------------------------ */

/* Reads the doctor with this 8-character code into *record.
 * *record is cleared first, whatever the result.
 * Returns 0 found (a doctor without ancillary record reads with a zero id and
 * zero tagged fields), 3 files unavailable, 4 code blank, 6 no such doctor. */
PELMARIN_API int32_t doctor_read1by_code(char* code, DoctorRecord* record);

/* Reads the doctor whose 20-character id is this one (the first in id order
 * when several share it). *record is cleared first.
 * Returns 0 found, 3 files unavailable, 4 id blank, 6 no such doctor. */
PELMARIN_API int32_t doctor_read1by_ID(char* id, DoctorRecord* record);

/* Inserts a doctor (old_code blank) or updates the doctor stored under
 * old_code, possibly giving it the new code record->code. Codes that differ
 * only in letter case count as the same code. An ancillary record left under
 * the new code without a main record is removed first.
 * Returns 0 written, 3 files unavailable or a write failed (notice posted),
 * 4 new code blank or no doctor under old_code, 7 new code used by another
 * doctor. */
PELMARIN_API int32_t doctor_write1_code(char* old_code, DoctorRecord* record);

/* Deletes the doctor with this code (both of its records).
 * Returns 0 deleted or not there, 3 files unavailable or a delete failed
 * (notice posted), 4 code blank. */
PELMARIN_API int32_t doctor_delete_code(char* code);

/* Lists up to count doctors into out[0..count-1], in key order, starting by
 * mode (PELMARIN_LIST_*); start_key is the 8-character code of the start
 * doctor for modes other than 0 and 1, also in the alternate order. Only
 * doctors whose flags have every bit of (must_set & 0xFFFF) set and every bit
 * of (must_clear & 0xFFFF) clear are listed. alt_order non-zero walks in the
 * order of text_a instead of code. Entries after the last listed one are zero.
 * Returns 0 (also when nothing is listed), 3 files unavailable (out zero). */
PELMARIN_API int32_t doctor_list2(int32_t must_set, int32_t must_clear, int32_t mode,
                                  char* start_key, int32_t alt_order, DoctorListEntry* out,
                                  int32_t count);

/* ---- Locations ---------------------------------------------------------- */

/* Reads the location with this code into *out (cleared first).
 * Returns 0 found, 3 files unavailable, 4 code blank, 6 no such location. */
PELMARIN_API int32_t location_read1by_code(char* code, LocationRecord* out);

/* Inserts a location (old_code blank) or updates the one stored under
 * old_code, possibly giving it the new code record->code.
 * Returns 0 written, 3 files unavailable or the write failed (notice posted),
 * 4 new code blank or no location under old_code, 7 new code used by another
 * location. */
PELMARIN_API int32_t location_write1_code(char* old_code, LocationRecord* record);

/* Deletes the location with this code. Links of areas that name it stay.
 * Returns 0 deleted or not there, 3 files unavailable or the delete failed
 * (notice posted), 4 code blank. */
PELMARIN_API int32_t location_delete_code(char* code);

/* Lists locations as doctor_list2 lists doctors; alt_order non-zero walks in
 * the order of text. Returns 0, or 3 files unavailable (out zero). */
PELMARIN_API int32_t location_list1(int32_t must_set, int32_t must_clear, int32_t mode,
                                    char* start_key, int32_t alt_order, LocationRecord* out,
                                    int32_t count);

/* ---- Areas -------------------------------------------------------------- */

/* Reads the area with this number into *out (cleared first).
 * Returns 0 found, 3 files unavailable, 4 number 0, 6 no such area. */
PELMARIN_API int32_t area_read1by_unique(int32_t unique, AreaRecord* out);

/* Reads the area with this 20-character name into *out (cleared first).
 * Returns 0 found, 3 files unavailable, 4 name blank, 6 no such area. */
PELMARIN_API int32_t area_read1by_name(char* name, AreaRecord* out);

/* Creates an area (area->unique 0; the new number is returned in
 * area->unique) or replaces the name and text of the area with that number.
 * Returns 0 written, 3 files unavailable or the write failed (notice posted;
 * for example a name that another area has), 4 name blank or no area with
 * that number. */
PELMARIN_API int32_t area_write1(AreaRecord* area);

/* Deletes the links of this area number, then the area itself.
 * Returns 0 deleted or not there, 3 files unavailable or the delete of the
 * area failed (notice posted), 4 number 0. */
PELMARIN_API int32_t area_delete_unique(int32_t unique);

/* Lists up to count areas in name order, starting by mode; start_name is the
 * 20-character name of the start area for modes other than 0 and 1.
 * Returns 0, or 3 files unavailable (out zero). */
PELMARIN_API int32_t area_list1(int32_t mode, char* start_name, AreaRecord* out, int32_t count);

/* Copies up to count links of the area, in code order, into entries[] (the
 * first count entries are cleared first; the rest of the array stays zero).
 * Returns 0, 3 files unavailable, 4 number 0. */
PELMARIN_API int32_t area_get_locations(int32_t unique, AreaLocationEntry* entries, int32_t count);

/* Replaces every link of the area by one link per entry with a non-blank
 * code, in the array's order. Does not check that the area or the locations
 * exist. Returns 0, 3 files unavailable or an insert failed (notice posted;
 * the entries before it are stored), 4 number 0. */
PELMARIN_API int32_t area_set_locations(int32_t unique, const AreaLocationEntry* entries,
                                        int32_t count);

/* Tells whether the area links this 8-character location code.
 * Returns 0 linked, 3 files unavailable, 4 number 0 or code blank, 6 not
 * linked. */
PELMARIN_API int32_t area_check_location(int32_t unique, const char* code);

#ifdef __cplusplus
}
#endif

#endif /* PELMARIN_H */
