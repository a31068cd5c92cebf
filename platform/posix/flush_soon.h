// An output's flush begun as it is closed, on the file systems where the
// pass flushes each output on its own: the pass then waits only for what is
// still under way.
#pragma once

// Whether the held directory's file system is one where flushing each output
// puts it on the disk (see durability.cpp). type is statfs's f_type.
bool FlushesOneByOne(long type);

// Begins the flush of fd, a file just written and about to be closed, on a
// helper thread, through a duplicate of it. False when it is left to the
// pass.
bool FlushSoon(int fd);
