/*
 * host.c - a small host program of the Pelmarin library.
 *
 * Usage: host DATA_DIR
 *
 * Sets the data directory through the support library, writes a location,
 * reads it back, and lists every location. DATA_DIR must hold the record
 * files (create them with `pelmarin init DATA_DIR`).
 */
#include <pelmarin.h>
#include <pelmarin_support.h>
#include <stdio.h>
#include <string.h>

/* Copies text into a fixed field, filled with spaces. */
static void set_field(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  if (n > width) n = width;
  memset(field, ' ', width);
  memcpy(field, text, n);
}

/* Prints a fixed field without its trailing spaces. */
static void print_field(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  fwrite(field, 1, n, stdout);
}

static void on_notice(const pelmarin_notice* notice, void* context) {
  (void)context;
  fprintf(stderr, "host: notice from %s: %s (code %d)\n", notice->source, notice->message,
          (int)notice->code);
}

int main(int argc, char** argv) {
  LocationRecord location, read_back, listed[16];
  char old_code[8], key[8];
  int32_t result;
  int i;

  if (argc != 2) {
    fprintf(stderr, "usage: host DATA_DIR\n");
    return 2;
  }
  pelmarin_support_set_data_directory(argv[1]);
  pelmarin_support_set_notice_handler(on_notice, NULL);

  memset(&location, 0, sizeof location);
  set_field(location.code, sizeof location.code, "HOST1");
  location.flags = 5;
  set_field(location.text, sizeof location.text, "Written by the example host");
  set_field(old_code, sizeof old_code, ""); /* blank: a new location */
  result = location_write1_code(old_code, &location);
  if (result == PELMARIN_DUPLICATE) { /* there from an earlier run: change it */
    memcpy(old_code, location.code, sizeof old_code);
    result = location_write1_code(old_code, &location);
  }
  if (result != PELMARIN_OK) {
    fprintf(stderr, "host: location_write1_code returned %d\n", (int)result);
    return 1;
  }

  set_field(key, sizeof key, "host1"); /* codes compare without regard to case */
  result = location_read1by_code(key, &read_back);
  if (result != PELMARIN_OK) {
    fprintf(stderr, "host: location_read1by_code returned %d\n", (int)result);
    return 1;
  }
  printf("read: ");
  print_field(read_back.code, sizeof read_back.code);
  printf(" flags %u: ", (unsigned)read_back.flags);
  print_field(read_back.text, sizeof read_back.text);
  printf("\n");

  result = location_list1(0, 0, PELMARIN_LIST_FIRST, key, 0, listed, 16);
  if (result != PELMARIN_OK) {
    fprintf(stderr, "host: location_list1 returned %d\n", (int)result);
    return 1;
  }
  for (i = 0; i < 16 && listed[i].code[0] != '\0'; ++i) {
    printf("listed: ");
    print_field(listed[i].code, sizeof listed[i].code);
    printf("\n");
  }
  return 0;
}
