#include "split/split_bitmap.h"

#include <cerrno>
#include <cstdint>

#include "platform/file.h"
#include "split/bitmap_header.h"
#include "split/guarded.h"
#include "split/diagnostic.h"
#include "split/output_names.h"

namespace {

constexpr UINT kSourceFlags = CFile::modeRead | CFile::shareDenyWrite;
constexpr UINT kOutputFlags = CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive;


// Used after a failure has been reported: a second line would say nothing new.
void CloseQuietly(CFile& file) { Guarded([&] { file.Close(); }); }

// Closes an output that must not survive, then removes it; false when it
// could not be removed and is left on the disk.
bool Discard(const CHeldDirectory& directory, CFile& output, const CString& name) {
  CloseQuietly(output);
  try {
    CFile::Remove(directory, name);
    return true;
  } catch (CFileException* e) {
    PrintLine(kCouldntRemove, directory.Prefix() + name, e->m_lOsError);
    e->Delete();
    return false;
  }
}

// The split itself. The even output is opened here, or was opened and locked
// by the caller (claimed) and is emptied here.
bool Split(const CHeldDirectory& directory, LPCSTR name, CFile* claimedEven, bool* outputsLeft) {
  const CString sourcePath = directory.Prefix() + name;
  // Header and rows all pass through this one buffer; pixel data never
  // touches the heap.
  BYTE row[kRowBufferBytes];

  CFile source;
  CFileException openError;
  if (!source.Open(directory, name, kSourceFlags, &openError)) {
    PrintLine(kCouldntOpen, sourcePath, openError.m_lOsError);
    return false;
  }

  ULONGLONG length = 0;
  UINT got = 0;
  // The system's error behind a failure, kept with its line for the finish.
  long osError = kNoOsError;
  // A source whose length or header cannot be read is as unusable as one
  // that cannot be opened.
  if (!Guarded([&] { length = source.GetLength(); }, &osError) ||
      !Guarded([&] { got = source.Read(row, kHeaderBytes); }, &osError)) {
    CloseQuietly(source);
    PrintLine(kCouldntOpen, sourcePath, osError);
    return false;
  }
  if (CheckBitmapHeader(row, got, length) != HeaderRule::kAccepted) {
    PrintLine(kUnsupportedBitmap, sourcePath);
    PrintLine(kUnsupportedDetail, sourcePath);
    CloseQuietly(source);
    return false;
  }
  const BitmapHeader header = DecodeBitmapHeader(row);
  const UINT stride = RowStride(header.biWidth);
  const std::int64_t height = header.biHeight;

  // Named from the whole path, as the rule reads it ("shots\\.bmp" is a
  // bitmap), then reached by the name within the directory.
  const CString evenPath = EvenOutputPath(sourcePath);
  const CString oddPath = OddOutputPath(sourcePath);
  const CString evenName = static_cast<LPCSTR>(evenPath) + directory.Prefix().GetLength();
  const CString oddName = static_cast<LPCSTR>(oddPath) + directory.Prefix().GetLength();

  CFile ownEven;
  CFile& even = claimedEven != nullptr ? *claimedEven : ownEven;
  CFileException createError;
  // A claimed output is locked already; like a fresh one, it is emptied only
  // where it holds something.
  const bool opened =
      claimedEven != nullptr
          ? Guarded([&] {
              if (even.GetLength() > 0) even.SetLength(0);
              even.SeekToBegin();
            }, &osError)
          : even.Open(directory, evenName, kOutputFlags, &createError) != FALSE;
  // An output is never more readable than its source: limited before a
  // byte of it is written.
  const bool limited = opened && even.LimitAccessTo(source);
  if (!limited) {
    const long why = opened ? errno : claimedEven != nullptr ? osError : createError.m_lOsError;
    if (opened && claimedEven == nullptr) *outputsLeft = !Discard(directory, even, evenName);
    CloseQuietly(source);
    PrintLine(kCouldntCreate, evenPath, why);
    return false;
  }
  SetOutputHeight(row, (height + 1) / 2, stride);
  // An output without its whole header is no bitmap: it is removed rather
  // than left for the finishing pass to give a final name.
  if (!Guarded([&] { even.Write(row, kHeaderBytes); }, &osError)) {
    *outputsLeft = !Discard(directory, even, evenName);
    CloseQuietly(source);
    PrintLine(kErrorWriting, evenPath, osError);
    return false;
  }

  CFile odd;
  const bool oddOpened = odd.Open(directory, oddName, kOutputFlags, &createError) != FALSE;
  if (!oddOpened || !odd.LimitAccessTo(source)) {
    const long why = oddOpened ? errno : createError.m_lOsError;
    if (oddOpened) *outputsLeft = !Discard(directory, odd, oddName);
    *outputsLeft = !Discard(directory, even, evenName) || *outputsLeft;
    CloseQuietly(source);
    PrintLine(kCouldntCreate, oddPath, why);
    return false;
  }
  SetOutputHeight(row, height / 2, stride);
  if (!Guarded([&] { odd.Write(row, kHeaderBytes); }, &osError)) {
    *outputsLeft = !Discard(directory, odd, oddName);
    *outputsLeft = !Discard(directory, even, evenName) || *outputsLeft;
    CloseQuietly(source);
    PrintLine(kErrorWriting, oddPath, osError);
    return false;
  }

  // From here on both outputs stay, whatever fails.
  *outputsLeft = true;
  auto closeAll = [&] {
    CloseQuietly(source);
    CloseQuietly(even);
    CloseQuietly(odd);
  };

  // Rows go out in file order, so a short source leaves whole rows only.
  CFile* target = &even;
  for (std::int64_t i = 0; i < height; ++i) {
    UINT n = 0;
    if (!Guarded([&] { n = source.Read(row, stride); }, &osError) || n < stride) {
      PrintLine(kUnexpectedEnd, sourcePath, osError);
      closeAll();
      return false;
    }
    try {
      target->Write(row, stride);
    } catch (CFileException* e) {
      PrintLine(kErrorWriting, target == &even ? evenPath : oddPath, e->m_lOsError);
      e->Delete();
      closeAll();
      return false;
    }
    target = target == &even ? &odd : &even;
  }

  // A close can be where the platform reports that stored bytes were lost.
  bool ok = true;
  if (!Guarded([&] { source.Close(); }, &osError)) {
    PrintLine(kCouldntOpen, sourcePath, osError);
    ok = false;
  }
  if (!Guarded([&] { even.Close(); }, &osError)) {
    PrintLine(kErrorWriting, evenPath, osError);
    ok = false;
  }
  if (!Guarded([&] { odd.Close(); }, &osError)) {
    PrintLine(kErrorWriting, oddPath, osError);
    ok = false;
  }
  return ok;
}

}  // namespace

bool SplitBitmap(LPCSTR sourcePath, bool* outputsLeft) {
  // The directory as the path spells it, so that the lines name the path
  // as given; none is the current one.
  const int nameAt = BareNameStart(sourcePath);
  CHeldDirectory directory;
  if (!directory.Hold(CString(sourcePath).Left(nameAt), CHeldDirectory::asGivenNames)) {
    if (outputsLeft != nullptr) *outputsLeft = false;
    PrintLine(kCouldntOpen, sourcePath);
    return false;
  }
  return SplitBitmap(directory, sourcePath + nameAt, outputsLeft);
}

bool SplitBitmap(const CHeldDirectory& directory, LPCSTR name, bool* outputsLeft) {
  bool left = false;
  const bool ok = Split(directory, name, nullptr, &left);
  if (outputsLeft != nullptr) *outputsLeft = left;
  return ok;
}

bool SplitClaimedBitmap(const CHeldDirectory& directory, LPCSTR name, CFile& even, bool* outputsLeft) {
  bool left = false;
  const bool ok = Split(directory, name, &even, &left);
  if (outputsLeft != nullptr) *outputsLeft = left;
  return ok;
}
