/* The least a split of a tree can do on a share within the program's own
 * design, as a floor to measure the program against: each directory listed
 * once, whole, before anything is created in it (an SMB listing may return
 * an entry again as the folder grows); each frame read once, one read and
 * one write per row, its two outputs written under their pending names and
 * each flushed through its writer (fdatasync: on SMB the one call that sends
 * the server a FLUSH, where syncfs and a directory's fsync send nothing),
 * then per directory each output renamed without replacing (link and unlink
 * where the file system refuses that rename), and one flush of the
 * directory. No lock, no check, no second look at any file. Sources are
 * taken to be sound: it checks nothing.
 *
 *     share_floor DIR
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


static void die(const char *what, const char *name) {
  fprintf(stderr, "share_floor: %s %s: %s\n", what, name, strerror(errno));
  exit(2);
}

static uint32_t le32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

static void write_all(int fd, const unsigned char *at, size_t n, const char *name) {
  while (n > 0) {
    ssize_t done = write(fd, at, n);
    if (done < 0) die("write", name);
    at += done;
    n -= (size_t)done;
  }
}

static void read_all(int fd, unsigned char *at, size_t n, const char *name) {
  while (n > 0) {
    ssize_t done = read(fd, at, n);
    if (done <= 0) die("read", name);
    at += done;
    n -= (size_t)done;
  }
}

static int create(int dir, const char *name) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) die("create", name);
  return fd;
}

/* The header of the output that keeps rows first, first + 2 ... */
static void header(unsigned char *out, const unsigned char *in, size_t stride, int32_t height,
                   int first) {
  const uint32_t rows = (uint32_t)(height - first + 1) / 2;
  memcpy(out, in, 54);
  put32(out + 2, (uint32_t)(54 + rows * stride));
  put32(out + 22, rows);
  put32(out + 34, (uint32_t)(rows * stride));
}

/* As the program's own design has it: the header read into one buffer, both
 * outputs' headers written from it, then each row read into it and written
 * to its output, one read and one write per row. */
static void split(int dir, const char *name) {
  static unsigned char row[12000];
  unsigned char head[54], out[54];
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", name);
  read_all(fd, head, sizeof head, name);
  const int32_t width = (int32_t)le32(head + 18), height = (int32_t)le32(head + 22);
  const size_t stride = ((size_t)width * 3 + 3) / 4 * 4;
  const size_t base = strlen(name) - 4;
  char pending[4096];
  snprintf(pending, sizeof pending, "%.*s.even.bmp2", (int)base, name);
  const int even = create(dir, pending);
  header(out, head, stride, height, 0);
  write_all(even, out, sizeof out, pending);
  snprintf(pending, sizeof pending, "%.*s.odd.bmp2", (int)base, name);
  const int odd = create(dir, pending);
  header(out, head, stride, height, 1);
  write_all(odd, out, sizeof out, pending);
  for (int32_t r = 0; r < height; r++) {
    read_all(fd, row, stride, name);
    write_all(r % 2 == 0 ? even : odd, row, stride, pending);
  }
  close(fd);
  if (fdatasync(even) != 0 || fdatasync(odd) != 0) die("flush", pending);
  if (close(even) != 0 || close(odd) != 0) die("close", pending);
}

static void finish(int dir, const char *pending) {
  char final[4096];
  snprintf(final, sizeof final, "%.*s", (int)strlen(pending) - 1, pending);
  if (renameat2(dir, pending, dir, final, RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) die("rename", pending);
  if (linkat(dir, pending, dir, final, 0) != 0) die("link", pending);
  if (unlinkat(dir, pending, 0) != 0) die("unlink", pending);
}

static int ends_with(const char *s, const char *end) {
  size_t a = strlen(s), b = strlen(end);
  return a >= b && strcmp(s + a - b, end) == 0;
}

static void walk(int dir) {
  DIR *listing = fdopendir(dup(dir));
  if (listing == NULL) die("list", ".");
  char **subs = NULL, **frames = NULL, **pendings = NULL;
  size_t nsubs = 0, nframes = 0, npendings = 0;
  for (struct dirent *e; (e = readdir(listing)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    if (e->d_type == DT_DIR) {
      subs = realloc(subs, ++nsubs * sizeof *subs);
      subs[nsubs - 1] = strdup(e->d_name);
    } else if (ends_with(e->d_name, ".bmp")) {
      frames = realloc(frames, ++nframes * sizeof *frames);
      frames[nframes - 1] = strdup(e->d_name);
    }
  }
  closedir(listing);
  for (size_t f = 0; f < nframes; f++) {
    split(dir, frames[f]);
    for (int odd = 0; odd < 2; odd++) {
      char pending[4096];
      snprintf(pending, sizeof pending, "%.*s.%s.bmp2", (int)strlen(frames[f]) - 4, frames[f],
               odd ? "odd" : "even");
      pendings = realloc(pendings, ++npendings * sizeof *pendings);
      pendings[npendings - 1] = strdup(pending);
    }
    free(frames[f]);
  }
  free(frames);
  if (npendings > 0) {
    for (size_t i = 0; i < npendings; i++) finish(dir, pendings[i]), free(pendings[i]);
    if (fsync(dir) != 0) die("flush", "directory");
  }
  for (size_t i = 0; i < nsubs; i++) {
    int sub = openat(dir, subs[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) die("open", subs[i]);
    walk(sub);
    close(sub);
    free(subs[i]);
  }
  free(subs);
  free(pendings);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: share_floor DIR\n");
    return 64;
  }
  int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) die("open", argv[1]);
  walk(top);
  return 0;
}
