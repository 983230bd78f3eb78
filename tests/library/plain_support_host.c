/*
 * plain_support_host.c - loads the library beside a support library that
 * has the five documented functions only (plain_support.c, forwarding to the
 * real one), as a host's own support library may be: the library loads, every
 * family's writing calls give the results they give on the real support
 * library, and every RecordCall carries the operation number of a record
 * operation.
 *
 * Usage: plain_support_host LIBRARY (the library's copy beside the plain
 * support library; PELMARIN_DATA_DIR names a data set made by init, and
 * PELMARIN_FORWARDED_SUPPORT the real support library). Prints one line per
 * failed check and "N passed, N failed".
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "pelmarin.h"

#if defined(_WIN32)
#include <windows.h>
static void* load(const char* path) { return (void*)LoadLibraryA(path); }
static void* find(void* library, const char* name) {
  return (void*)GetProcAddress((HMODULE)library, name);
}
/* The support library the library was loaded with. */
static void* support_of(void* library) {
  (void)library;
  return (void*)GetModuleHandleA("pelmarin_support.dll");
}
#else
#include <dlfcn.h>
static void* load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* find(void* library, const char* name) { return dlsym(library, name); }
/* The library's handle also finds the symbols of what it depends on. */
static void* support_of(void* library) { return library; }
#endif

static int passed, failed;

#define CHECK(cond, what)                             \
  do {                                                \
    if (cond) {                                       \
      ++passed;                                       \
    } else {                                          \
      ++failed;                                       \
      printf("FAILED line %d: %s\n", __LINE__, what); \
    }                                                 \
  } while (0)

typedef int32_t (*CodeRecordFn)(char*, void*);
typedef int32_t (*CodeFn)(char*);
typedef int32_t (*RecordFn)(void*);
typedef int32_t (*UniqueFn)(int32_t);
typedef int32_t (*UniqueRecordFn)(int32_t, void*);
typedef int32_t (*EntriesFn)(int32_t, void*, int32_t);
typedef int32_t (*OperationsFn)(int32_t*, int32_t);

static void set_field(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  if (n > width) n = width;
  memset(field, ' ', width);
  memcpy(field, text, n);
}

/* The operation numbers of the record operations: a support library of the
 * five functions knows these alone (no Stat, no transactions), and the
 * library, finding no optional function there, asks for nothing else. */
