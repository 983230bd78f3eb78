/*
 * What loading costs a host, in fresh processes: dlopen of libpelmarin.so
 * (which brings the support library and everything that links) beside
 * dlopen of SQLite alone, and the first call after the load on a local data
 * set of 100,000 locations (the library opens its five record files) beside
 * the first query of a plain SQLite host (open, settings, prepare, one row).
 *
 * Written in C and linked against nothing but libc, as a C host would be:
 * whatever the library needs, the C++ runtime included, is loaded by the
 * dlopen measured. Each figure is the median over many processes, the
 * contenders taking turns; the files stay in the page cache between runs.
 *
 *   load_bench [--runs=N] [--objects]
 *     --runs     processes per figure (default 51)
 *     --objects  also list the shared objects that dlopen of the library
 *                loads
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pelmarin.h"
#include "pelmarin_recordmgr.h"

/* A parent process builds a data set and a plain SQLite database in a temporary directory, then
   starts this same program again for each measurement. RunChild starts such a process with --child
   and reads two numbers back through a pipe; Child takes the time and prints them. Libraries are
   loaded in child processes, because one loaded in the parent would stay there and change later
   figures. The data must be complete before the rounds start, and the parent removes the directory
   at the end or through Fail. */
extern char** environ;

/* The SQL in FillData spells this count out as 99999, 100000 and 10000, so a change here has to be
   made there too. */
enum { kLocations = 100000 };

static const char kSqliteLibrary[] = "libsqlite3.so.0";

static int64_t Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void RemoveTree(const char* dir);

/* The parent's temporary directory, removed when it gives up. */
static char g_work[4096];
/* A forked child inherits g_work but has another pid, so a Fail there leaves the directory to the
   parent, which sees the exit status. */
static pid_t g_parent;

static void Fail(const char* what) {
  fprintf(stderr, "load_bench: %s\n", what);
  if (g_work[0] != '\0' && getpid() == g_parent) RemoveTree(g_work);
  exit(1);
}

/* RTLD_NOW resolves functions during dlopen, so that cost falls in the load and not in the first
   call. A failure exits without removing the directory: the callers run in child processes, and
   the directory is the parent's. */
static void* Load(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "load_bench: %s\n", dlerror());
    exit(1);
  }
  return handle;
}

static void* Symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (p == NULL) {
    fprintf(stderr, "load_bench: no symbol %s\n", name);
    exit(1);
  }
  return p;
}

/* Callback of dl_iterate_phdr. data points at two ints, the running count and the flag for
   printing. The main program comes with an empty name, and returning 0 keeps the iteration going. */
static int CountObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  int* count = (int*)data;
  if (count[1]) printf("  %s\n", info->dlpi_name[0] ? info->dlpi_name : "(program)");
  ++count[0];
  return 0;
}

/* The number of shared objects in the process; with list set, printed. */
static int Objects(int list) {
  int count[2] = {0, list};
  dl_iterate_phdr(CountObject, count);
  return count[0];
}

/* Writes exactly width bytes: the text, cut if too long, then blanks. No terminating zero is
   added, so the field is not a C string. */
static void SetField(char* field, size_t width, const char* text) {
  size_t n = strlen(text);
  memset(field, ' ', width);
  memcpy(field, text, n < width ? n : width);
}

/* Makes the 8-byte key: 42 gives B000042 and one blank. */
static void LocationCode(char* code, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "B%06d", i);
  SetField(code, 8, buf);
}

/* ---- The data ---------------------------------------------------------------- */

typedef int32_t (*RecordCallFn)(int32_t, void*, void*, uint16_t*, void*, int32_t, int32_t);
typedef int32_t (*OpenRecordFileFn)(int32_t*, const char*, int32_t, void*);
/* SQLite handles are void pointers because no SQLite header is included. The casts from Symbol
   hide a wrong signature from the compiler, so these types must be kept right by hand. */
typedef int (*SqliteOpenFn)(const char*, void**, int, const char*);
typedef int (*SqliteExecFn)(void*, const char*, void*, void*, char**);
typedef int (*SqliteCloseFn)(void*);

