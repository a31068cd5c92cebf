// CString: the narrow string class every path and the switch text live in.
#pragma once

#include <string>

#include "win32_surface.h"

class CString {
 public:
  CString() = default;
  CString(LPCSTR text) : m_text(text ? text : "") {}  // NOLINT: implicit, callers pass C strings

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  // Index GetLength() reads the terminating NUL, as a C string would.
  char GetAt(int index) const { return m_text[static_cast<size_t>(index)]; }
  char operator[](int index) const { return GetAt(index); }
  operator LPCSTR() const { return m_text.c_str(); }  // NOLINT: implicit, for the C-string calls

  CString Left(int count) const { return CString(m_text.substr(0, static_cast<size_t>(count))); }
  CString Right(int count) const {
    size_t n = static_cast<size_t>(count);
    return CString(m_text.substr(m_text.size() - n, n));
  }

  CString& operator+=(LPCSTR text) { m_text += text; return *this; }
  CString& operator+=(const CString& text) { m_text += text.m_text; return *this; }
  friend CString operator+(CString a, LPCSTR b) { return a += b; }
  friend CString operator+(CString a, const CString& b) { return a += b; }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }

 private:
  explicit CString(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};
