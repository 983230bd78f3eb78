// Parts of the platform layer that every platform shares.
#include "platform/platform.h"

namespace pelmarin_support {
namespace platform {

void AppendUriPath(const std::string& path, size_t start, std::string* uri) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = start; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (IsSeparator(static_cast<char>(c))) {
      *uri += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~') {
      *uri += static_cast<char>(c);
    } else {
      *uri += '%';
      *uri += kHex[c >> 4];
      *uri += kHex[c & 0x0F];
    }
  }
}

}  // namespace platform
}  // namespace pelmarin_support
