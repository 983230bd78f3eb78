// The data set's text encoding as the data set records it.
#include "cli.h"
#include "text_encoding.h"

namespace pelmarin_cli {

void ResolveDataEncoding(const Context& ctx) {}

}  // namespace pelmarin_cli
