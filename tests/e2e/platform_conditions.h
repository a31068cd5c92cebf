// Where the build under test differs from the native one, said in one place.
#pragma once

#include <string>

// True when the program under test is the Windows build, run under Wine.
bool UnderWine();

// The C runtime's text mode: Windows writes each "\n" as "\r\n".
std::string ConsoleText(const std::string& text);

// A lock held by this POSIX process binds only the native build: Windows
// share modes know nothing of it.
bool PosixLocksBind();
