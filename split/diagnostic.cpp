/*
 * Sends a line to the console, or to the innermost living LineCapture of its thread; captures
 * nest, so the last made must end first.
 */
#include "split/diagnostic.h"

#include <iostream>

namespace {

thread_local LineCapture* capture = nullptr;

}  // namespace

void PrintLine(LPCSTR message, LPCSTR subject, long osError) {
  if (capture != nullptr) {
    capture->lines.push_back({message, subject, osError});
    return;
  }
  std::cout << "\r\n" << message << subject << std::endl;
}

LineCapture::LineCapture() : m_outer(capture) { capture = this; }
LineCapture::~LineCapture() { capture = m_outer; }
