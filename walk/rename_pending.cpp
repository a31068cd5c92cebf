#include "walk/rename_pending.h"

#include "platform/file.h"
#include "split/diagnostic.h"
#include "split/split_bitmap.h"

namespace {

bool LeftByFailedSplit(const CString& pending, const CString& failedSource) {
  return !failedSource.IsEmpty() &&
         (pending == EvenOutputPath(failedSource) || pending == OddOutputPath(failedSource));
}

}  // namespace

bool RenamePending(const CString& prefix, const CString& failedSource) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(prefix + "*.bmp2", &entry);
  if (find == INVALID_HANDLE_VALUE) return true;

  bool ok = true;
  do {
    const CString pending = prefix + entry.cFileName;
    const DWORD attributes = GetFileAttributesA(pending);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      PrintLine(kCouldntGetAttributes, entry.cFileName);
      ok = false;
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    // A run that died while writing left this: a final name must never hold it.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        !LeftByFailedSplit(pending, failedSource) && IsCutShortOutput(pending)) {
      PrintLine(kCouldntRename, pending);
      ok = false;
      continue;
    }
    // The rename never replaces: a taken final name fails and loses nothing.
    try {
      CFile::Rename(pending, pending.Left(pending.GetLength() - 1));
    } catch (CFileException* e) {
      PrintLine(kCouldntRename, pending);
      e->Delete();
      ok = false;
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return ok;
}
