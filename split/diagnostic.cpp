/*
 * Sends each line to the console, or to the innermost LineCapture alive on the calling thread.
 */
#include "split/diagnostic.h"

#include <iostream>

namespace {

thread_local LineCapture* capture = nullptr;

}  // namespace

void PrintLine(LPCSTR message, LPCSTR subject) {
  if (capture != nullptr) {
    capture->lines.push_back(CString(message) + subject);
    return;
  }
  std::cout << "\r\n" << message << subject << std::endl;
}

// Captures nest, so they must end in reverse order on their own thread.
LineCapture::LineCapture() : m_outer(capture) { capture = this; }
LineCapture::~LineCapture() { capture = m_outer; }
