// CFile and its exceptions: the file services the walk and the splitter use.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/text.h"
#include "win32_surface.h"

class CHeldDirectory;

class CException {
 public:
  virtual ~CException() = default;
  // Releases an exception that was thrown by pointer.
  void Delete() { delete this; }
};

class CFileException : public CException {
 public:
  enum Cause {
    none, genericException, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
    invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
    lockViolation, diskFull, endOfFile
  };

  explicit CFileException(int cause = none, long osError = -1, LPCSTR fileName = nullptr)
      : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}

  // Throws a new CFileException* for the platform's error code.
  [[noreturn]] static void ThrowOsError(long osError, LPCSTR fileName);
  // The cause that best describes the platform's error code.
  static int OsErrorToCause(long osError);

  int m_cause;
  long m_lOsError;
  CString m_strFileName;
};

// An error code as m_lOsError holds it: errno on POSIX, a Win32 code on
// Windows. kNoOsError where none is known.
inline constexpr long kNoOsError = -1;

// What an error code means, for what to do about it.
enum class OsErrorKind {
  kOther,
  kNotFound,
  kDenied,              // no right to it, or a read-only file at the name
  kNotPermitted,        // (POSIX) refused outright: a file with a second name is never written
  kReadOnlyFileSystem,
  kDiskFull,            // no space, or the quota is used up
  kTooLarge,            // past the limit on a file's size
  kNameTooLong,
  kNoDescriptors,
  kExists,              // the name is taken
  kFolder,              // a folder stands at the name
  kNotRegular,          // a FIFO, socket or device stands at the name
  kLink,                // a link stands at an output's name
  kOutside,             // (POSIX) a link that leads outside the tree, never followed
  kLocked,              // another process holds it
  kIO,
};
OsErrorKind KindOfOsError(long osError);

// The system's words for an error code and its number, as one line:
// "No space left on device (errno 28)"; "no reason given" for kNoOsError.
CString OsErrorText(long osError);

// The code behind the failure that GetLastError reports on this thread.
long LastOsError();

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    // An output's name: never opened through a link there, for reading too
    // (opening for writing never is).
    modeOutput = 0x4000,
  };
  static constexpr std::intptr_t hFileNull = -1;

  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  // Closes a file that is still open, ignoring any failure.
  ~CFile();

  // Returns FALSE on failure, filling *error when given; never throws.
  // modeCreate empties an existing file, but only once the share lock is held;
  // with modeNoTruncate it keeps what the file holds.
  BOOL Open(LPCSTR fileName, UINT openFlags, CFileException* error = nullptr);
  // The same for the entry name of a held directory, reached through it;
  // the file's name is the directory's prefix and name.
  BOOL Open(const CHeldDirectory& directory, LPCSTR name, UINT openFlags, CFileException* error = nullptr);
  // Throws CFileException* on failure.
  ULONGLONG GetLength() const;
  // Fills count bytes, or fewer only at end of file. Throws CFileException* on failure.
  UINT Read(void* buffer, UINT count);
  // Stores every byte or throws CFileException*.
  void Write(const void* buffer, UINT count);
  // Cuts or extends the file to length bytes; the position is not moved.
  // Throws CFileException* on failure.
  void SetLength(ULONGLONG length);
  // Throws CFileException* on failure.
  void SeekToBegin();
  // Gives a file open for writing, before it holds anything, no more access
  // than source has: only the permission bits both have, the owner's write
  // kept, and source's group where the process may give it (else no more
  // for its group than for others). FALSE, errno set, where it cannot. On
  // Windows a file takes its folder's access, and this does nothing.
  BOOL LimitAccessTo(const CFile& source);
  // Does nothing on a closed file. Throws CFileException* on failure; the file is
  // closed all the same. A file written through this object has its data
  // sent towards the disk first (started on POSIX, flushed on Windows), so
  // that the pass's flush before its renames waits for little.
  void Close();

  // Never replaces: a taken new name makes it throw, and so does a file that
  // another process holds open (a sharing violation). Throws CFileException*
  // on failure.
  static void Rename(LPCSTR oldName, LPCSTR newName);
  static void Rename(const CHeldDirectory& directory, LPCSTR oldName, LPCSTR newName);
  // Opens a file to give it a new name: held as its writers hold it, so that
  // a file another process still writes is refused, and readable, so that
  // what it holds is judged under the same hold as the rename. Only a
  // regular file opens. Returns FALSE on failure, filling *error when given.
  BOOL OpenToRename(LPCSTR fileName, CFileException* error = nullptr);
  BOOL OpenToRename(const CHeldDirectory& directory, LPCSTR name, CFileException* error = nullptr);
  // Gives the file opened by OpenToRename the new name, a bare name in the
  // directory it was opened in, as Rename does, and closes it. Throws
  // CFileException* on failure; the file is closed all the same.
  void RenameTo(LPCSTR newName);
  // Refuses read-only files and directories. Throws CFileException* on failure.
  static void Remove(LPCSTR fileName);
  static void Remove(const CHeldDirectory& directory, LPCSTR name);
  // Removes the entry name of the directory only while it names this open
  // file, never a link there, and closes the file: FALSE, with nothing
  // removed, where the name holds another file or none by now. Refuses
  // read-only files. Throws CFileException* on failure; the file is closed
  // all the same.
  BOOL RemoveIfNamed(const CHeldDirectory& directory, LPCSTR name);

  std::intptr_t m_hFile = hFileNull;
  CString m_strFileName;
  // Where its bare name starts in m_strFileName; before it, the directory.
  int m_nNameAt = 0;
  // The held directory it was opened through (POSIX), which a rename goes
  // by; null for a file opened by its path.
  std::shared_ptr<void> m_pDirectory;
  // A file opened for reading only has the length the open already learnt,
  // so GetLength needs no second query of it.
  bool m_bLengthKnown = false;
  // This open made the file: no file was at its name before.
  bool m_bCreated = false;
  ULONGLONG m_lengthAtOpen = 0;
  // POSIX: its permission bits and group as the open found them, which an
  // output's are limited by without asking again.
  std::uint32_t m_nModeAtOpen = 0;
  std::uint32_t m_nGroupAtOpen = 0;
  // Opened for writing: its close starts the data on its way to the disk
  // (on POSIX, where the close itself does not send it: NFS does).
  bool m_bWriting = false;
  // And its close begins its flush (POSIX, where the pass flushes each
  // output on its own).
  bool m_bFlushAtClose = false;
  // An output made through a held directory, locked and readable: its close
  // keeps it open, and so locked, until its pass renames it (POSIX).
  bool m_bKeepAtClose = false;
  // Something was written through this open: one closed unwritten (a
  // finish's claim let go) is no output of its writer's, and is not kept.
  bool m_bWritten = false;
  // Opened to rename through the descriptor that made it, held since then:
  // no other pass can have renamed it, so a name gone at its rename was
  // taken by another program, a loss and no rename by another run (POSIX).
  bool m_bHeldSinceMade = false;
};
