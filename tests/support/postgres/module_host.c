/* A host that loads the library with dlopen and links nothing of it (so
 * that only the library brings libraries into the process). It makes one
 * call on the data set given, opens one record file of it through the
 * support library's record manager, and prints what it got and every shared
 * object the process then holds:
 *   result R
 *   open S
 *   object PATH   (one line each)
 * Arguments: the library's path, the data set (a directory or a server
 * name). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "pelmarin.h"

static int PrintObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  if (info->dlpi_name != NULL && info->dlpi_name[0] != '\0') printf("object %s\n", info->dlpi_name);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int (*set_directory)(const char*) =
      (int (*)(const char*))dlsym(library, "pelmarin_support_set_data_directory");
  int32_t (*read)(char*, LocationRecord*) =
      (int32_t(*)(char*, LocationRecord*))dlsym(library, "location_read1by_code");
  int32_t (*open_file)(int32_t*, const char*, int32_t, void*) =
      (int32_t(*)(int32_t*, const char*, int32_t, void*))dlsym(library, "OpenRecordFile");
  if (set_directory == NULL || read == NULL || open_file == NULL) return 3;
  if (set_directory(argv[2]) != 0) return 4;
  char code[8];
  memset(code, ' ', sizeof code);
  memcpy(code, "ROOM1", 5);
  LocationRecord out;
  printf("result %d\n", (int)read(code, &out));
  char path[4096];
  snprintf(path, sizeof path, "%s/LOCATS2.DBF", argv[2]);
  if (argv[2][strlen(argv[2]) - 1] == '/') snprintf(path, sizeof path, "%sLOCATS2.DBF", argv[2]);
  unsigned char block[128] = {0};
  printf("open %d\n", (int)open_file(NULL, path, 0, block));
  fflush(stdout);
  dl_iterate_phdr(PrintObject, NULL);
  return 0;
}