/* 100,000 locations written straight through the record manager in one
 * transaction, and the same rows in a plain table. Runs in a child process
 * of its own, so that the parent loads nothing. */
static void FillData(const char* dir) {
  char path[8192];
  void* support = Load(PELMARIN_SUPPORT_LIBRARY);
  OpenRecordFileFn open_file = (OpenRecordFileFn)Symbol(support, "OpenRecordFile");
  RecordCallFn record_call = (RecordCallFn)Symbol(support, "RecordCall");
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {0};
  snprintf(path, sizeof path, "%s/set/LOCATS2.DBF", dir);
  if (open_file(NULL, path, 0, block) != 0) Fail("cannot open LOCATS2.DBF");
  uint16_t length = 0;
  if (record_call(PELMARIN_OP_BEGIN_TRANSACTION, block, NULL, &length, NULL,
                  PELMARIN_TRANSACTION_WRITE, 0) != 0) {
    Fail("cannot begin");
  }
  for (int n = 0; n < kLocations; ++n) {
    /* 7919 shares no factor with 100000, so each number comes up once, in scattered order: 0,
       7919, 15838, and n = 13 wraps round to 2947. */
    const int i = (int)(((long long)n * 7919) % kLocations);
    /* The code is at 0, the flags at 8, blanks at 10 to 17 and the name at 18 to 47; the rest
       stays zero. */
    unsigned char record[68] = {0};
    char text[32];
    LocationCode((char*)record, i);
    record[8] = (unsigned char)(i & 3);
    memset(record + 10, ' ', 8);
    /* The number depends on i modulo 10000, so ten locations share each name: 1 and 10001 both
       give Name 7919. */
    snprintf(text, sizeof text, "Name %d", (i * 7919) % (kLocations / 10));
    SetField((char*)record + 18, 30, text);
    unsigned char key[8];
    length = sizeof record;
    if (record_call(PELMARIN_OP_INSERT, block, record, &length, key, 0, 0) != 0) {
      Fail("cannot insert");
    }
  }
  length = 0;
  if (record_call(PELMARIN_OP_END_TRANSACTION, block, NULL, &length, NULL, 0, 0) != 0) {
    Fail("cannot end");
  }
  record_call(PELMARIN_OP_CLOSE, block, NULL, &length, NULL, 0, 0);

  void* sqlite = Load(kSqliteLibrary);
  SqliteOpenFn open_db = (SqliteOpenFn)Symbol(sqlite, "sqlite3_open_v2");
  SqliteExecFn exec = (SqliteExecFn)Symbol(sqlite, "sqlite3_exec");
  SqliteCloseFn close_db = (SqliteCloseFn)Symbol(sqlite, "sqlite3_close");
  void* db = NULL;
  snprintf(path, sizeof path, "%s/plain.db", dir);
  if (open_db(path, &db, 0x00000002 | 0x00000004, NULL) != 0) Fail("cannot create plain.db");
  /* The recursive query counts k from 0 to 99999 and the same multiplication scatters the rows;
     the formats pad codes to 8 characters and names to 30. The INSERT is a single statement and so
     a single transaction. */
  if (exec(db,
           "PRAGMA journal_mode = WAL;"
           "CREATE TABLE location (code TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
           " flags INTEGER NOT NULL, text TEXT NOT NULL COLLATE NOCASE);"
           "CREATE INDEX location_text ON location (text);"
           "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 99999)"
           " INSERT INTO location SELECT printf('B%06d ', i), i & 3,"
           " printf('%-30s', 'Name ' || (i * 7919 % 10000))"
           " FROM (SELECT k * 7919 % 100000 AS i FROM n);",
           NULL, NULL, NULL) != 0) {
    Fail("cannot fill plain.db");
  }
  close_db(db);
}

/* ---- The children -------------------------------------------------------------- */

