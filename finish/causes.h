// The finish's words for what keeps a frame from complete: the real cause
// (the header rule a source breaks, the system's words for an error) and
// one thing to do, as one line whatever the names in it hold.
#pragma once

#include <string>
#include <vector>

#include "platform/held_directory.h"
#include "platform/text.h"
#include "split/diagnostic.h"
#include "walk/rename_pending.h"

// A path as the finish prints it: as it is, unless it holds a control byte
// (a newline, a tab, any byte below 32, or 127) or begins with "$'". Then it
// is printed in the shell's $'...' quoting, which a shell reads back as the
// same name: \n, \t, \r and \xHH stand for those bytes, \\ for a backslash
// and \' for a quote. A backslash anywhere else is the byte itself: a
// separator, on Windows.
std::string Shown(LPCSTR path);

// What helps where the command ran out of file descriptors: with jobs
// frames at once (0: not known) under a limit of limit open files (0: not
// known). Each job holds a bounded number, so the limit was too low for
// them, or for one.
std::string DescriptorAdvice(unsigned jobs, unsigned long limit);

// The run's jobs and descriptor limit, for the advice on running out.
struct Budget {
  unsigned jobs = 1;
  unsigned long descriptors = 0;
};

// Why the source's split failed, from the program's lines about it (and the
// source's own header, read again, where a line says it broke a rule), and
// what to do: "it is a PNG image, not a BMP; write it again ...".
std::string SplitFailure(const CHeldDirectory& folder, const CString& path,
                         const std::vector<ProgramLine>& lines, const Budget& budget);

// Why a pending output kept its pending name, and what to do: one of the
// frame's (ofFrame), or a file of no frame in the folder of that prefix,
// which is held (folder) or not (null).
std::string PassFailureCause(const CString& prefix, const CHeldDirectory* folder, const PassFailure& failure,
                             bool ofFrame, const Budget& budget);

// What to do about a folder that could not be listed, for that error code.
std::string FolderAdvice(long osError, const Budget& budget);

// Which of the frame's final names holds what, where one holds something
// that is not the frame's whole output: "its odd final name d/x.odd.bmp
// holds an empty file", and what to do.
std::string NotItsOutput(const CHeldDirectory& folder, const CString& path);

// "its even output d/x.even.bmp2", "its odd output ...": a frame's pending output.
std::string PendingOutputNamed(const CString& path);
