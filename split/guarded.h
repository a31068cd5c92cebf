// Runs one platform call that reports failure by exception, for the places
// where the failure is judged by the caller rather than printed at the call.
#pragma once

#include "platform/file.h"

// False when the call threw; the exception is released, and its error code
// kept in *osError when asked for.
template <typename Call>
bool Guarded(Call&& call, long* osError = nullptr) {
  try {
    call();
    return true;
  } catch (CFileException* e) {
    if (osError != nullptr) *osError = e->m_lOsError;
    e->Delete();
    return false;
  }
}
