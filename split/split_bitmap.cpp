#include "split/split_bitmap.h"

#include <cstdint>

#include "platform/file.h"
#include "split/bitmap_header.h"
#include "split/diagnostic.h"

namespace {

constexpr char kEvenSuffix[] = ".even.bmp2";
constexpr char kOddSuffix[] = ".odd.bmp2";
constexpr UINT kSourceFlags = CFile::modeRead | CFile::shareDenyWrite;
constexpr UINT kOutputFlags = CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive;

// Runs one platform call that reports failure by exception; false when it threw.
template <typename Call>
bool Guarded(Call&& call) {
  try {
    call();
    return true;
  } catch (CFileException* e) {
    e->Delete();
    return false;
  }
}

// Used after a failure has been reported: a second line would say nothing new.
void CloseQuietly(CFile& file) { Guarded([&] { file.Close(); }); }

// Closes an output that must not survive, then removes it.
void Discard(CFile& output, const CString& path) {
  CloseQuietly(output);
  try {
    CFile::Remove(path);
  } catch (CFileException* e) {
    PrintLine(kCouldntRemove, path);
    e->Delete();
  }
}

}  // namespace

bool HasBmpSuffix(const CString& path) {
  return path.GetLength() > 4 &&
         _mbsicmp(reinterpret_cast<const unsigned char*>(static_cast<LPCSTR>(path.Right(4))),
                  reinterpret_cast<const unsigned char*>(".bmp")) == 0;
}

namespace {

bool EndsWithIgnoringCase(const CString& path, LPCSTR suffix, int length) {
  return path.GetLength() >= length &&
         _mbsicmp(reinterpret_cast<const unsigned char*>(static_cast<LPCSTR>(path.Right(length))),
                  reinterpret_cast<const unsigned char*>(suffix)) == 0;
}

}  // namespace

bool HasPendingOutputSuffix(const CString& path) {
  return EndsWithIgnoringCase(path, kEvenSuffix, sizeof kEvenSuffix - 1) ||
         EndsWithIgnoringCase(path, kOddSuffix, sizeof kOddSuffix - 1);
}

bool IsCutShortOutput(const CString& path) {
  if (!HasPendingOutputSuffix(path)) return false;
  // No share lock: a live writer's lock is the rename's to meet. An output
  // that cannot be read and closed cleanly is not shown whole: judged short.
  CFile output;
  if (!output.Open(path, CFile::modeRead | CFile::shareDenyNone)) return true;
  BYTE head[6];
  UINT got = 0;
  ULONGLONG length = 0;
  const bool read = Guarded([&] { length = output.GetLength(); }) &&
                    Guarded([&] { got = output.Read(head, sizeof head); });
  const bool closed = Guarded([&] { output.Close(); });
  return !read || !closed || !OutputLengthMatchesHeader(head, got, length);
}

CString BaseName(const CString& path) {
  return HasBmpSuffix(path) ? path.Left(path.GetLength() - 4) : path;
}

CString EvenOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kEvenSuffix; }
CString OddOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kOddSuffix; }

bool SplitBitmap(LPCSTR sourcePath) {
  // Header and rows all pass through this one buffer; pixel data never
  // touches the heap.
  BYTE row[kRowBufferBytes];

  CFile source;
  CFileException openError;
  if (!source.Open(sourcePath, kSourceFlags, &openError)) {
    PrintLine(kCouldntOpen, sourcePath);
    return false;
  }

  ULONGLONG length = 0;
  UINT got = 0;
  // A source whose length or header cannot be read is as unusable as one
  // that cannot be opened.
  if (!Guarded([&] { length = source.GetLength(); }) ||
      !Guarded([&] { got = source.Read(row, kHeaderBytes); })) {
    CloseQuietly(source);
    PrintLine(kCouldntOpen, sourcePath);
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

  const CString evenPath = EvenOutputPath(sourcePath);
  const CString oddPath = OddOutputPath(sourcePath);

  CFile even;
  if (!even.Open(evenPath, kOutputFlags)) {
    CloseQuietly(source);
    PrintLine(kCouldntCreate, evenPath);
    return false;
  }
  SetOutputHeight(row, (height + 1) / 2, stride);
  // An output without its whole header is no bitmap: it is removed rather
  // than left for the finishing pass to give a final name.
  if (!Guarded([&] { even.Write(row, kHeaderBytes); })) {
    Discard(even, evenPath);
    CloseQuietly(source);
    PrintLine(kErrorWriting, evenPath);
    return false;
  }

  CFile odd;
  if (!odd.Open(oddPath, kOutputFlags)) {
    Discard(even, evenPath);
    CloseQuietly(source);
    PrintLine(kCouldntCreate, oddPath);
    return false;
  }
  SetOutputHeight(row, height / 2, stride);
  if (!Guarded([&] { odd.Write(row, kHeaderBytes); })) {
    Discard(odd, oddPath);
    Discard(even, evenPath);
    CloseQuietly(source);
    PrintLine(kErrorWriting, oddPath);
    return false;
  }

  auto closeAll = [&] {
    CloseQuietly(source);
    CloseQuietly(even);
    CloseQuietly(odd);
  };

  // Rows go out in file order, so a short source leaves whole rows only.
  CFile* target = &even;
  for (std::int64_t i = 0; i < height; ++i) {
    UINT n = 0;
    if (!Guarded([&] { n = source.Read(row, stride); }) || n < stride) {
      PrintLine(kUnexpectedEnd, sourcePath);
      closeAll();
      return false;
    }
    try {
      target->Write(row, stride);
    } catch (CFileException* e) {
      PrintLine(kErrorWriting, target == &even ? evenPath : oddPath);
      e->Delete();
      closeAll();
      return false;
    }
    target = target == &even ? &odd : &even;
  }

  // A close can be where the platform reports that stored bytes were lost.
  bool ok = true;
  if (!Guarded([&] { source.Close(); })) {
    PrintLine(kCouldntOpen, sourcePath);
    ok = false;
  }
  if (!Guarded([&] { even.Close(); })) {
    PrintLine(kErrorWriting, evenPath);
    ok = false;
  }
  if (!Guarded([&] { odd.Close(); })) {
    PrintLine(kErrorWriting, oddPath);
    ok = false;
  }
  return ok;
}