static int documented(int32_t operation) {
  static const int32_t table[] = {1, 2, 3, 4, 5, 6, 7, 9, 12, 13, 22, 23};
  size_t i;
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    if (table[i] == operation) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  void* library;
  CodeRecordFn doctor_read, doctor_write, location_read, location_write;
  CodeFn doctor_delete, location_delete;
  RecordFn area_write;
  UniqueFn area_delete;
  UniqueRecordFn area_read;
  EntriesFn set_links, get_links;
  OperationsFn operations;
  char blank[8], code[8];
  LocationRecord location, location_out;
  DoctorRecord doctor, doctor_out;
  AreaRecord area, area_out;
  AreaLocationEntry links[2], links_out[3];
  int32_t seen[4096], count, i, writes = 0, others = 0;

  if (argc != 2) {
    printf("usage: plain_support_host LIBRARY\n");
    return 2;
  }
  library = load(argv[1]);
  CHECK(library != NULL, "the library loads beside a support library without optional functions");
  if (library == NULL) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  doctor_read = (CodeRecordFn)find(library, "doctor_read1by_code");
  doctor_write = (CodeRecordFn)find(library, "doctor_write1_code");
  doctor_delete = (CodeFn)find(library, "doctor_delete_code");
  location_read = (CodeRecordFn)find(library, "location_read1by_code");
  location_write = (CodeRecordFn)find(library, "location_write1_code");
  location_delete = (CodeFn)find(library, "location_delete_code");
  area_read = (UniqueRecordFn)find(library, "area_read1by_unique");
  area_write = (RecordFn)find(library, "area_write1");
  area_delete = (UniqueFn)find(library, "area_delete_unique");
  set_links = (EntriesFn)find(library, "area_set_locations");
  get_links = (EntriesFn)find(library, "area_get_locations");
  operations = (OperationsFn)find(support_of(library), "plain_support_operations");
  CHECK(operations != NULL, "the plain support library is the one loaded");
  CHECK(find(support_of(library), "pelmarin_support_expect") == NULL,
        "the plain support library has no optional function");
  if (operations == NULL) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  set_field(blank, 8, "");

  /* Locations: new, changed, given a new code, deleted. */
  memset(&location, 0, sizeof location);
  set_field(location.code, 8, "L1");
  set_field(location.text, 30, "first");
  CHECK(location_write(blank, &location) == PELMARIN_OK, "location insert");
  set_field(code, 8, "L1");
  set_field(location.text, 30, "second");
  CHECK(location_write(code, &location) == PELMARIN_OK, "location update");
  set_field(location.code, 8, "L2");
  CHECK(location_write(code, &location) == PELMARIN_OK, "location given a new code");
  CHECK(location_read(code, &location_out) == PELMARIN_NOT_FOUND, "the old code is gone");
  set_field(code, 8, "L2");
  CHECK(location_read(code, &location_out) == PELMARIN_OK &&
            memcmp(location_out.text, location.text, 30) == 0,
        "the location reads back under its new code");
  CHECK(location_write(blank, &location) == PELMARIN_DUPLICATE, "a taken code");
  CHECK(location_delete(code) == PELMARIN_OK, "location delete");
  CHECK(location_read(code, &location_out) == PELMARIN_NOT_FOUND, "the location is gone");

  /* Doctors, with a tagged field. */
  memset(&doctor, 0, sizeof doctor);
  set_field(doctor.code, 8, "D1");
  set_field(doctor.id, 20, "ID 1");
  set_field(doctor.tag1_text, 60, "tagged");
  CHECK(doctor_write(blank, &doctor) == PELMARIN_OK, "doctor insert");
  set_field(code, 8, "D1");
  set_field(doctor.code, 8, "D2");
  CHECK(doctor_write(code, &doctor) == PELMARIN_OK, "doctor given a new code");
  set_field(code, 8, "D2");
  CHECK(doctor_read(code, &doctor_out) == PELMARIN_OK &&
            memcmp(doctor_out.tag1_text, "tagged", 6) == 0,
        "the doctor reads back with its tagged field");
  CHECK(doctor_delete(code) == PELMARIN_OK, "doctor delete");
  CHECK(doctor_read(code, &doctor_out) == PELMARIN_NOT_FOUND, "the doctor is gone");

  /* An area with links. */
  memset(&area, 0, sizeof area);
  set_field(area.name, 20, "NORTH");
  CHECK(area_write(&area) == PELMARIN_OK && area.unique != 0, "area insert numbers the area");
  set_field(area.name, 20, "SOUTH");
  CHECK(area_write(&area) == PELMARIN_OK, "area rename");
  CHECK(
      area_read(area.unique, &area_out) == PELMARIN_OK && memcmp(area_out.name, area.name, 20) == 0,
      "the area reads back renamed");
  set_field(links[0].code, 8, "L1");
  set_field(links[1].code, 8, "L2");
  links[0].value = 1;
  links[1].value = 2;
  CHECK(set_links(area.unique, links, 2) == PELMARIN_OK, "links set");
  CHECK(set_links(area.unique, links + 1, 1) == PELMARIN_OK, "links replaced");
  CHECK(get_links(area.unique, links_out, 3) == PELMARIN_OK &&
            memcmp(links_out[0].code, links[1].code, 8) == 0 && links_out[1].code[0] == 0,
        "the replacing link alone reads back");
  CHECK(area_delete(area.unique) == PELMARIN_OK, "area delete");
  CHECK(area_read(area.unique, &area_out) == PELMARIN_NOT_FOUND, "the area is gone");

  /* What the library asked of the plain support library. */
  count = operations(seen, (int32_t)(sizeof seen / sizeof seen[0]));
  CHECK(count > 0 && count <= (int32_t)(sizeof seen / sizeof seen[0]), "calls were made");
  for (i = 0; i < count && i < (int32_t)(sizeof seen / sizeof seen[0]); ++i) {
    if (seen[i] == 2 || seen[i] == 3 || seen[i] == 4) ++writes;
    if (!documented(seen[i])) {
      ++others;
      printf("operation %d is no record operation\n", (int)seen[i]);
    }
  }
  CHECK(writes > 0, "the writes reached the support library as Insert, Update and Delete");
  CHECK(others == 0, "every operation number is that of a record operation");

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
