#include "tests/e2e/platform_conditions.h"

#include "tests/e2e/harness.h"

#include <algorithm>
#include <cctype>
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

bool SeesDanglingLinkAtFinalName() { return !UnderWine(); }

bool FoldsBeyondAscii() { return UnderWine(); }

std::vector<std::string> ListingOrder(std::vector<std::string> names) {
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (UnderWine()) {
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
  } else {
    std::sort(names.begin(), names.end());
  }
  return names;
}

std::string ConsoleName(const std::string& utf8) {
  if (!UnderWine()) return utf8;
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += utf8[i];
    }
  }
  return out;
}

bool ListsThreeDots() { return !UnderWine(); }
