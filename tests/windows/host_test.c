/*
 * host_test.c - a Windows host of pelmarin.dll, as the library's hosts use
 * it: the DLL loaded with LoadLibrary, every function found by its export
 * number (and by name: the same address), every family worked end to end,
 * the DLL unloaded and loaded again, and the failure notice's request
 * checked for the report block's address in its 32-bit payload field.
 *
 * Usage: host_test (pelmarin.dll, pelmarin_support.dll and pelmarin.exe sit
 * beside it). Prints one line per failed check and "N passed, N failed".
 */
#include <pelmarin.h>
#include <pelmarin_recordmgr.h>
#include <pelmarin_support.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Only CHECK raises these, and main turns them into the exit status: 0 needs no failure and at
   least one pass, so a run in which nothing was checked does not count as success. */
static int passed, failed;

/* Evaluates cond once and carries on after a failure, so a caller whose later steps depend on the
   condition has to test it again and return, as load does for a NULL dll. The message arguments
   are evaluated only on failure. */
#define CHECK(cond, ...)                    \
  do {                                      \
    if (cond) {                             \
      ++passed;                             \
    } else {                                \
      ++failed;                             \
      printf("FAILED line %d: ", __LINE__); \
      printf(__VA_ARGS__);                  \
      printf("  [%s]\n", #cond);            \
    }                                       \
  } while (0)

/* __cdecl is spelled out because on 32-bit x86 a call made with another convention than the
   callee's would corrupt the stack. One type serves every function of the same shape: CodeRecordFn
   is used with an 8-byte code, a 20-byte ID and a 20-byte area name alike. */
typedef int32_t(__cdecl* CodeRecordFn)(char*, void*);
typedef int32_t(__cdecl* CodeFn)(char*);
typedef int32_t(__cdecl* ListFn)(int32_t, int32_t, int32_t, char*, int32_t, void*, int32_t);
typedef int32_t(__cdecl* UniqueRecordFn)(int32_t, void*);
typedef int32_t(__cdecl* RecordFn)(void*);
typedef int32_t(__cdecl* UniqueFn)(int32_t);
typedef int32_t(__cdecl* AreaListFn)(int32_t, char*, void*, int32_t);
typedef int32_t(__cdecl* EntriesFn)(int32_t, void*, int32_t);
typedef int32_t(__cdecl* CheckFn)(int32_t, const char*);

/* The seventeen functions in export-number order (number = index + 1). */
static const char* const kNames[17] = {
    "doctor_read1by_code",  "doctor_read1by_ID",    "doctor_write1_code",
    "doctor_delete_code",   "doctor_list2",         "location_read1by_code",
    "location_write1_code", "location_delete_code", "location_list1",
    "area_read1by_unique",  "area_read1by_name",    "area_write1",
    "area_delete_unique",   "area_list1",           "area_get_locations",
    "area_set_locations",   "area_check_location"};

/* Stored as the generic function type (a FARPROC cast to its real type
 * straight away draws a cast warning); each call casts to the real type. */
typedef void (*AnyFn)(void);
/* Indexed by export number minus 1, so fn[5] is export 6, location_read1by_code. The addresses
   hold only until unload; load fills the table again each time. */
static AnyFn fn[17];
static HMODULE dll;

/* Fills a fixed-width field: text first, then spaces, cut off at width and with no terminating
   NUL. "LOC1" in 8 bytes becomes LOC1 plus four spaces, and "" becomes all spaces. The result must
   not be handed to strlen or printed with a bare %s. */
static void set_field(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  if (n > width) n = width;
  memset(field, ' ', width);
  memcpy(field, text, n);
}

/* Compares the full width, so the padding has to be spaces too; a field ended by a NUL does not
   match. The width may be at most 128, the size of the local buffer. */
static int field_is(const char* field, size_t width, const char* text) {
  char expected[128];
  set_field(expected, width, text);
  return memcmp(field, expected, width) == 0;
}

/* Loads the DLL and resolves every function by export number; checks that
 * the name gives the same address, and that no other export exists. */
static int load(void) {
  int i;
  dll = LoadLibraryW(L"pelmarin.dll");
  CHECK(dll != NULL, "LoadLibrary(pelmarin.dll) failed with error %lu\n",
        (unsigned long)GetLastError());
  if (dll == NULL) return 0;
  for (i = 0; i < 17; ++i) {
    /* MAKEINTRESOURCEA puts the number in the low word of the pointer, which tells GetProcAddress
       to look up an export number instead of a name. */
    FARPROC by_number = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
    FARPROC by_name = GetProcAddress(dll, kNames[i]);
    CHECK(by_number != NULL, "export number %d missing\n", i + 1);
    /* Two NULL results would compare equal, so a missing function is caught by the check above,
       not by this one. */
    CHECK(by_number == by_name, "export number %d is not %s\n", i + 1, kNames[i]);
    fn[i] = (AnyFn)by_number;
  }
  /* Probes the numbers on either side of the valid range 1 to 17. */
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(18)) == NULL, "export number 18 exists\n");
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(0)) == NULL, "export number 0 exists\n");
  /* These are the forms 32-bit x86 compilers give to C names: a leading underscore for __cdecl,
     and an added @ with the argument bytes for __stdcall, here 8 for two pointers. */
  CHECK(GetProcAddress(dll, "_doctor_read1by_code") == NULL, "a decorated name is exported\n");
  CHECK(GetProcAddress(dll, "doctor_read1by_code@8") == NULL, "a decorated name is exported\n");
  CHECK(GetProcAddress(dll, "_doctor_read1by_code@8") == NULL, "a decorated name is exported\n");
  CHECK(GetProcAddress(dll, "DllMain") == NULL, "DllMain is exported\n");
  return 1;
}

