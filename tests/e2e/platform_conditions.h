// Where the build under test differs from the native one, said in one place.
#pragma once

#include <string>
#include <vector>

// True when the program under test is the Windows build, run under Wine.
bool UnderWine();

// The C runtime's text mode: Windows writes each "\n" as "\r\n".
std::string ConsoleText(const std::string& text);

// A lock held by this POSIX process binds only the native build: Windows
// share modes know nothing of it.
bool PosixLocksBind();

// Called in the child, before exec, when a case sets a file-size limit. The
// native program ignores SIGXFSZ itself; a Windows program cannot, so under
// Wine the runner hands it down ignored, leaving the failed write to report.
void FileSizeLimitInChild();

// What the finishing pass does with a POSIX link at a pending name. Natively
// the link itself is renamed. Wine shows Windows programs the link's target
// instead, so the Windows layer refuses to rename it rather than move the
// target; and Wine does not list a dangling link at all.
enum class PendingLink { kRenamed, kRefused, kUnlisted };
PendingLink PendingLinkFate(bool dangling);

// The lines for a FIFO named like a bitmap: natively it is refused when
// opened; a FIFO is no Windows file, and Wine answers no attributes for it.
std::string FifoSourceLines(const std::string& name, const std::string& path);

// How many two-character levels a tree may have and still be walked whole:
// a few hundred natively; Windows' ANSI calls stop at MAX_PATH (260), past
// which a listing fails and, as the walk defines it, counts as nothing found.
int DeepTreeLevels();

// Whether the pass sees a dangling link that holds a final name. Natively it
// is a taken name like any other, so the rename is refused; Wine does not see
// the link at all, and the rename replaces it.
bool SeesDanglingLinkAtFinalName();

// Whether letter case folds beyond ASCII: under Wine "ÉTÉ" finds "été.bmp"
// and "КАДР" finds "кадр.bmp", as Windows' file systems fold; natively only
// ASCII letters fold.
bool FoldsBeyondAscii();

// The names of one directory in the order a listing hands them out: byte
// order natively; ignoring letter case under Wine, as NTFS sorts.
std::vector<std::string> ListingOrder(std::vector<std::string> names);

// Whether a directory named "..." is listed: natively it is a name like any
// other; Wine does not list it.
bool ListsThreeDots();

// What the file system under the test's temporary folder can hold, probed
// once. The suite runs on ext4, xfs, btrfs, tmpfs, exFAT, NTFS (ntfs-3g),
// sshfs, NFS v3 and v4.2 and SMB 3.1.1; every case passes on each, but for
// these:
// - Symbolic links: exFAT has none, and a case that needs one is skipped.
bool FileSystemHasLinks();
// - A link whose target climbs ("..", "../.."): sshfs refuses to read one.
bool FileSystemReadsLinksUpward();
// - FIFOs: neither exFAT nor sshfs makes one.
bool FileSystemHasFifos();
// - The owner's write bit: exFAT shows every file as mode 0777, and ntfs-3g
//   mounted without "-o permissions" ignores chmod, so no file there reads
//   as read-only and the cases about read-only files are skipped.
bool FileSystemKeepsModes();
// - Letter case: exFAT (and Windows) hold "A.BMP" and "a.bmp" as one name;
//   the others, NTFS through ntfs-3g included, as two.
bool FileSystemFoldsCase();
// - A folder whose file is open: ntfs-3g (like sshfs and NFS) keeps a removed
//   open file under a hidden name, so the folder cannot be removed meanwhile.
bool FileSystemRemovesFoldersOfOpenFiles();
// - A file's second name (a hard link), shown as one file with two names:
//   exFAT makes none; SMB without its Unix extensions makes one but shows
//   every file with one name when it is opened again; sshfs shows one name
//   and gives each path an inode number of its own.
bool FileSystemShowsSecondNames();
// - Paths past PATH_MAX: sshfs hands each path whole to its server, whose
//   own limit stops a chain of directories before the program's does.
bool FileSystemHoldsPathsPastTheLimit();
// - Flushing each output on its own: on ext4, xfs, btrfs and SMB the
//   program's pass flushes each output it renames, elsewhere the whole file
//   system.
bool FileSystemFlushesEachOutput();
// - Outputs held by their run from their creation to their final name: not
//   on SMB, whose locks are mandatory, nor on Windows, where an output is
//   let go at its writer's close.
bool FileSystemHoldsOutputsUntilTheirPass();
// - Held files: SMB's locks are mandatory, so a file another process holds
//   cannot even be read; the cases look at a held file only once released,
//   on every file system alike, so no probe is needed.
