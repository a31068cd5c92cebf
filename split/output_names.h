// The names a split gives its outputs, which names are outputs of another
// frame, and when an output is whole: the rules the walk, the finishing pass
// and the finish command all keep.
#pragma once

#include <string_view>

#include "platform/file.h"
#include "platform/held_directory.h"
#include "platform/text.h"
#include "win32_surface.h"

// The table of names. Every copy of these rules outside the program (the
// cluster's scripts) is checked against it.
inline constexpr char kBitmapSuffix[] = ".bmp";
inline constexpr char kEvenPendingSuffix[] = ".even.bmp2";
inline constexpr char kOddPendingSuffix[] = ".odd.bmp2";
inline constexpr char kEvenFinalSuffix[] = ".even.bmp";
inline constexpr char kOddFinalSuffix[] = ".odd.bmp";
// What the finishing pass lists: every entry that may hold a pending name.
inline constexpr char kPendingPattern[] = "*.bmp2";
// The pattern that confines a run to one folder's own frames (FOLDER\*.bmp*):
// it splits the bitmaps there and walks the folders it matches.
inline constexpr char kFramesPattern[] = "*.bmp*";

struct NameRule {
  const char* key;
  const char* value;
};
inline constexpr NameRule kNameTable[] = {
    {"bitmap_suffix", kBitmapSuffix},         {"even_pending_suffix", kEvenPendingSuffix},
    {"odd_pending_suffix", kOddPendingSuffix}, {"even_final_suffix", kEvenFinalSuffix},
    {"odd_final_suffix", kOddFinalSuffix},     {"pending_pattern", kPendingPattern},
    {"frames_pattern", kFramesPattern},
};

// The pending rule: a pending name is its final name and one more character.
constexpr bool PendsAs(std::string_view final, std::string_view pending) {
  return pending.size() == final.size() + 1 && pending.substr(0, final.size()) == final;
}
static_assert(PendsAs(kEvenFinalSuffix, kEvenPendingSuffix) &&
              PendsAs(kOddFinalSuffix, kOddPendingSuffix));

// The final name the pass gives a pending one: the name less its last character.
CString FinalName(const CString& pending);

// Whether a run confined by kFramesPattern walks a folder of this name: one
// that holds ".bmp" in any ASCII letter case, a name that begins with a dot
// included. A name holding a backslash is never listed.
bool WalkedByFramesPattern(const char* folderName);

// Where the bare name starts in a path: after its last separator ('\\' or
// '/'), 0 when it has none.
int BareNameStart(LPCSTR path);

// True when the path is longer than 4 characters and ends in ".bmp", any case.
bool HasBmpSuffix(const CString& path);

// The path less a final ".bmp" in any letter case; otherwise the whole path.
CString BaseName(const CString& path);

// Pending output names: the base name followed by ".even.bmp2" and ".odd.bmp2".
CString EvenOutputPath(const CString& sourcePath);
CString OddOutputPath(const CString& sourcePath);

// Final output names: the pending names' final names.
CString EvenFinalPath(const CString& sourcePath);
CString OddFinalPath(const CString& sourcePath);

// True when the path ends in ".even.bmp2" or ".odd.bmp2", any case.
bool HasPendingOutputSuffix(const CString& path);

// True when the name ends in ".even.bmp" or ".odd.bmp", any case, and sets
// *stem to what comes before: the name is an output of whichever bitmap beside
// it has that base name.
bool FinalOutputStem(const CString& name, CString* stem);

enum class OutputState {
  kMissing,        // nothing opens at the name
  kWhole,          // this frame's output, exactly as long as its header states
  kCutShort,       // this frame's output by its header, shorter than it states
  kNotAnOutput,    // anything else: no such header, another frame's, longer
                   // than it states, or no regular file
  kHeld,           // another process has it open against readers: a rename
                   // or a removal under way on Windows, over in moments
  kUnreadable,     // its open or its read failed: nothing is known of it
  kNoDescriptors,  // this process had no descriptor left to look with
};

// A look at one output name, and why it could not look where it could not.
struct OutputLook {
  OutputState state = OutputState::kMissing;
  int cause = CFileException::none;  // for kUnreadable and kNoDescriptors
  long osError = 0;
};

// What a failed open or read tells of a name: no descriptors were left, or
// it could not be read, with the cause and the error number.
OutputLook CouldNotLook(const CFileException& error);

// One open, one read of the header, one close, judged against the header
// the frame's split writes there (see OutputHeaderOf). No share lock is
// asked for: a live writer's lock is the rename's to meet.
// The name is an entry of the held directory.
OutputLook InspectOutput(const CHeldDirectory& directory, const CString& name, const BYTE* expected);

// The same judgement over a file already open, from its start.
OutputLook InspectOpenOutput(CFile& output, const BYTE* expected);

// The same judgement over a file already open: its length and first bytes.
// False for a file of another length than its header states, what a run
// that died while writing it leaves, and for one whose header cannot be read.
bool IsWholeOutput(CFile& output);

