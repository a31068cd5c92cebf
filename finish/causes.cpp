/*
 * Builds the sentence that tells a user why a frame or folder was not finished and what to do
 * next. A failure comes in as the split's message lines, as a refused rename or as a final name
 * holding the wrong thing, and is matched from the most specific case to the most general. File
 * names pass through one quoting step and system errors through one table of advice. Nothing is
 * kept between calls, but several answers read the source or the folder again, so they describe
 * the disk at that moment, not at the failure. Look-ups use the bare entry name within the held
 * folder; paths with the prefix are for printing.
 */
#include "finish/causes.h"

#include <cstring>

#include "finish/frame_decision.h"
#include "platform/file.h"
#include "split/bitmap_header.h"
#include "split/guarded.h"
#include "split/header_cause.h"
#include "split/output_names.h"

namespace {

std::string Number(unsigned long long n) { return std::to_string(n); }

// The result points into the path's own buffer, so it must not outlive that path.
const char* BareName(LPCSTR path) { return path + BareNameStart(path); }

bool EndsWith(LPCSTR text, LPCSTR end) {
  // The lengths are compared first, because text + n - m would point before the text if the ending
  // were the longer one.
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(end);
  return n >= m && std::strcmp(text + n - m, end) == 0;
}

// "its even output", "its odd output", or the file by its name.
std::string Whose(LPCSTR path, bool ofFrame = true) {
  // With ofFrame false the suffix is ignored: such a file has a pending name but belongs to no
  // frame, so "its" would refer to nothing.
  if (ofFrame && EndsWith(path, kEvenPendingSuffix)) return "its even output " + Shown(path);
  if (ofFrame && EndsWith(path, kOddPendingSuffix)) return "its odd output " + Shown(path);
  return Shown(path);
}

// What to do about an error at a file of the frame's: its kind decides.
std::string Advice(long osError, LPCSTR path, const Budget& budget) {
  // A name already taken (kExists) has no case here and would get the plain "run again";
  // PassFailureCause words that one itself, after looking at what holds the name.
  switch (KindOfOsError(osError)) {
    case OsErrorKind::kDenied:
      return "make the folder, and any file at that name, writable by this user; then run again";
    case OsErrorKind::kNotPermitted:
      return "a file there with a second name (a hard link) is never written: remove it; then run again";
    case OsErrorKind::kReadOnlyFileSystem: return "mount its file system writable, then run again";
    case OsErrorKind::kDiskFull: return "make room on its disk, then run again";
    case OsErrorKind::kTooLarge: return "raise the limit on a file's size (ulimit -f), then run again";
    case OsErrorKind::kNameTooLong:
      // Only the last component is counted, in bytes, since a folder's limit applies to one
      // entry's name and not to the whole path.
      return "that name is " + Number(std::strlen(BareName(path))) +
             " bytes long, more than its folder takes: give the frame a shorter name";
    case OsErrorKind::kNoDescriptors: return DescriptorAdvice(budget.jobs, budget.descriptors);
    case OsErrorKind::kFolder: return "a folder stands at that name: move it away, then run again";
    case OsErrorKind::kNotRegular:
      return "something that is no regular file (a FIFO, socket or device) stands at that name: move it "
             "away, then run again";
    case OsErrorKind::kLink:
      return "a link stands at that name, and no output is written through one: move it away, then run again";
    case OsErrorKind::kOutside:
      return "a link there leads outside the tree, and none is followed there: give its target's folder as a "
             "DIR of its own";
    case OsErrorKind::kLocked: return "another process holds it: run again once it has ended";
    case OsErrorKind::kNotFound: return "it went while the finish worked there: run again";
    case OsErrorKind::kIO: return "the disk reported an error: check it, then run again";
    default: return "run again";
  }
}

// The source's header, read again as the split reads it.
bool ReadHeader(const CHeldDirectory& folder, LPCSTR name, BYTE* head, UINT* got, ULONGLONG* length) {
  // True does not promise a full header: got has to be passed on or tested, as both callers do.
  return ReadSourceHead(folder, name, head, got, length).state == OutputState::kWhole;
}

std::string RejectedHeader(const CHeldDirectory& folder, const CString& path) {
  BYTE head[kHeaderBytes] = {};
  UINT got = 0;
  ULONGLONG length = 0;
  if (!ReadHeader(folder, BareName(path), head, &got, &length)) {
    return "its header breaks a rule of the split's, and it can no longer be read to say which: run again";
  }
  const HeaderCause cause = WhyNotAFrame(head, got, length);
  // The split judged an earlier read. If this one breaks no rule there is none to name, so the
  // change itself becomes the cause.
  if (cause.rule == HeaderRule::kAccepted) {
    return "its header broke a rule of the split's, and reads as a frame's now: it changed meanwhile; run "
           "again";
  }
  return cause.what + "; " + cause.todo;
}

// A source whose header holds more rows than the file: how many it holds.
std::string RowsShort(const CHeldDirectory& folder, const CString& path) {
  BYTE head[kHeaderBytes] = {};
  UINT got = 0;
  ULONGLONG length = 0;
  constexpr char kTodo[] = "copy it again whole, then run again";
  // The decoding below needs every header byte, so a short read gets the sentence without numbers.
  if (!ReadHeader(folder, BareName(path), head, &got, &length) || got != kHeaderBytes) {
    return std::string("it holds fewer rows than its header states; ") + kTodo;
  }
  const BitmapHeader h = DecodeBitmapHeader(head);
  const ULONGLONG stride = RowStride(h.biWidth);
  // The subtraction is unsigned and would wrap for a file shorter than its header, hence the test.
  // The division drops a partial row: 3000 bytes after the header at a stride of 1200 count as 2
  // rows.
  const ULONGLONG rows = length > kHeaderBytes ? (length - kHeaderBytes) / stride : 0;
  return "its header states " + Number(static_cast<unsigned long long>(h.biHeight)) + " rows of " +
         Number(stride) + " bytes, and it holds " + Number(rows) + "; " + kTodo;
}

std::string Quoted(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two digits are written even for small values, so a hex digit that follows in the name is
      // not taken into the escape: byte 1 and then "a" gives \x01a. The argument is unsigned,
      // which keeps both indexes within 0 to 15.
      return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
}

}  // namespace

