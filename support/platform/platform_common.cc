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

const char* SharedFileSystemName(uint64_t type) {
  struct Kind {
    uint64_t type;
    const char* name;
  };
  // Network file systems, cluster file systems and user-space ones (FUSE:
  // sshfs, a share mounted by a desktop, bindfs): file locks may not reach
  // every user of the files, and memory cannot be shared with processes of
  // other machines.
  static const Kind kShared[] = {
      {0x6969, "nfs"},       {0x517B, "smb"},        {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},  {0x65735546, "fuse"},   {0x01021997, "9p"},
      {0x5346414F, "afs"},   {0x6B414653, "afs"},    {0x73757245, "coda"},
      {0x564C, "ncp"},       {0x00C36400, "ceph"},   {0x01161970, "gfs2"},
      {0x7461636F, "ocfs2"}, {0x0BD00BD0, "lustre"}, {0x20030528, "orangefs"},
      {0x47504653, "gpfs"},  {0x786F4256, "vboxsf"},
  };
  for (const Kind& k : kShared) {
    if (k.type == type) return k.name;
  }
  return nullptr;
}

bool WindowsPathOnNetwork(const std::string& full_path,
                          unsigned (*drive_type)(const std::string& root), std::string* kind) {
  auto sep = [&](size_t i) {
    return i < full_path.size() && (full_path[i] == '\\' || full_path[i] == '/');
  };
  auto letter = [&](size_t i) {
    if (i >= full_path.size()) return false;
    const char c = full_path[i];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  auto drive = [&](size_t i) {
    return letter(i) && i + 1 < full_path.size() && full_path[i + 1] == ':';
  };
  size_t start = 0;
  if (sep(0) && sep(1) && (full_path.size() > 2 && (full_path[2] == '?' || full_path[2] == '.')) &&
      sep(3)) {
    // "\\?\" and "\\.\": the rest is a drive path or "UNC\server\share".
    start = 4;
    if (full_path.size() >= start + 3 &&
        (full_path.compare(start, 3, "UNC") == 0 || full_path.compare(start, 3, "unc") == 0) &&
        sep(start + 3)) {
      *kind = "UNC path";
      return true;
    }
  } else if (sep(0) && sep(1)) {
    *kind = "UNC path";
    return true;
  }
  if (!drive(start)) return false;
  std::string root = full_path.substr(start, 2) + "\\";
  if (drive_type(root) != kWindowsDriveRemote) return false;
  *kind = "remote drive";
  return true;
}

}  // namespace platform
}  // namespace pelmarin_support
