// An output's flush begun as it is closed, on the file systems where the
// pass flushes each output on its own (but SMB): the pass then waits only
// for what is still under way.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <vector>

// The workers that flush at once, however few CPUs the process may use:
// they wait on the disk, not on a CPU (see durability.cpp).
constexpr unsigned kFlushWorkers = 16;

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

// The descriptors that the flushes begun at close and the outputs kept open
// for their pass share (FlushDescriptorBudget): n of them taken, or none and
// false, without waiting.
bool TakeFlushDescriptors(unsigned n);
void GiveFlushDescriptors(unsigned n);

// A flush begun at close through the descriptor that its writer keeps open,
// and locked, for its pass: it holds no descriptor or lock of its own.
// Whichever of a worker and one that needs it ended comes first does it.
class BegunFlush {
 public:
  // fails: decided by the walk, whose fault schedule it is.
  BegunFlush(int fd, bool fails) : m_fd(fd), m_fails(fails) {}
  // Flushes now, unless another has taken it up.
  void Serve();
  // Until it has ended, done here if no worker has taken it up. Then true
  // when the file is on the disk as *st says it was before its flush.
  bool End(struct stat* st);
  // Whether it ended with the file stored.
  bool Stored() const { return m_stored; }

 private:
  enum : unsigned { kQueued, kTaken, kDone };
  std::atomic<unsigned> m_state{kQueued};
  const int m_fd;
  const bool m_fails;
  bool m_stored = false;
  struct stat m_seen {};
};

// A turn for a flush begun at close through a kept descriptor, counted with
// FlushSoon's. False past as many outputs since the last pass as the pass
// flushes one by one: the pass then flushes the file system, and the writer
// lets go of its output as one whose flush was left to the pass would.
bool TakeFlushTurn();
// Hands flush to the workers that run the flushes begun at close.
void PostFlush(const std::shared_ptr<BegunFlush>& flush);

// An output kept open for its pass, and the flush begun at its close, if
// any.
struct KeptDescriptor {
  int fd;
  std::shared_ptr<BegunFlush> flush;
};

// Flushes (fdatasync) each of kept, many at once on the process's workers,
// but those a flush begun at close has stored unchanged since; (*stored)[i]
// tells whether kept[i] is on the disk.
void FlushDescriptors(const std::vector<KeptDescriptor>& kept, std::vector<char>* stored);