static void unload(void) {
  /* This drops the one reference load took. GetModuleHandleW in the next check adds none, so the
     check cannot itself keep the DLL loaded. */
  CHECK(FreeLibrary(dll), "FreeLibrary failed\n");
  /* No other reference keeps it: it is really gone. */
  CHECK(GetModuleHandleW(L"pelmarin.dll") == NULL, "pelmarin.dll still loaded\n");
  dll = NULL;
}

/* ---- Notices ------------------------------------------------------------ */

static int notice_count;
static unsigned char notice_request[PELMARIN_NOTICE_REQUEST_SIZE];
/* Unlike the request and the message, the report is kept as a pointer, because its address is what
   gets compared with the payload. It is read after the handler has returned, but before unload. */
static const unsigned char* notice_report;
static char notice_message[129];

static void on_notice(const pelmarin_notice* notice, void* context) {
  (void)context;
  ++notice_count;
  memcpy(notice_request, notice->request, sizeof notice_request);
  notice_report = notice->report;
  memcpy(notice_message, notice->message, sizeof notice_message);
}

/* Has to run straight after a load made with the missing directory, before any other call into the
   DLL, because it expects its own call to be the one that posts the notice. */
static void check_failure_notice(void) {
  uint32_t payload;
  int16_t length, kind;
  LocationRecord location;
  char code[8];
  set_field(code, 8, "NONE");
  notice_count = 0;
  /* The files cannot be opened: the first call posts the open failure. */
  CHECK(((CodeRecordFn)fn[5])(code, &location) == PELMARIN_UNAVAILABLE, "open should fail\n");
  CHECK(notice_count == 1, "%d notices for a failed open\n", notice_count);
  /* Without a notice, notice_report would still be NULL and the reads below would go through it. */
  if (notice_count != 1) return;
  /* The fields sit at byte offsets in a plain byte array, so they are copied out with memcpy,
     which needs no particular alignment. */
  memcpy(&payload, notice_request + PELMARIN_NOTICE_PAYLOAD_OFFSET, 4);
  memcpy(&length, notice_request + PELMARIN_NOTICE_PAYLOAD_LENGTH_OFFSET, 2);
  /* The 32-bit payload field carries the report block's address: all of it
   * in a 32-bit process, its low half in a 64-bit one. */
  CHECK(payload == (uint32_t)(uintptr_t)notice_report, "payload %08lx, report at %p\n",
        (unsigned long)payload, (const void*)notice_report);
  /* The check above narrows the address to 32 bits, so it also holds for a truncated one: a report
     at 0x123456780 gives payload 0x23456780. Here the full address is compared, which can only be
     asked of a 32-bit process. */
  if (sizeof(void*) == 4) {
    CHECK((uintptr_t)payload == (uintptr_t)notice_report, "32-bit payload is not the address\n");
  }
  CHECK(length == PELMARIN_NOTICE_REPORT_SIZE, "payload length %d\n", length);
  /* The report begins with a 16-bit kind, and the source text follows at offset 2; its eight
     letters are compared without counting on a terminator. */
  memcpy(&kind, notice_report, 2);
  CHECK(kind == 5, "report kind %d\n", kind);
  CHECK(memcmp(notice_report + 2, "Pelmarin", 8) == 0, "report source\n");
  CHECK(strcmp(notice_message, "Pelmarin files not opened") == 0, "message '%s'\n", notice_message);
}