std::string Shown(LPCSTR path) {
  // A name that itself begins with "$'" is quoted too, or it could not be told from quoted output:
  // $'a is printed as $'$\'a'.
  bool plain = std::strncmp(path, "$'", 2) != 0;
  for (LPCSTR p = path; plain && *p != '\0'; ++p) {
    // The cast matters where char is signed: bytes from 128 up, as in UTF-8 names, would otherwise
    // be negative and count as control bytes.
    plain = static_cast<unsigned char>(*p) >= 32 && *p != 127;
  }
  if (plain) return path;
  std::string shown = "$'";
  for (LPCSTR p = path; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 32 || c == 127) {
      shown += Quoted(c);
    } else if (c == '\\' || c == '\'') {
      shown += '\\';
      shown += *p;
    } else {
      shown += *p;
    }
  }
  return shown + "'";
}

std::string DescriptorAdvice(unsigned jobs, unsigned long limit) {
  const std::string raise =
      "raise the limit on open files" +
      (limit != 0 ? " (" + Number(limit) + " now, ulimit -n)" : std::string(" (ulimit -n)"));
  if (jobs == 0) return raise + ", or run with a smaller -j";
  // One frame at a time needs no fewer: only a higher limit helps.
  if (jobs == 1) return raise + ", then run again";
  // For 8 jobs and a limit of 256 this reads "run again with a smaller -j (8 frames at once now),
  // or raise the limit on open files (256 now, ulimit -n)".
  return "run again with a smaller -j (" + Number(jobs) + " frames at once now), or " + raise;
}

