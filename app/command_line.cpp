#include "app/command_line.h"

#include <iostream>

bool IsVerboseSwitch(const CString& argument) {
  // A short argument fails on its terminating NUL, so nothing past it is read.
  const char prefix = argument[0];
  if (prefix != '-' && prefix != '/') return false;
  const char letter = argument[1];
  return letter == 'v' || letter == 'V';
}

void PrintUsage() {
  std::cout << "Syntax error!" << std::endl
            << "Split a N x 400 .BMP into two files for interlacing." << std::endl
            << "args: ORIG [-v]" << std::endl
            << "ORIG = Source filename" << std::endl
            << "V[erbose] switch displays filenames processed." << std::endl
            << "The result files are named *.even.bmp and *.odd.bmp." << std::endl;
}
