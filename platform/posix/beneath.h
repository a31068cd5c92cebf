// Links below the names the user gave: followed only where they stay inside
// the tree the run was given.
#pragma once

#include <fcntl.h>

#include "path_at.h"

// Flags that open an entry only to look at it: never blocking on a FIFO,
// never taking a terminal, and reading nothing where O_PATH exists.
#ifdef O_PATH
inline constexpr int kLookOnly = O_PATH;
#else
inline constexpr int kLookOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif

// True when a link among the held directory's entries is followed only
// inside its tree; false for the names given and for a path not held.
bool LinksStayInside(const PathAt& at);

// Opens the link entry at.name() with flags, resolved from the root of its
// tree and never leaving it. -1 with errno set otherwise: EXDEV where the
// link leads outside (an absolute link always does), ELOOP for too many.
int OpenInside(const PathAt& at, int flags);