typedef int32_t (*ReadLocationFn)(char*, LocationRecord*);
typedef int (*SetDirectoryFn)(const char*);
typedef int (*SqlitePrepareFn)(void*, const char*, int, void**, const char**);
typedef int (*SqliteBindTextFn)(void*, int, const char*, int, void (*)(void*));
typedef int (*SqliteStepFn)(void*);
typedef const void* (*SqliteColumnBlobFn)(void*, int);
typedef int (*SqliteColumnIntFn)(void*, int);
typedef int (*SqliteColumnBytesFn)(void*, int);
typedef int (*SqliteBusyTimeoutFn)(void*, int);

/* One measurement in this fresh process; prints nanoseconds and the number
 * of shared objects the process holds afterwards. */
static int Child(const char* mode, const char* dir, int seed) {
  char code[8];
  /* Seed 0 gives B000017 and seed 1 gives B007936. The modes of one round get the same seed, so
     both first-call figures look up the same code. */
  LocationCode(code, (int)(((long long)seed * 7919 + 17) % kLocations));
  int64_t t0, t1;
  if (strcmp(mode, "dlopen-sqlite") == 0 || strcmp(mode, "dlopen-library") == 0) {
    /* The two modes first differ at index 7, after the shared dlopen- prefix. */
    const char* name = mode[7] == 's' ? kSqliteLibrary : PELMARIN_LIBRARY;
    t0 = Now();
    /* The handle is dropped without dlclose, so the library is still loaded when Objects counts
       below. */
    Load(name);
    t1 = Now();
  } else if (strcmp(mode, "first-library") == 0) {
    /* Loading, symbol lookup and the choice of directory come before t0, which leaves the call
       alone to be timed. */
    void* lib = Load(PELMARIN_LIBRARY);
    ReadLocationFn read = (ReadLocationFn)Symbol(lib, "location_read1by_code");
    SetDirectoryFn set_dir = (SetDirectoryFn)Symbol(lib, "pelmarin_support_set_data_directory");
    char path[8192];
    snprintf(path, sizeof path, "%s/set", dir);
    set_dir(path);
    LocationRecord out;
    t0 = Now();
    int32_t result = read(code, &out);
    t1 = Now();
    if (result != 0) Fail("the first call failed");
  } else if (strcmp(mode, "first-plain") == 0) {
    void* sqlite = Load(kSqliteLibrary);
    SqliteOpenFn open_db = (SqliteOpenFn)Symbol(sqlite, "sqlite3_open_v2");
    SqliteExecFn exec = (SqliteExecFn)Symbol(sqlite, "sqlite3_exec");
    SqliteBusyTimeoutFn busy = (SqliteBusyTimeoutFn)Symbol(sqlite, "sqlite3_busy_timeout");
    SqlitePrepareFn prepare = (SqlitePrepareFn)Symbol(sqlite, "sqlite3_prepare_v2");
    SqliteBindTextFn bind = (SqliteBindTextFn)Symbol(sqlite, "sqlite3_bind_text");
    SqliteStepFn step = (SqliteStepFn)Symbol(sqlite, "sqlite3_step");
    SqliteColumnBlobFn column_blob = (SqliteColumnBlobFn)Symbol(sqlite, "sqlite3_column_blob");
    SqliteColumnBytesFn column_bytes = (SqliteColumnBytesFn)Symbol(sqlite, "sqlite3_column_bytes");
    SqliteColumnIntFn column_int = (SqliteColumnIntFn)Symbol(sqlite, "sqlite3_column_int");
    char path[8192];
    snprintf(path, sizeof path, "%s/plain.db", dir);
    LocationRecord out;
    memset(&out, 0, sizeof out);
    t0 = Now();
    void* db = NULL;
    void* stmt = NULL;
    /* SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, and the record manager's
     * connection settings. */
    if (open_db(path, &db, 0x00000002 | 0x00008000, NULL) != 0) Fail("cannot open plain.db");
    busy(db, 5000);
    exec(db, "PRAGMA synchronous = FULL; PRAGMA cache_size = -8192; PRAGMA mmap_size = 268435456",
         NULL, NULL, NULL);
    if (prepare(db, "SELECT code, flags, text FROM location WHERE code = ?1", -1, &stmt, NULL) !=
        0) {
      Fail("cannot prepare");
    }
    /* The length is passed because code has no terminator. With a NULL destructor SQLite makes no
       copy, so code must stay unchanged while the statement is in use. */
    bind(stmt, 1, code, 8, NULL);
    /* SQLite answers 100 when a row is ready; a finished query without a match gives another
       value. */
    if (step(stmt) != 100) Fail("no row");
    /* A value shorter than the field copies nothing and leaves the zeros set above, so memcpy does
       not read past the column. */
    memcpy(out.code, column_blob(stmt, 0), (size_t)column_bytes(stmt, 0) < 8 ? 0 : 8);
    out.flags = (uint16_t)column_int(stmt, 1);
    memcpy(out.text, column_blob(stmt, 2), (size_t)column_bytes(stmt, 2) < 30 ? 0 : 30);
    /* Taken before finalize and close, so the tearing down is not counted. */
    t1 = Now();
    ((int (*)(void*))Symbol(sqlite, "sqlite3_finalize"))(stmt);
    ((SqliteCloseFn)Symbol(sqlite, "sqlite3_close"))(db);
  } else {
    fprintf(stderr, "load_bench: unknown mode %s\n", mode);
    return 2;
  }
  printf("%lld %d\n", (long long)(t1 - t0), Objects(0));
  return 0;
}

