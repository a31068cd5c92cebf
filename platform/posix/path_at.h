// Where the POSIX layer reaches an entry: relative to the held directory it
// was handed with, or, for a path the user gave, from the current directory.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "win32_surface.h"

class CHeldDirectory;

// A directory held open, shared by every call that reaches through it, so
// that it stays open while any of them is under way.
struct HeldEntry : std::enable_shared_from_this<HeldEntry> {
  HeldEntry(int descriptor, bool canRead);
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;
  const int fd;
  // Never the same for two held in one process, as an address may be.
  const std::uint64_t serial;
  // Opened for reading; else only for reaching its entries (O_PATH).
  const bool readable;
  // Where a link among its entries may lead. A directory of names the user
  // gave follows them as given; any other lies in a tree (the root, a
  // directory the user named) and a link there is followed only where it
  // stays inside that tree.
  bool followsAsGiven = false;
  std::shared_ptr<HeldEntry> root;  // null for the root itself
  std::string belowRoot;  // its path from the root, each name ending in '/'
  int RootFd() const { return root != nullptr ? root->fd : fd; }
  // A listing reads through a duplicate that shares the file offset.
  std::mutex listing;
  // The file system it lies on (statfs's f_type, 0 if unknown), asked once,
  // when a rename or a flush first needs to know: on NFS it is a round trip.
  std::once_flag typeAsked;
  long type = 0;
  // Its device and inode, asked once, when an output kept open is matched
  // with the directory of a pass that holds it apart (the finish holds a
  // folder again between its tasks).
  std::once_flag idAsked;
  bool idKnown = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The held directory's file system type, asked once.
long FileSystemType(HeldEntry& held);

struct PathAt {
  int dir = AT_FDCWD;
  std::string path;  // relative to dir: a bare name, or a whole OS path
  // What dir belongs to; null for AT_FDCWD. Not what keeps it open: the
  // caller's CHeldDirectory (or open file) does, for the call's time.
  HeldEntry* held = nullptr;
  const char* name() const { return path.c_str(); }
};

// A path as the user gave it (backslashes or slashes), from the current
// directory.
PathAt PathFromHere(LPCSTR path);
// The entry name of the held directory; a directory not held answers EBADF.
PathAt EntryOf(const CHeldDirectory& dir, LPCSTR name);
// What holds the directory open; null when it is not held.
std::shared_ptr<HeldEntry> HeldOf(const CHeldDirectory& dir);
