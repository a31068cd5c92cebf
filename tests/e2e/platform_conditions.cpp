#include "tests/e2e/platform_conditions.h"

#include <cstdlib>
#include <cstring>

bool UnderWine() {
  const char* command = std::getenv("FIELDSPLIT_COMMAND");
  return std::strstr(command != nullptr ? command : FIELDSPLIT_BUILT, ".exe") != nullptr;
}

std::string ConsoleText(const std::string& text) {
  if (!UnderWine()) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool PosixLocksBind() { return !UnderWine(); }
