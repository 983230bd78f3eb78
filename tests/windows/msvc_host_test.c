/*
 * msvc_host_test.c - a host built the way an MSVC toolchain builds one: an
 * object for the *-windows-msvc target, linked by an MSVC-compatible linker
 * against pelmarin.lib and pelmarin_support.lib (and /SAFESEH on x86). It
 * calls every function of both DLLs by name through their import libraries.
 *
 * It links no C runtime: its entry point is host_main, and the few kernel32
 * functions it needs come from an import library made for the test. The data
 * directory comes from PELMARIN_DATA_DIR and failure notices go to
 * PELMARIN_NOTICE_LOG, both read by the support library itself.
 *
 * Prints one line per failed check and "N passed, N failed"; the exit status
 * is the number of failed checks.
 */
#include <pelmarin.h>
#include <pelmarin_recordmgr.h>
#include <pelmarin_support.h>

/* kernel32, declared here: no Windows headers and no C runtime. */
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

/* The compiler may call these for structure copies and clearing; without a C
 * runtime they are defined here, through volatile pointers so that they are
 * not turned into calls of themselves. */
void* memset(void* dest, int c, size_t n) {
  volatile unsigned char* d = (volatile unsigned char*)dest;
  while (n-- > 0) *d++ = (unsigned char)c;
  return dest;
}

void* memcpy(void* dest, const void* src, size_t n) {
  volatile unsigned char* d = (volatile unsigned char*)dest;
  const volatile unsigned char* s = (const volatile unsigned char*)src;
  while (n-- > 0) *d++ = *s++;
  return dest;
}

static int passed, failed;

static void out(const char* text) {
  unsigned long n = 0, written = 0;
  while (text[n] != '\0') ++n;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static void out_number(int value) {
  char digits[16];
  int i = 15;
  unsigned int v = value < 0 ? (unsigned int)-value : (unsigned int)value;
  digits[i] = '\0';
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[--i] = '-';
  out(digits + i);
}

static void check(int ok, int line, const char* what) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  out("FAILED line ");
  out_number(line);
  out(": ");
  out(what);
  out("\n");
}
#define CHECK(cond) check((cond) != 0, __LINE__, #cond)

static void set_field(char* field, int width, const char* text) {
  int i = 0;
  for (; i < width && text[i] != '\0'; ++i) field[i] = text[i];
  for (; i < width; ++i) field[i] = ' ';
}

static int field_is(const char* field, int width, const char* text) {
  int i = 0;
  for (; i < width && text[i] != '\0'; ++i) {
    if (field[i] != text[i]) return 0;
  }
  if (text[i] != '\0') return 0;
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return 0;
  }
  return 1;
}

static int text_is(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Every export of pelmarin_support.dll that the headers declare, resolved
 * through pelmarin_support.lib (the ones not called below are only linked). */
static void support_exports_link(void) {
  const void* volatile exports[] = {
      (const void*)&RecordCall,
      (const void*)&OpenRecordFile,
      (const void*)&DataDirectory,
      (const void*)&SenderIdentity,
      (const void*)&PostNotice,
      (const void*)&pelmarin_support_create_record_files,
      (const void*)&pelmarin_support_create_data_set,
      (const void*)&pelmarin_support_set_data_directory,
      (const void*)&pelmarin_support_set_sender,
      (const void*)&pelmarin_support_set_notice_handler,
      (const void*)&pelmarin_support_set_full_sync,
      (const void*)&pelmarin_support_set_busy_timeout_ms,
      (const void*)&pelmarin_support_begin,
      (const void*)&pelmarin_support_end,
      (const void*)&pelmarin_support_abort,
      (const void*)&pelmarin_support_get_property,
      (const void*)&pelmarin_support_set_property,
      (const void*)&pelmarin_support_status_text,
      (const void*)&pelmarin_support_result_text,
      (const void*)&pelmarin_support_version,
  };
  unsigned int i;
  for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) CHECK(exports[i] != 0);
}

static void support_words(void) {
  CHECK(text_is(pelmarin_support_version(), PELMARIN_VERSION_STRING));
  CHECK(text_is(pelmarin_support_status_text(12), "file not found"));
  CHECK(text_is(pelmarin_support_result_text(6), "not found"));
  CHECK(pelmarin_support_set_sender("MSVCHOST") == 0);
  CHECK(text_is(SenderIdentity(), "MSVCHOST"));
}

