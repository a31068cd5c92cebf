// The one way a progress or failure line reaches the console.
#pragma once

#include <vector>

#include "platform/file.h"
#include "platform/text.h"
#include "win32_surface.h"

inline constexpr char kSearching[] = "Searching ";
inline constexpr char kSplitting[] = "Splitting: ";
inline constexpr char kCouldntGetAttributes[] = "Couldn't get attributes of ";
inline constexpr char kCouldntRename[] = "Couldn't rename ";
inline constexpr char kCouldntOpen[] = "Couldn't open: ";
inline constexpr char kUnsupportedBitmap[] = "Unsupported bitmap file: ";
inline constexpr char kUnsupportedDetail[] = "Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ";
inline constexpr char kCouldntCreate[] = "Couldn't create: ";
inline constexpr char kCouldntRemove[] = "Couldn't remove: ";
inline constexpr char kUnexpectedEnd[] = "Unexpected end of file: ";
inline constexpr char kErrorWriting[] = "Error writing to: ";

// Carriage return and line feed, the message, its subject, endl. osError,
// the system's error code behind the failure where one is known, is never
// printed: a LineCapture keeps it beside the line.
void PrintLine(LPCSTR message, LPCSTR subject, long osError = kNoOsError);

// A line as a LineCapture keeps it.
struct ProgramLine {
  LPCSTR message;  // one of the texts above
  CString subject;
  long osError;
  CString Text() const { return CString(message) + subject; }
};

// While one lives, the lines its thread prints are kept in it instead of
// reaching the console: the finish command tells each frame's lines apart
// from the others', and names their causes.
class LineCapture {
 public:
  LineCapture();
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<ProgramLine> lines;

 private:
  LineCapture* m_outer;
};