std::string SplitFailure(const CHeldDirectory& folder, const CString& path,
                         const std::vector<ProgramLine>& lines, const Budget& budget) {
  // The line that ends the split says why; a removal that failed on the way
  // is said after it.
  const ProgramLine* last = nullptr;
  const ProgramLine* removal = nullptr;
  for (const ProgramLine& line : lines) {
    // A detail line only accompanies another message, so it must not become the cause.
    if (line.message == kUnsupportedDetail) continue;
    if (line.message == kCouldntRemove) {
      // Should several removals have failed, the last one is the one told.
      removal = &line;
    } else if (last == nullptr || last->message != kUnsupportedBitmap) {
      // A later line replaces an earlier one, except that kUnsupportedBitmap stays once seen:
      // after "create" then "write" the write is told, after "unsupported" then "open" still the
      // unsupported bitmap.
      last = &line;
    }
  }
  std::string why;
  if (last == nullptr) {
    why = "the split failed, and said nothing of why; run again";
  } else if (last->message == kUnsupportedBitmap) {
    why = RejectedHeader(folder, path);
  } else if (last->message == kCouldntOpen) {
    // Denied access gets its own words here because Advice speaks of making things writable, while
    // a source only has to be readable.
    why = "it could not be opened or read: " + std::string(OsErrorText(last->osError)) + "; " +
          (KindOfOsError(last->osError) == OsErrorKind::kDenied
               ? std::string("make it readable by this user, then run again")
               : Advice(last->osError, last->subject, budget));
  } else if (last->message == kUnexpectedEnd) {
    // An error code means the read itself failed. Without one the file simply ended early, and its
    // rows are counted against its header.
    why = last->osError != kNoOsError
              ? "a row of it could not be read: " + std::string(OsErrorText(last->osError)) + "; " +
                    Advice(last->osError, last->subject, budget)
              : RowsShort(folder, path);
  } else if (last->message == kCouldntCreate) {
    why = Whose(last->subject) + " could not be made: " + std::string(OsErrorText(last->osError)) + "; " +
          Advice(last->osError, last->subject, budget);
  } else if (last->message == kErrorWriting) {
    why = Whose(last->subject) + " could not be written: " + std::string(OsErrorText(last->osError)) + "; " +
          Advice(last->osError, last->subject, budget);
  } else {
    // A message with no case above is passed on in its own words, without advice.
    why = std::string(last->message) + Shown(last->subject);
  }
  if (removal != nullptr) {
    why += " (and " + Whose(removal->subject) +
           ", made before, could not be removed: " + std::string(OsErrorText(removal->osError)) + ")";
  }
  return why;
}

std::string PassFailureCause(const CString& prefix, const CHeldDirectory* folder, const PassFailure& failure,
                             bool ofFrame, const Budget& budget) {
  const CString pending = prefix + failure.name;
  // An empty name marks a failure of the folder as a whole, either its flush or its listing. It is
  // handled first, since everything below speaks of one file.
  if (failure.name.IsEmpty()) {
    if (failure.refusal == PassRefusal::kNotStored) {
      return "its renames could not be flushed to the disk: run again";
    }
    return "its pending outputs could not be listed: " + std::string(OsErrorText(failure.osError)) + "; " +
           FolderAdvice(failure.osError, budget);
  }
  // Only the start of the line is compared, so whatever follows the fixed words does not matter.
  // This comes before the switch, so the refusal is not consulted for such a line.
  if (std::strncmp(failure.line, kCouldntGetAttributes, std::strlen(kCouldntGetAttributes)) == 0) {
    return "the attributes of " + Shown(pending) +
           " could not be read: " + std::string(OsErrorText(failure.osError)) + "; run again";
  }
  const std::string what = Whose(pending, ofFrame);
  switch (failure.refusal) {
    case PassRefusal::kNotWhole:
      return what + " is not as long as its own header states, so it keeps its pending name: run again";
    case PassRefusal::kLink:
      return what + " is a link, and no output is renamed through one: move it away, then run again";
    case PassRefusal::kNotStored:
      return what + " could not be flushed to the disk, so it keeps its pending name: run again";
    // A system error leaves the switch for the rename wording below; the other refusals have
    // returned by then.
    case PassRefusal::kSystem: break;
  }
  const CString final = FinalName(pending);
  std::string why =
      what + " could not be renamed to " + Shown(final) + ": " + std::string(OsErrorText(failure.osError));
  if (KindOfOsError(failure.osError) != OsErrorKind::kExists) {
    return why + "; " + Advice(failure.osError, pending, budget);
  }
  // A taken final name: what holds it.
  const DWORD attributes = folder != nullptr ? folder->AttributesUnfollowed(BareName(final)) : INVALID_FILE_ATTRIBUTES;
  // The invalid value has all bits set and would pass both bit tests, so it is ruled out first. It
  // also covers a folder that is not held and a name freed since. The link test precedes the
  // folder test because a link to a folder can carry both bits.
  const char* holder = attributes == INVALID_FILE_ATTRIBUTES              ? "something"
                       : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "a link"
                       : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0     ? "a folder"
                                                                          : "a file";
  return why + "; " + holder + " holds that name: move one of the two away, then run again";
}

