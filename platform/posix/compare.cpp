// The C runtime's case-insensitive comparison, for the ASCII letters.
#include "win32_surface.h"

int _mbsicmp(const unsigned char* a, const unsigned char* b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (;; ++a, ++b) {
    int d = fold(*a) - fold(*b);
    if (d != 0 || *a == '\0') return d;
  }
}