/* ---- The families -------------------------------------------------------- */

static void doctors(void) {
  DoctorRecord doctor, read_back;
  DoctorListEntry list[4];
  char old_code[8], key[8], id[20];
  memset(&doctor, 0, sizeof doctor);
  set_field(doctor.code, 8, "DR1");
  set_field(doctor.id, 20, "ID-77");
  set_field(doctor.text_a, 30, "Doctor One");
  set_field(doctor.tag1_text, 60, "tagged text");
  doctor.flags = 3;
  set_field(old_code, 8, "");
  CHECK(((CodeRecordFn)fn[2])(old_code, &doctor) == PELMARIN_OK, "doctor_write1_code\n");
  /* The key is in lower case while the record was stored as "DR1", so this also checks that the
     lookup ignores case. */
  set_field(key, 8, "dr1");
  CHECK(((CodeRecordFn)fn[0])(key, &read_back) == PELMARIN_OK, "doctor_read1by_code\n");
  CHECK(field_is(read_back.text_a, 30, "Doctor One"), "doctor text_a\n");
  CHECK(read_back.flags == 3, "doctor flags %u\n", (unsigned)read_back.flags);
  /* Only the 11 letters are compared, so whatever follows them in the field is left open, unlike
     the space-padded text_a above. */
  CHECK(strncmp(read_back.tag1_text, "tagged text", 11) == 0, "doctor tag1_text\n");
  set_field(id, 20, "ID-77");
  CHECK(((CodeRecordFn)fn[1])(id, &read_back) == PELMARIN_OK, "doctor_read1by_ID\n");
  CHECK(field_is(read_back.code, 8, "DR1"), "doctor by id\n");
  /* Filled with a nonzero byte so that the empty code expected in list[1] must have been written
     by the call and cannot be left over from the stack. */
  memset(list, 0xAA, sizeof list);
  set_field(key, 8, "");
  CHECK(((ListFn)fn[4])(0, 0, PELMARIN_LIST_FIRST, key, 0, list, 4) == PELMARIN_OK,
        "doctor_list2\n");
  CHECK(field_is(list[0].code, 8, "DR1") && list[1].code[0] == '\0', "doctor listing\n");
  /* The functions take the key as a non-const pointer, so it is set afresh before each call. */
  set_field(key, 8, "DR1");
  CHECK(((CodeFn)fn[3])(key) == PELMARIN_OK, "doctor_delete_code\n");
  set_field(key, 8, "DR1");
  CHECK(((CodeRecordFn)fn[0])(key, &read_back) == PELMARIN_NOT_FOUND, "deleted doctor\n");
}

/* Leaves LOC1 and LOC2 stored on purpose: areas links to them, and main looks for LOC1 after the
   last reload. It must therefore run before both. */
static void locations(void) {
  LocationRecord location, read_back, list[4];
  char old_code[8], key[8];
  static const char* const codes[2] = {"LOC1", "LOC2"};
  int i;
  for (i = 0; i < 2; ++i) {
    memset(&location, 0, sizeof location);
    set_field(location.code, 8, codes[i]);
    set_field(location.text, 30, "a location");
    location.flags = (uint16_t)(i + 1);
    set_field(old_code, 8, "");
    CHECK(((CodeRecordFn)fn[6])(old_code, &location) == PELMARIN_OK, "location_write1_code\n");
  }
  set_field(old_code, 8, "");
  /* location still holds the LOC2 record from the loop; only its code changes. With a blank old
     code, "loc1" must collide with the stored "LOC1", so duplicates are found regardless of case. */
  set_field(location.code, 8, "loc1");
  CHECK(((CodeRecordFn)fn[6])(old_code, &location) == PELMARIN_DUPLICATE, "duplicate location\n");
  set_field(key, 8, "LOC2");
  CHECK(((CodeRecordFn)fn[5])(key, &read_back) == PELMARIN_OK, "location_read1by_code\n");
  CHECK(read_back.flags == 2, "location flags %u\n", (unsigned)read_back.flags);
  set_field(key, 8, "");
  memset(list, 0xAA, sizeof list);
  /* The first argument, 2, selects by flags: LOC1 was written with 1 and must be left out, LOC2
     with 2 and must be the only entry. */
  CHECK(((ListFn)fn[8])(2, 0, PELMARIN_LIST_FIRST, key, 0, list, 4) == PELMARIN_OK,
        "location_list1\n");
  CHECK(field_is(list[0].code, 8, "LOC2") && list[1].code[0] == '\0', "filtered listing\n");
}