std::string PendingOutputNamed(const CString& path) { return Whose(path); }

// Compares each final name with the header the source calls for and describes the first that is no
// output of it, even before odd; a second bad one is not mentioned in the same line.
std::string NotItsOutput(const CHeldDirectory& folder, const CString& path) {
  constexpr char kTodo[] = "; it was left as it is: move it away, then run again";
  FrameHeaders headers;
  const CString name = BareName(path);
  // Without the source's headers there is nothing to compare the outputs with, so neither name can
  // be singled out.
  if (ReadFrameHeaders(folder, name, &headers).state != OutputState::kWhole) {
    return std::string("a final name holds something that is not the frame's whole output") + kTodo;
  }
  const CString finals[] = {EvenFinalPath(path), OddFinalPath(path)};
  // Runs parallel to finals: index 0 is even and 1 is odd, which the final wording relies on too.
  const BYTE* expected[] = {headers.even, headers.odd};
  for (int i = 0; i < 2; ++i) {
    // Cuts the folder's prefix off by length, so path must begin with exactly that prefix: with
    // "d/", two characters go and d/x.odd.bmp becomes x.odd.bmp.
    const CString entry = static_cast<LPCSTR>(finals[i]) + folder.Prefix().GetLength();
    if (InspectOutput(folder, entry, expected[i]).state != OutputState::kNotAnOutput) continue;
    const DWORD attributes = folder.AttributesUnfollowed(entry);
    // These words stand if the attributes show nothing special and the file cannot be opened or
    // measured.
    std::string holder = "a file that is not its whole output";
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      holder = "a link";
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      holder = "a folder";
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      holder = "a FIFO, socket or device";
    } else {
      CFile file;
      ULONGLONG length = 0;
      // Reached only when no link, folder or device was seen at the name. The length is used only
      // if both the open and the guarded call succeed, so a failed measurement is not reported as
      // an empty file.
      if (file.Open(folder, entry, CFile::modeRead | CFile::shareDenyNone | CFile::modeOutput) &&
          Guarded([&] { length = file.GetLength(); })) {
        holder = length == 0 ? "an empty file"
                             : "a file of " + Number(length) + " bytes that is not its whole output";
      }
    }
    return std::string(i == 0 ? "its even" : "its odd") + " final name " + Shown(finals[i]) + " holds " +
           holder + kTodo;
  }
  // Neither name shows a foreign file at this look, for instance because it was moved away
  // meanwhile, so the general sentence is given.
  return std::string("a final name holds something that is not the frame's whole output") + kTodo;
}

// Narrower than Advice: listing a folder needs read access rather than write access, and there is
// no file name to speak of.
std::string FolderAdvice(long osError, const Budget& budget) {
  switch (KindOfOsError(osError)) {
    case OsErrorKind::kDenied: return "make it readable by this user, then run again";
    case OsErrorKind::kNoDescriptors: return DescriptorAdvice(budget.jobs, budget.descriptors);
    case OsErrorKind::kIO: return "the disk reported an error: check it, then run again";
    default: return "run again";
  }
}