/* Runs this program as a fresh process in mode; its two figures. */
static void RunChild(const char* self, const char* mode, const char* dir, int seed, long long* ns,
                     int* objects) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  /* Standard error stays shared with the parent, so a child's messages still reach the user. */
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char seed_arg[32], mode_arg[64], dir_arg[4200];
  snprintf(seed_arg, sizeof seed_arg, "--seed=%d", seed);
  snprintf(mode_arg, sizeof mode_arg, "--child=%s", mode);
  snprintf(dir_arg, sizeof dir_arg, "--dir=%s", dir);
  char* argv[] = {(char*)self, mode_arg, dir_arg, seed_arg, NULL};
  pid_t pid;
  /* A spawned program starts from a new image, so nothing loaded in the parent carries over as it
     would after a bare fork. */
  if (posix_spawn(&pid, self, &actions, NULL, argv, environ) != 0) Fail("cannot spawn");
  posix_spawn_file_actions_destroy(&actions);
  /* While the parent held its own write end open, read would not see the end of the output and the
     loop below would hang. */
  close(fds[1]);
  char line[128] = {0};
  size_t got = 0;
  ssize_t n;
  /* A read may bring just part of the line. The loop stops at end of file or at 127 bytes, which
     keeps a final zero for sscanf. */
  while (got < sizeof line - 1 && (n = read(fds[0], line + got, sizeof line - 1 - got)) > 0) {
    got += (size_t)n;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sscanf(line, "%lld %d", ns, objects) != 2) {
    fprintf(stderr, "load_bench: the %s process failed\n", mode);
    Fail("giving up");
  }
}

/* Compares instead of subtracting, since the difference of two long long values may not fit an
   int. */
