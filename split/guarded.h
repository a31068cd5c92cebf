// Runs one platform call that reports failure by exception, for the places
// where the failure is judged by the caller rather than printed at the call.
#pragma once

#include "platform/file.h"

// False when the call threw; the exception is released.
template <typename Call>
bool Guarded(Call&& call) {
  try {
    call();
    return true;
  } catch (CFileException* e) {
    e->Delete();
    return false;
  }
}
