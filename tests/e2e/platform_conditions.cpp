#include "tests/e2e/platform_conditions.h"

#include "tests/e2e/harness.h"

#include <csignal>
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

void FileSizeLimitInChild() {
  if (UnderWine()) std::signal(SIGXFSZ, SIG_IGN);
}

PendingLink PendingLinkFate(bool dangling) {
  if (!UnderWine()) return PendingLink::kRenamed;
  return dangling ? PendingLink::kUnlisted : PendingLink::kRefused;
}

std::string FifoSourceLines(const std::string& name, const std::string& path) {
  return UnderWine() ? Diag("Couldn't get attributes of ", name) : Diag("Couldn't open: ", path);
}

bool OpenFilesCanBeRenamed() { return !UnderWine(); }

int DeepTreeLevels() { return UnderWine() ? 120 : 300; }

std::string DotLookupLines(const std::string& directoryName) {
  return UnderWine() ? Diag("Couldn't get attributes of ", directoryName) : "";
}