static int CompareLongLong(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

/* Passes the path to rm as an argument without a shell, so blanks in it need no quoting. If rm
   cannot be started, the directory stays. */
static void RemoveTree(const char* dir) {
  char* argv[] = {"rm", "-rf", (char*)dir, NULL};
  pid_t pid;
  if (posix_spawnp(&pid, "rm", NULL, NULL, argv, environ) == 0) waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  const char* child = NULL;
  const char* dir = NULL;
  int seed = 0, runs = 51, list_objects = 0;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--child=", 8) == 0) {
      child = argv[i] + 8;
    } else if (strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else if (strncmp(argv[i], "--seed=", 7) == 0) {
      seed = atoi(argv[i] + 7);
    } else if (strncmp(argv[i], "--runs=", 7) == 0) {
      runs = atoi(argv[i] + 7);
    } else if (strcmp(argv[i], "--objects") == 0) {
      list_objects = 1;
    } else {
      fprintf(stderr, "usage: load_bench [--runs=N] [--objects]\n");
      return 2;
    }
  }
  /* A child leaves here, before the set-up below, so it makes no directory and starts no further
     processes. */
  if (child != NULL) return Child(child, dir, seed);
  /* atoi gives 0 for text that is no number; the arrays and percentiles need at least one run. */
  if (runs < 1) runs = 1;

  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot find this program");
  /* readlink adds no terminator; one byte of the buffer was held back for it. */
  self[n] = '\0';
  const char* base = getenv("TMPDIR");
  char work[4096];
  snprintf(work, sizeof work, "%s/pelmarin-load-bench.XXXXXX",
           base != NULL && *base ? base : "/tmp");
  if (mkdtemp(work) == NULL) Fail("cannot make a temporary directory");
  /* Set after mkdtemp has succeeded, so an earlier Fail has nothing to remove. */
  g_parent = getpid();
  snprintf(g_work, sizeof g_work, "%s", work);

  /* The data set, made as a user makes one, then filled. */
  char set[4200];
  snprintf(set, sizeof set, "%s/set", work);
  char* init[] = {PELMARIN_CLI, "init", set, NULL};
  pid_t pid;
  int status = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, PELMARIN_CLI, &quiet, NULL, init, environ) != 0) Fail("cannot run init");
  posix_spawn_file_actions_destroy(&quiet);
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("pelmarin init failed");
  /* Text still buffered at the fork would belong to both processes and could be printed twice. */
  fflush(stdout);
  pid = fork();
  if (pid == 0) {
    FillData(work);
    _exit(0);
  }
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("filling failed");

  /* The order must match kLabels below, since m indexes both. */
  static const char* const kModes[] = {"dlopen-sqlite", "dlopen-library", "first-plain",
                                       "first-library"};
  enum { kModeCount = 4 };
  long long* ns[kModeCount];
  int objects[kModeCount] = {0};
  for (int m = 0; m < kModeCount; ++m) ns[m] = calloc((size_t)runs, sizeof(long long));
  /* Two warm-up rounds bring every file into the page cache. */
  for (int r = -2; r < runs; ++r) {
    for (int k = 0; k < kModeCount; ++k) {
      /* Round 1 runs 1, 2, 3, 0, so a slow drift of the machine does not always hit the same mode. */
      const int m = (k + (r < 0 ? 0 : r)) % kModeCount; /* the order turns each round */
      long long t = 0;
      /* The object count is overwritten each time, so the report shows the last round's. */
      RunChild(self, kModes[m], work, r < 0 ? 0 : r, &t, &objects[m]);
      if (r >= 0) ns[m][r] = t;
    }
  }

  printf("Fresh processes, %d each, median (10th-90th percentile), warm page cache:\n", runs);
  static const char* const kLabels[] = {
      "dlopen of SQLite alone", "dlopen of libpelmarin.so",
      "first query, plain SQLite (open, settings, prepare, one row)",
      "first call after load, location_read1by_code (opens the five files)"};
  for (int m = 0; m < kModeCount; ++m) {
    /* With 51 runs the median is index 25 and the limits are 5 and 45; with one run all three are
       index 0. */
    qsort(ns[m], (size_t)runs, sizeof(long long), CompareLongLong);
    printf("  %-70s %8.3f ms (%.3f-%.3f); %d shared objects in the process\n", kLabels[m],
           ns[m][runs / 2] / 1e6, ns[m][runs / 10] / 1e6, ns[m][runs - 1 - runs / 10] / 1e6,
           objects[m]);
  }
  printf("  (a process of this C program holds %d shared objects before any dlopen)\n", Objects(0));
  if (list_objects) {
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      Load(PELMARIN_LIBRARY);
      printf("Shared objects after dlopen of libpelmarin.so:\n");
      Objects(1);
      /* _exit does not flush stdio, so without this a list going to a pipe or file would be lost. */
      fflush(stdout);
      _exit(0);
    }
    waitpid(pid, NULL, 0);
  }
  RemoveTree(work);
  return 0;
}
