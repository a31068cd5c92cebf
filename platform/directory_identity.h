// Identity of a directory, for telling when a walk comes back to one it is in.
#pragma once

#include <cstdint>

#include "win32_surface.h"

struct DirectoryIdentity {
  std::uint64_t volume;  // device, or volume serial number
  std::uint64_t file;    // inode, or file index
  // When it was made, where the file system says: a directory made again at
  // a number the file system hands out anew is not the one it was. 0 where
  // unknown, which matches any.
  std::uint64_t birth = 0;
};

inline bool operator==(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  return a.volume == b.volume && a.file == b.file && (a.birth == 0 || b.birth == 0 || a.birth == b.birth);
}

// Follows links. Returns false when the path cannot be identified; never throws.
bool GetDirectoryIdentity(LPCSTR path, DirectoryIdentity* identity);
