/*
 * plain_support.c - a support library with the five functions of the
 * library's documented record-manager interface and nothing else, as a
 * host's own support library may be: no optional function, in particular
 * no pelmarin_support_expect. Each call goes on to the real support library,
 * loaded from the path in PELMARIN_FORWARDED_SUPPORT, and the operation
 * number of every RecordCall is kept for the test host
 * (plain_support_operations).
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#define PLAIN_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define PLAIN_EXPORT __attribute__((visibility("default")))
#endif

typedef int32_t (*RecordCallFn)(int32_t, void*, void*, uint16_t*, void*, int32_t, int32_t);
typedef int32_t (*OpenFn)(int32_t*, const char*, int32_t, void*);
typedef const char* (*TextFn)(void);
typedef int32_t (*PostFn)(void*);

static RecordCallFn real_record_call;
static OpenFn real_open;
static TextFn real_data_directory;
static TextFn real_sender_identity;
static PostFn real_post_notice;

enum { kKept = 4096 };
static int32_t operations[kKept];
static int32_t operation_count;

/* The platform's library loading, kept to these two functions. */
#if defined(_WIN32)
static void* load_forwarded(const char* path) { return (void*)LoadLibraryA(path); }
static void* find(void* library, const char* name) {
  return (void*)GetProcAddress((HMODULE)library, name);
}
#else
static void* load_forwarded(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* find(void* library, const char* name) { return dlsym(library, name); }
#endif

/* Loads the real support library on first use; 0 when it cannot. */
static int forwarded(void) {
  const char* path;
  void* library;
  if (real_record_call != NULL) return 1;
  path = getenv("PELMARIN_FORWARDED_SUPPORT");
  if (path == NULL) return 0;
  library = load_forwarded(path);
  if (library == NULL) return 0;
  real_open = (OpenFn)find(library, "OpenRecordFile");
  real_data_directory = (TextFn)find(library, "DataDirectory");
  real_sender_identity = (TextFn)find(library, "SenderIdentity");
  real_post_notice = (PostFn)find(library, "PostNotice");
  real_record_call = (RecordCallFn)find(library, "RecordCall");
  return real_record_call != NULL && real_open != NULL && real_data_directory != NULL &&
         real_sender_identity != NULL && real_post_notice != NULL;
}

PLAIN_EXPORT int32_t RecordCall(int32_t operation, void* position_block, void* data_buffer,
                                uint16_t* data_length, void* key_buffer, int32_t key_number,
                                int32_t key_table_entry) {
  if (operation_count < kKept) operations[operation_count] = operation;
  ++operation_count;
  if (!forwarded()) return 2;
  return real_record_call(operation, position_block, data_buffer, data_length, key_buffer,
                          key_number, key_table_entry);
}

PLAIN_EXPORT int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode,
                                    void* position_block) {
  if (!forwarded()) return 2;
  return real_open(key_table, path, mode, position_block);
}

PLAIN_EXPORT const char* DataDirectory(void) { return forwarded() ? real_data_directory() : NULL; }

PLAIN_EXPORT const char* SenderIdentity(void) {
  return forwarded() ? real_sender_identity() : NULL;
}

PLAIN_EXPORT int32_t PostNotice(void* request) {
  return forwarded() ? real_post_notice(request) : 1;
}

/* The operation numbers of the RecordCalls made so far (the first max of
 * them into out); returns how many calls were made. */
PLAIN_EXPORT int32_t plain_support_operations(int32_t* out, int32_t max) {
  int32_t i;
  for (i = 0; i < max && i < operation_count && i < kKept; ++i) out[i] = operations[i];
  return operation_count;
}
