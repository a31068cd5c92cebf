// Where the POSIX layer reaches a program path: relative to a directory the
// walk holds when the path lies directly in it, else by its whole name.
#pragma once

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>

// A directory held open, shared by every call that reaches through it, so
// that it stays open while any of them is under way.
struct HeldEntry {
  explicit HeldEntry(int descriptor, bool canRead) : fd(descriptor), readable(canRead) {}
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;
  const int fd;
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
};

// The held directory's file system type, asked once.
long FileSystemType(HeldEntry& held);

struct PathAt {
  int dir = AT_FDCWD;
  std::string path;  // the whole OS path
  size_t nameAt = 0;  // where the name relative to dir starts in it
  std::shared_ptr<HeldEntry> held;  // what keeps dir open; null for AT_FDCWD
  const char* name() const { return path.c_str() + nameAt; }
};

// The entry path's last component, relative to the held directory it lies in.
PathAt EntryAt(std::string osPath);
// The directory a prefix or directory path names: held, or null.
std::shared_ptr<HeldEntry> HeldDirectoryOf(const std::string& osDirectory);
// The key under which a directory path is held: without trailing slashes,
// "." for the current directory.
std::string DirectoryKey(std::string osDirectory);
