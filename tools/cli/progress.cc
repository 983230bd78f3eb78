// Progress of the pelmarin command's long work on a terminal.
#include <unistd.h>

#include <cstdio>

#include "transfer.h"

namespace pelmarin_cli {

namespace {
// Keeps one status line on standard error, rewritten in place by Step and erased by Done. The flag
// is read when a Progress is constructed, so SetQuiet must come before that.
bool quiet = false;
}  // namespace

void SetQuiet(bool q) { quiet = q; }

Progress::Progress(const char* verb) : verb_(verb), shown_(!quiet && isatty(2) == 1) {}

void Progress::Step(const char* what, std::size_t done, std::size_t total) {
  if (!shown_) return;
  std::time_t now = std::time(nullptr);
  // Only multiples of 100 reach the clock check below, which allows one line a second; the last
  // step passes both.
  if (done != total && done % 100 != 0) return;
  if (now == last_ && done != total) return;
  last_ = now;
  std::fprintf(stderr, "\rpelmarin: %s %zu of %zu %s\033[K", verb_, done, total, what);
  std::fflush(stderr);
  dirty_ = true;
}

void Progress::Done() {
  if (dirty_) std::fputs("\r\033[K", stderr);
  dirty_ = false;
}

}  // namespace pelmarin_cli
