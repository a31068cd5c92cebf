/*
 * Derives output names from a source's path and judges what lies at such a name. A pending name is
 * the base name plus a pending suffix, and the final name is cut from the pending one, so the two
 * cannot drift apart. InspectOutput opens an entry and leaves the reading and judging to
 * InspectOpenOutput. Failures on the way become a state through Failed and CouldNotLook, so
 * callers get an OutputLook rather than a CFileException.
 */
#include "split/output_names.h"

#include <string>

#include "split/bitmap_header.h"
#include "split/guarded.h"

namespace {

// Only ASCII letters fold, as the listing matches them.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// length must be the suffix's own, without its terminator. The temporary that Right returns lives
// until the comparison is done, so the pointer into it stays good.
bool EndsWithIgnoringCase(const CString& path, LPCSTR suffix, int length) {
  return path.GetLength() >= length &&
         _mbsicmp(reinterpret_cast<const unsigned char*>(static_cast<LPCSTR>(path.Right(length))),
                  reinterpret_cast<const unsigned char*>(suffix)) == 0;
}

}  // namespace

// "shots\a.bmp" gives 6; a path that ends in a separator gives its own length, an empty name.
int BareNameStart(LPCSTR path) {
  int start = 0;
  for (int i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/') start = i + 1;
  }
  return start;
}

bool HasBmpSuffix(const CString& path) {
  constexpr int kLength = sizeof kBitmapSuffix - 1;
  // The whole path is measured, not the bare name: "shots\.bmp" passes where ".bmp" alone does
  // not.
  return path.GetLength() > kLength && EndsWithIgnoringCase(path, kBitmapSuffix, kLength);
}

CString BaseName(const CString& path) {
  return HasBmpSuffix(path) ? path.Left(path.GetLength() - (sizeof kBitmapSuffix - 1)) : path;
}

// "frame.BMP" becomes "frame.even.bmp2": the suffix is dropped in whatever case it came, and the
// new one is lower case.
CString EvenOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kEvenPendingSuffix; }
CString OddOutputPath(const CString& sourcePath) { return BaseName(sourcePath) + kOddPendingSuffix; }

CString FinalName(const CString& pending) { return pending.Left(pending.GetLength() - 1); }

CString EvenFinalPath(const CString& sourcePath) { return FinalName(EvenOutputPath(sourcePath)); }
CString OddFinalPath(const CString& sourcePath) { return FinalName(OddOutputPath(sourcePath)); }

bool WalkedByFramesPattern(const char* folderName) {
  // "*.bmp*": ".bmp" anywhere, since either star may match nothing.
  const std::string_view name(folderName);
  if (name.find('\\') != std::string_view::npos) return false;
  constexpr std::string_view kInside(kBitmapSuffix);
  // Adding to at, rather than subtracting from the size, keeps a name shorter than four characters
  // from wrapping the unsigned bound. Just the name's letters are folded, as the suffix is lower
  // case already.
  for (size_t at = 0; at + kInside.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < kInside.size() && AsciiLower(name[at + i]) == kInside[i]) ++i;
    if (i == kInside.size()) return true;
  }
  return false;
}

bool HasPendingOutputSuffix(const CString& path) {
  return EndsWithIgnoringCase(path, kEvenPendingSuffix, sizeof kEvenPendingSuffix - 1) ||
         EndsWithIgnoringCase(path, kOddPendingSuffix, sizeof kOddPendingSuffix - 1);
}

// "frame.EVEN.BMP" gives the stem "frame", and ".odd.bmp" alone an empty one, still with true. On
// false *stem is left as it was.
bool FinalOutputStem(const CString& name, CString* stem) {
  for (LPCSTR suffix : {kEvenFinalSuffix, kOddFinalSuffix}) {
    const int length = static_cast<int>(std::char_traits<char>::length(suffix));
    if (EndsWithIgnoringCase(name, suffix, length)) {
      *stem = name.Left(name.GetLength() - length);
      return true;
    }
  }
  return false;
}

bool IsWholeOutput(CFile& output) {
  // Six bytes reach to the end of bfSize, the field that states the length.
  BYTE head[6];
  UINT got = 0;
  ULONGLONG length = 0;
  return Guarded([&] { length = output.GetLength(); }) &&
         Guarded([&] { got = output.Read(head, sizeof head); }) &&
         OutputLengthMatchesHeader(head, got, length);
}

namespace {

OutputLook Failed(const CFileException& error) {
  // A read that another's lock refuses (SMB's locks are mandatory) meets a
  // file at work, not one that cannot be read.
  if (error.m_cause == CFileException::lockViolation) return {OutputState::kHeld};
  return CouldNotLook(error);
}
}  // namespace

OutputLook CouldNotLook(const CFileException& error) {
  OutputLook look;
  // Running out of descriptors says something of this process and nothing of the file, so it gets
  // a state of its own.
  look.state = error.m_cause == CFileException::tooManyOpenFiles ? OutputState::kNoDescriptors
                                                                : OutputState::kUnreadable;
  look.cause = error.m_cause;
  look.osError = error.m_lOsError;
  return look;
}

OutputLook InspectOpenOutput(CFile& output, const BYTE* expected) {
  BYTE head[kHeaderBytes];
  UINT got = 0;
  ULONGLONG length = 0;
  try {
    length = output.GetLength();
    got = output.Read(head, sizeof head);
  } catch (CFileException* e) {
    // The look is made before Delete, since it copies the cause and error number out of the
    // exception.
    const OutputLook look = Failed(*e);
    e->Delete();
    return look;
  }
  OutputLook look;
  switch (FitOutput(expected, head, got, length)) {
    case OutputFit::kWhole: look.state = OutputState::kWhole; break;
    case OutputFit::kCutShort: look.state = OutputState::kCutShort; break;
    case OutputFit::kOther: look.state = OutputState::kNotAnOutput; break;
  }
  return look;
}

OutputLook InspectOutput(const CHeldDirectory& directory, const CString& name, const BYTE* expected) {
  CFile output;
  CFileException error;
  if (!output.Open(directory, name, CFile::modeRead | CFile::shareDenyNone | CFile::modeOutput, &error)) {
    OutputLook look;
    switch (error.m_cause) {
      case CFileException::fileNotFound: look.state = OutputState::kMissing; return look;
      case CFileException::sharingViolation: look.state = OutputState::kHeld; return look;
      case CFileException::accessDenied:
      case CFileException::badPath: {
        // A folder, a link, a FIFO, socket or device at the name is plainly
        // no output; any other refusal tells nothing of what the file holds.
        const DWORD attributes = directory.AttributesUnfollowed(name);
        constexpr DWORD kNoFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        // INVALID_FILE_ATTRIBUTES has all its bits set, so without the first test a failed query
        // would pass for a folder.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNoFile) != 0) {
          look.state = OutputState::kNotAnOutput;
          return look;
        }
        return Failed(error);
      }
      default: return Failed(error);
    }
  }
  OutputLook look = InspectOpenOutput(output, expected);
  // A close can be where the platform says the bytes were not stored.
  try {
    output.Close();
  } catch (CFileException* e) {
    // A failed close overturns a verdict that rests on the stored bytes. The other states stay, so
    // an earlier failure keeps its own cause.
    if (look.state == OutputState::kWhole || look.state == OutputState::kCutShort) look = Failed(*e);
    e->Delete();
  }
  return look;
}
