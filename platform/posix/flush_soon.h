// An output's flush begun as it is closed, on the file systems where the
// pass flushes each output on its own (but SMB): the pass then waits only
// for what is still under way.
#pragma once

#include <sys/stat.h>

// Whether the held directory's file system is one where flushing each output
// puts it on the disk (see durability.cpp). type is statfs's f_type.
bool FlushesOneByOne(long type);

// Whether type is SMB's (cifs): there a file's flush reaches the server only
// through a descriptor open for writing.
bool OnSmb(long type);

// Begins the flush of fd, a file just written and about to be closed, on a
// helper thread, through a duplicate of it. False when it is left to the
// pass.
bool FlushSoon(int fd);

// Whether the file as a pass holds it to rename it is on the disk by that
// pass's flush: unchanged since that flush began, or found stored by it.
// False on a thread where no pass has flushed.
bool StoredByThePass(const struct stat& st);
