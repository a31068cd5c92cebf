// What both front ends share: the framework's start and the exit statuses.
#pragma once

#include <iostream>

#include "platform/app.h"
#include "platform/processors.h"

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusRefused = 1;  // a command line not accepted, or no start
inline constexpr int kStatusFailed = 2;   // a failure was reported

// Starts the framework and raises the soft limit on open files to the hard
// one, so that neither a deep tree nor many frames at once meet it early.
// False, with the fatal line on standard error, when the framework cannot
// start. *openFiles gets the limit in force (0: none that matters).
inline bool StartFrontEnd(unsigned long* openFiles = nullptr) {
  if (!AfxWinInit(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), 0)) {
    std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
    return false;
  }
  const unsigned long limit = RaiseOpenFileLimit();
  if (openFiles != nullptr) *openFiles = limit;
  return true;
}
