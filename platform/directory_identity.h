// Identity of a directory, for telling when a walk comes back to one it is in.
#pragma once

#include <cstdint>

#include "win32_surface.h"

struct DirectoryIdentity {
  std::uint64_t volume;  // device, or volume serial number
  std::uint64_t file;    // inode, or file index
};

inline bool operator==(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  return a.volume == b.volume && a.file == b.file;
}

// Follows links. Returns false when the path cannot be identified; never throws.
bool GetDirectoryIdentity(LPCSTR path, DirectoryIdentity* identity);
