/* A host that loads the library with dlopen, links nothing of it, writes and
 * reads a location and ends through exit() with the files still open.
 * Arguments: the library's path, the data directory. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelmarin.h"

static void Field(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  memset(field, ' ', width);
  memcpy(field, text, n < width ? n : width);
}

int main(int argc, char** argv) {
  if (argc != 3 || setenv("PELMARIN_DATA_DIR", argv[2], 1) != 0) return 1;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int32_t (*write)(char*, LocationRecord*) =
      (int32_t(*)(char*, LocationRecord*))dlsym(library, "location_write1_code");
  int32_t (*read)(char*, LocationRecord*) =
      (int32_t(*)(char*, LocationRecord*))dlsym(library, "location_read1by_code");
  if (write == NULL || read == NULL) return 3;
  LocationRecord record;
  memset(&record, 0, sizeof record);
  Field(record.code, sizeof record.code, "EXIT");
  record.flags = 1;
  Field(record.text, sizeof record.text, "left open");
  char blank[8];
  Field(blank, sizeof blank, "");
  if (write(blank, &record) != 0) return 4;
  char code[8];
  Field(code, sizeof code, "EXIT");
  LocationRecord out;
  if (read(code, &out) != 0) return 5;
  exit(0);
}
