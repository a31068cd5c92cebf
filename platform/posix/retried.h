// The one rule for a call that a signal may interrupt (EINTR): it is made
// again. Only close() is never made again: Linux lets the descriptor go
// even when it reports EINTR.
#pragma once

#include <cerrno>

// call(args...) until it ends otherwise than -1 with EINTR; its last answer,
// errno as that answer left it.
template <typename Call, typename... Args>
auto Retried(Call call, Args... args) {
  decltype(call(args...)) done;
  do {
    done = call(args...);
  } while (done == -1 && errno == EINTR);
  return done;
}