static void doctors(void) {
  DoctorRecord doctor, read_back;
  DoctorListEntry list[2];
  char old_code[8], key[8], id[20];
  memset(&doctor, 0, sizeof doctor);
  set_field(doctor.code, 8, "DR1");
  set_field(doctor.id, 20, "ID-1");
  set_field(doctor.text_a, 30, "Doctor One");
  doctor.flags = 5;
  set_field(old_code, 8, "");
  CHECK(doctor_write1_code(old_code, &doctor) == PELMARIN_OK);
  set_field(key, 8, "DR1");
  CHECK(doctor_read1by_code(key, &read_back) == PELMARIN_OK);
  CHECK(field_is(read_back.text_a, 30, "Doctor One") && read_back.flags == 5);
  set_field(id, 20, "ID-1");
  CHECK(doctor_read1by_ID(id, &read_back) == PELMARIN_OK);
  CHECK(field_is(read_back.code, 8, "DR1"));
  set_field(key, 8, "");
  CHECK(doctor_list2(4, 0, PELMARIN_LIST_FIRST, key, 0, list, 2) == PELMARIN_OK);
  CHECK(field_is(list[0].code, 8, "DR1") && list[1].code[0] == '\0');
  set_field(key, 8, "DR1");
  CHECK(doctor_delete_code(key) == PELMARIN_OK);
  set_field(key, 8, "DR1");
  CHECK(doctor_read1by_code(key, &read_back) == PELMARIN_NOT_FOUND);
}

static void locations(void) {
  LocationRecord location, read_back, list[2];
  char old_code[8], key[8];
  memset(&location, 0, sizeof location);
  set_field(location.code, 8, "LOC1");
  set_field(location.text, 30, "A room");
  set_field(old_code, 8, "");
  CHECK(location_write1_code(old_code, &location) == PELMARIN_OK);
  set_field(old_code, 8, "");
  CHECK(location_write1_code(old_code, &location) == PELMARIN_DUPLICATE);
  set_field(key, 8, "LOC1");
  CHECK(location_read1by_code(key, &read_back) == PELMARIN_OK);
  CHECK(field_is(read_back.text, 30, "A room"));
  set_field(key, 8, "");
  CHECK(location_list1(0, 0, PELMARIN_LIST_LAST, key, 1, list, 2) == PELMARIN_OK);
  CHECK(field_is(list[0].code, 8, "LOC1") && list[1].code[0] == '\0');
  set_field(key, 8, "NONE");
  CHECK(location_delete_code(key) == PELMARIN_OK);
}

static void areas(void) {
  AreaRecord area, read_back, list[2];
  AreaLocationEntry links[1], got[2];
  char name[20], code[8];
  int32_t unique;
  memset(&area, 0, sizeof area);
  set_field(area.name, 20, "North");
  set_field(area.text, 60, "The north");
  CHECK(area_write1(&area) == PELMARIN_OK);
  unique = area.unique;
  CHECK(unique != 0);
  CHECK(area_read1by_unique(unique, &read_back) == PELMARIN_OK);
  set_field(name, 20, "North");
  CHECK(area_read1by_name(name, &read_back) == PELMARIN_OK && read_back.unique == unique);
  set_field(name, 20, "");
  CHECK(area_list1(PELMARIN_LIST_FIRST, name, list, 2) == PELMARIN_OK);
  CHECK(list[0].unique == unique && list[1].unique == 0);
  memset(links, 0, sizeof links);
  set_field(links[0].code, 8, "LOC1");
  links[0].value = 7;
  CHECK(area_set_locations(unique, links, 1) == PELMARIN_OK);
  CHECK(area_get_locations(unique, got, 2) == PELMARIN_OK);
  CHECK(field_is(got[0].code, 8, "LOC1") && got[0].value == 7 && got[1].code[0] == '\0');
  set_field(code, 8, "LOC1");
  CHECK(area_check_location(unique, code) == PELMARIN_OK);

  /* A second area under the same name: the write is refused, and with no
   * handler registered the notice goes to PELMARIN_NOTICE_LOG. */
  memset(&area, 0, sizeof area);
  set_field(area.name, 20, "North");
  CHECK(area_write1(&area) == PELMARIN_UNAVAILABLE);

  CHECK(area_delete_unique(unique) == PELMARIN_OK);
  CHECK(area_read1by_unique(unique, &read_back) == PELMARIN_NOT_FOUND);
}

void host_main(void) {
  support_exports_link();
  support_words();
  doctors();
  locations();
  areas();
  out_number(passed);
  out(" passed, ");
  out_number(failed);
  out(" failed\n");
  ExitProcess((unsigned int)failed);
}
