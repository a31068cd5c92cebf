#include "split/output_names.h"

#include "split/bitmap_header.h"
#include "split/guarded.h"

namespace {

constexpr char kEvenSuffix[] = ".even.bmp2";
constexpr char kOddSuffix[] = ".odd.bmp2";

bool EndsWithIgnoringCase(const CString& path, LPCSTR suffix, int length) {
  return path.GetLength() >= length &&
         _mbsicmp(reinterpret_cast<const unsigned char*>(static_cast<LPCSTR>(path.Right(length))),
                  reinterpret_cast<const unsigned char*>(suffix)) == 0;
}


}  // namespace

bool HasBmpSuffix(const CString& path) {
  return path.GetLength() > 4 && EndsWithIgnoringCase(path, ".bmp", 4);
}

CString BaseName(const CString& path) {
  return HasBmpSuffix(path) ? path.Left(path.GetLength() - 4) : path;
}

CString EvenOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kEvenSuffix; }
CString OddOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kOddSuffix; }

CString EvenFinalPath(const CString& sourcePath) {
  const CString pending = EvenOutputPath(sourcePath);
  return pending.Left(pending.GetLength() - 1);
}

CString OddFinalPath(const CString& sourcePath) {
  const CString pending = OddOutputPath(sourcePath);
  return pending.Left(pending.GetLength() - 1);
}

bool HasPendingOutputSuffix(const CString& path) {
  return EndsWithIgnoringCase(path, kEvenSuffix, sizeof kEvenSuffix - 1) ||
         EndsWithIgnoringCase(path, kOddSuffix, sizeof kOddSuffix - 1);
}

bool FinalOutputStem(const CString& name, CString* stem) {
  for (LPCSTR suffix : {".even.bmp", ".odd.bmp"}) {
    const int length = static_cast<int>(std::char_traits<char>::length(suffix));
    if (EndsWithIgnoringCase(name, suffix, length)) {
      *stem = name.Left(name.GetLength() - length);
      return true;
    }
  }
  return false;
}

bool IsWholeOutput(CFile& output) {
  BYTE head[6];
  UINT got = 0;
  ULONGLONG length = 0;
  return Guarded([&] { length = output.GetLength(); }) &&
         Guarded([&] { got = output.Read(head, sizeof head); }) &&
         OutputLengthMatchesHeader(head, got, length);
}

OutputState InspectOutput(const CString& path) {
  CFile output;
  CFileException error;
  if (!output.Open(path, CFile::modeRead | CFile::shareDenyNone, &error)) {
    switch (error.m_cause) {
      case CFileException::fileNotFound: return OutputState::kMissing;
      case CFileException::accessDenied: return OutputState::kNotAFile;
      case CFileException::sharingViolation: return OutputState::kHeld;
      default: return OutputState::kCutShort;
    }
  }
  const bool whole = IsWholeOutput(output);
  // A close can be where the platform says the bytes were not stored.
  const bool closed = Guarded([&] { output.Close(); });
  return whole && closed ? OutputState::kWhole : OutputState::kCutShort;
}
