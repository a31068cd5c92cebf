// Links below the names the user gave: followed only where they stay inside
// the tree the run was given.
#pragma once

#include "path_at.h"

// True when a link among the held directory's entries is followed only
// inside its tree; false for the names given and for a path not held.
bool LinksStayInside(const PathAt& at);

// Opens the link entry at.name() with flags, resolved from the root of its
// tree and never leaving it. -1 with errno set otherwise: EXDEV where the
// link leads outside (an absolute link always does), ELOOP for too many.
int OpenInside(const PathAt& at, int flags);