static void areas(void) {
  AreaRecord area, read_back, list[4];
  AreaLocationEntry links[3], got[4];
  char name[20], code[8];
  int32_t unique;
  memset(&area, 0, sizeof area);
  set_field(area.name, 20, "North");
  set_field(area.text, 60, "the northern area");
  CHECK(((RecordFn)fn[11])(&area) == PELMARIN_OK, "area_write1\n");
  set_field(name, 20, "north");
  CHECK(((CodeRecordFn)fn[10])(name, &read_back) == PELMARIN_OK, "area_read1by_name\n");
  /* The record was written with unique 0, so the number is the library's own choice. It is fetched
     through the name lookup and used for every later call. */
  unique = read_back.unique;
  CHECK(unique != 0, "area number\n");
  CHECK(((UniqueRecordFn)fn[9])(unique, &read_back) == PELMARIN_OK, "area_read1by_unique\n");
  CHECK(field_is(read_back.name, 20, "North"), "area by number\n");
  set_field(name, 20, "");
  memset(list, 0xAA, sizeof list);
  CHECK(((AreaListFn)fn[13])(PELMARIN_LIST_FIRST, name, list, 4) == PELMARIN_OK, "area_list1\n");
  /* A unique of 0 ends this listing, as an empty code ends the others. */
  CHECK(list[0].unique == unique && list[1].unique == 0, "area listing\n");

  memset(links, 0, sizeof links);
  set_field(links[0].code, 8, "LOC2");
  set_field(links[1].code, 8, "LOC1");
  /* The blank third entry must not become a link: three entries go in, two come back. The check on
     got does not depend on their order. */
  set_field(links[2].code, 8, "");
  CHECK(((EntriesFn)fn[15])(unique, links, 3) == PELMARIN_OK, "area_set_locations\n");
  memset(got, 0xAA, sizeof got);
  CHECK(((EntriesFn)fn[14])(unique, got, 4) == PELMARIN_OK, "area_get_locations\n");
  CHECK(got[0].code[0] != '\0' && got[1].code[0] != '\0' && got[2].code[0] == '\0',
        "two links read back\n");
  set_field(code, 8, "LOC1");
  CHECK(((CheckFn)fn[16])(unique, code) == PELMARIN_OK, "area_check_location LOC1\n");
  set_field(code, 8, "LOC9");
  CHECK(((CheckFn)fn[16])(unique, code) == PELMARIN_NOT_FOUND, "area_check_location LOC9\n");
  CHECK(((UniqueFn)fn[12])(unique) == PELMARIN_OK, "area_delete_unique\n");
  CHECK(((UniqueRecordFn)fn[9])(unique, &read_back) == PELMARIN_NOT_FOUND, "deleted area\n");
  set_field(code, 8, "LOC1");
  /* LOC1 itself still exists, so NOT_FOUND here shows that the links went with the area. */
  CHECK(((CheckFn)fn[16])(unique, code) == PELMARIN_NOT_FOUND, "links of a deleted area\n");
}

/* Runs "pelmarin.exe init DIR" beside this program. */
static int init_directory(const wchar_t* dir) {
  wchar_t command[MAX_PATH * 2 + 32];
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  /* Starts as a failure, so the result is still 0 if the exit code cannot be read. */
  DWORD status = 1;
  /* The command is built in a writable array because CreateProcessW may modify it in place. The
     quotes keep a directory with spaces as one argument. */
  _snwprintf(command, sizeof command / sizeof command[0], L"pelmarin.exe init \"%ls\"", dir);
  /* _snwprintf writes no terminator when the text fills the buffer, so the last element is always
     set. */
  command[sizeof command / sizeof command[0] - 1] = 0;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  /* With no application name given, the program is taken from the command line and searched for
     first in the directory this executable was loaded from. */
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 0;
  /* The directory must be complete before the DLL uses it, and the exit code is final only once
     the process has ended. */
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return status == 0;
}

/* Removes dir and everything in it. */
static void remove_tree(const wchar_t* dir) {
  wchar_t pattern[MAX_PATH], path[MAX_PATH];
  WIN32_FIND_DATAW found;
  HANDLE h;
  _snwprintf(pattern, MAX_PATH, L"%ls\\*", dir);
  pattern[MAX_PATH - 1] = 0;
  h = FindFirstFileW(pattern, &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      /* Following these two would recurse without end or climb into the parent. The continue jumps
         to the loop condition, so FindNextFileW still moves on. */
      if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
      _snwprintf(path, MAX_PATH, L"%ls\\%ls", dir, found.cFileName);
      path[MAX_PATH - 1] = 0;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path);
      } else {
        DeleteFileW(path);
      }
    } while (FindNextFileW(h, &found));
    /* The search handle is closed first, since an open one would hold on to the directory;
       RemoveDirectoryW also needs it to be empty. */
    FindClose(h);
  }
  RemoveDirectoryW(dir);
}

int main(void) {
  wchar_t temp[MAX_PATH], dir[MAX_PATH];
  char dir_utf8[MAX_PATH * 3], missing_utf8[MAX_PATH * 3 + 16];
  LocationRecord location;
  char key[8];

  /* Hosts exchange these records as raw bytes, so the sizes are part of the interface; a changed
     field or packing shows up here. */
  CHECK(sizeof(DoctorRecord) == 374, "DoctorRecord is %u bytes\n", (unsigned)sizeof(DoctorRecord));
  CHECK(sizeof(DoctorListEntry) == 130, "DoctorListEntry is %u bytes\n",
        (unsigned)sizeof(DoctorListEntry));
  CHECK(sizeof(LocationRecord) == 40, "LocationRecord is %u bytes\n",
        (unsigned)sizeof(LocationRecord));
  CHECK(sizeof(AreaRecord) == 84, "AreaRecord is %u bytes\n", (unsigned)sizeof(AreaRecord));
  CHECK(sizeof(AreaLocationEntry) == 10, "AreaLocationEntry is %u bytes\n",
        (unsigned)sizeof(AreaLocationEntry));

  /* A data directory of its own, named with a backslash path. */
  GetTempPathW(MAX_PATH, temp);
  /* The temp path already ends in a backslash. The process number keeps parallel runs apart, as in
     pelmarin-host-1234. */
  _snwprintf(dir, MAX_PATH, L"%lspelmarin-host-%lu", temp, (unsigned long)GetCurrentProcessId());
  dir[MAX_PATH - 1] = 0;
  CHECK(init_directory(dir), "pelmarin.exe init failed\n");
  /* The length -1 converts the terminator as well. Three bytes per UTF-16 unit are enough for
     UTF-8, hence the buffer size. */
  WideCharToMultiByte(CP_UTF8, 0, dir, -1, dir_utf8, sizeof dir_utf8, NULL, NULL);
  snprintf(missing_utf8, sizeof missing_utf8, "%s\\missing", dir_utf8);
  pelmarin_support_set_notice_handler(on_notice, NULL);

  /* First load: no files there, so the open fails and posts its report. */
  pelmarin_support_set_data_directory(missing_utf8);
  /* Even a failed load goes through done, so the directory is removed and the totals are printed. */
  if (!load()) goto done;
  check_failure_notice();
  unload();

  /* Loaded again, with the right directory: a fresh start. */
  pelmarin_support_set_data_directory(dir_utf8);
  if (!load()) goto done;
  doctors();
  locations();
  areas();
  unload();

  /* And once more: what was written is still there. */
  if (!load()) goto done;
  /* The data directory is not set again for this load, so the setting has to outlive the unloading
     of pelmarin.dll. */
  set_field(key, 8, "LOC1");
  CHECK(((CodeRecordFn)fn[5])(key, &location) == PELMARIN_OK, "location after reload\n");
  unload();

done:
  remove_tree(dir);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
