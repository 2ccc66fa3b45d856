// A preload library that records what a process does to the files below one
// folder: creations, writes with their bytes, truncations, flushes of files
// and folders, renames, links, removals and new folders, in the order they
// happened. power_cut.py rebuilds from the record the states a power cut may
// leave.
//
//   QUORVEL_RECORD_ROOT  the folder watched (an absolute, resolved path)
//   QUORVEL_RECORD_LOG   the record, appended to
//
// One record is a line "OP HEXPATH [HEXPATH2] [NUMBERS]" and, for a write,
// the bytes themselves after it:
//   C path          a regular file created
//   W path off n    n bytes written at off (the bytes follow the line)
//   T path size     truncated (or extended) to size
//   S path          a file or a folder flushed (fsync, fdatasync)
//   R from to       renamed
//   L from to       a new link
//   U path          unlinked (a file) / D path: a folder removed
//   M path          a folder made
// Each call and its record happen under one lock, so the record's order is
// the order the calls took effect in.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Recursive, so a wrapper entered again by the thread that already holds the lock does not
// deadlock.
static pthread_mutex_t g_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int g_log = -1;
static char g_root[PATH_MAX];
static size_t g_root_len;
// Stays 0 until the first wrapped call runs setup; either other value is final for the process.
static int g_ready;  // 1 when recording, -1 when not configured

// Finds the next definition of the function after this library, normally the C library's, and
// keeps the pointer in a static of the calling wrapper. Calling the plain name instead would come
// straight back to the wrapper.
#define REAL(ret, name, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

// Runs from BEGIN with the lock held, so the variables are read once, at the first intercepted
// call. A missing variable or an overlong root only turns recording off; the wrapped calls still
// go through.
static void setup(void) {
  if (g_ready) return;
  const char* root = getenv("QUORVEL_RECORD_ROOT");
  const char* log = getenv("QUORVEL_RECORD_LOG");
  if (!root || !log || strlen(root) >= sizeof g_root) {
    g_ready = -1;
    return;
  }
  strcpy(g_root, root);
  g_root_len = strlen(g_root);
  while (g_root_len > 1 && g_root[g_root_len - 1] == '/') g_root[--g_root_len] = 0;
  // A raw system call, because open and openat are replaced in this library and would lead back
  // into setup. O_APPEND puts each write at the log's end even when several processes share it,
  // and O_CLOEXEC keeps the descriptor out of programs started by exec.
  g_log = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  g_ready = g_log >= 0 ? 1 : -1;
}

// Bypasses the wrapped write, which would try to record the log's own output. Short writes
// continue from where they stopped and EINTR is retried; another error drops the remainder. It may
// change errno, so wrappers save theirs first.
static void put(const void* data, size_t n) {
  const char* p = data;
  while (n > 0) {
    long w = syscall(SYS_write, g_log, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

// Hex keeps spaces and newlines in a name from breaking the line format: "/a b" becomes 2f612062.
static void put_hex(const char* s) {
  static const char digits[] = "0123456789abcdef";
  char buf[2 * PATH_MAX + 2];
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*)s; *p && o + 2 < sizeof buf; ++p) {
    buf[o++] = digits[*p >> 4];
    buf[o++] = digits[*p & 15];
  }
  put(buf, o);
}

// Removes "." and "..", doubled and trailing slashes, in place.
static void normalize(char* path) {
  // Rebuilds the path one component at a time, each with its leading slash. "/a/./b//../c" grows
  // to "/a", then "/a/b", falls back to "/a" at the ".." and ends as "/a/c".
  char out[PATH_MAX];
  size_t o = 0;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 1 && p[0] == '.') {
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      while (o > 0 && out[o - 1] != '/') --o;
      // Drops the slash before the removed component too; at the root there is nothing left to
      // remove, so ".." stays there.
      if (o > 0) --o;
    } else if (o + 1 + len < sizeof out) {
      out[o++] = '/';
      memcpy(out + o, p, len);
      o += len;
    }
    p += len;
  }
  // With no components left the path is the root itself.
  if (o == 0) out[o++] = '/';
  out[o] = 0;
  strcpy(path, out);
}

// The path a descriptor names now; 0 when it is gone or not a path.
static int fd_path(int fd, char* out) {
  // Asking the kernel at each call means no table of open files is needed, and a file renamed
  // while open is reported under its new name.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  // Pipes and sockets have link texts such as "pipe:[5]", with no leading slash.
  if (out[0] != '/') return 0;
  // The kernel adds this 10-character suffix once the file's name has been removed.
  if (n > 10 && strcmp(out + n - 10, " (deleted)") == 0) return 0;
  return 1;
}

// The absolute path of `path` taken relative to `dir`.
static int at_path(int dir, const char* path, char* out) {
  if (!path) return 0;
  char base[PATH_MAX];
  // An absolute path ignores `dir`. The empty base gives a doubled slash after joining, which
  // normalize removes.
  if (path[0] == '/') {
    base[0] = 0;
  } else if (dir == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else if (!fd_path(dir, base)) {
    return 0;
  }
  const size_t b = strlen(base), p = strlen(path);
  // The 2 covers the joining slash and the final zero.
  if (b + p + 2 >= PATH_MAX) return 0;
  memcpy(out, base, b);
  out[b] = '/';
  memcpy(out + b + 1, path, p + 1);
  normalize(out);
  return 1;
}

// The character after the prefix must end a component: with root "/t/db", "/t/db/x" and "/t/db"
// match but "/t/dbx" does not.
static int watched(const char* abs) {
  return strncmp(abs, g_root, g_root_len) == 0 && (abs[g_root_len] == '/' || abs[g_root_len] == 0);
}

// Writes one line with the fields in the order a reader must parse them; `b` and `numbers` may be
// NULL and are then left out. Callers hold the lock, as the line goes out in several writes that
// another thread could otherwise split.
static void record(char op, const char* a, const char* b, const char* numbers) {
  char head[4] = {op, ' ', 0, 0};
  put(head, 2);
  put_hex(a);
  if (b) {
    put(" ", 1);
    put_hex(b);
  }
  if (numbers) {
    put(" ", 1);
    put(numbers, strlen(numbers));
  }
  put("\n", 1);
}


// `n` is the count the real call returned, not the count asked for. The raw bytes may hold
// newlines, so a reader has to use this number to find the next record.
static void record_write(int fd, off_t off, const void* data, size_t n) {
  char abs[PATH_MAX];
  if (!fd_path(fd, abs) || !watched(abs)) return;
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%lld %zu", (long long)off, n);
  record('W', abs, NULL, numbers);
  put(data, n);
}

// Declares `on` in the wrapper's own scope, so it is used once per function, after REAL, and needs
// END on the way out. The real call is made whether or not `on` is set.
#define BEGIN        \
  pthread_mutex_lock(&g_mu); \
  setup();           \
  const int on = g_ready == 1
#define END pthread_mutex_unlock(&g_mu)

static int exists_at(int dir, const char* path) {
  struct stat st;
  return fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int do_openat(int dir, const char* path, int flags, mode_t mode) {
  REAL(int, openat, int, const char*, int, ...);
  BEGIN;
  // Must be asked before the open, since afterwards the file exists either way. Without O_CREAT
  // nothing can be new, so the answer is simply 1.
  const int existed = on && (flags & O_CREAT) ? exists_at(dir, path) : 1;
  const int fd = real_openat(dir, path, flags, mode);
  const int saved = errno;
  if (on && fd >= 0) {
    char abs[PATH_MAX];
    if (fd_path(fd, abs) && watched(abs)) {
      struct stat st;
      const int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      // A new file is recorded as created, even with O_TRUNC. An existing one opened for writing
      // with O_TRUNC loses its contents, which is recorded as a truncation to 0; other opens leave
      // no record.
      if (!existed && regular) record('C', abs, NULL, NULL);
      else if (existed && regular && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
        record('T', abs, NULL, "0");
    }
  }
  END;
  errno = saved;
  return fd;
}

// Callers pass a mode only with these flags, and reading an argument that was not passed is
// undefined. O_TMPFILE is made of several bits, one shared with O_DIRECTORY, so all of them must
// be compared.
static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// The open variants all end in do_openat; those without a directory argument pass AT_FDCWD, so
// relative names start at the working directory.
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dir, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// The offset has to be taken before the real call, which moves it. In append mode the data lands
// at the end of the file, so the size is used: 20 bytes appended to a 100-byte file are recorded
// as "100 20".
ssize_t write(int fd, const void* buf, size_t n) {
  REAL(ssize_t, write, int, const void*, size_t);
  BEGIN;
  off_t off = -1;
  if (on) {
    if (fcntl(fd, F_GETFL) & O_APPEND) {
      struct stat st;
      off = fstat(fd, &st) == 0 ? st.st_size : -1;
    } else {
      // Fails with -1 on pipes and sockets, and the check on `off` below then skips the record.
      off = lseek(fd, 0, SEEK_CUR);
    }
  }
  const ssize_t w = real_write(fd, buf, n);
  const int saved = errno;
  if (on && w > 0 && off >= 0) record_write(fd, off, buf, (size_t)w);
  END;
  errno = saved;
  return w;
}

// The caller names the offset, so the file position is neither read nor moved.
static ssize_t do_pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
  BEGIN;
  const ssize_t w = real_pwrite(fd, buf, n, off);
  const int saved = errno;
  if (on && w > 0) record_write(fd, off, buf, (size_t)w);
  END;
  errno = saved;
  return w;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) { return do_pwrite(fd, buf, n, off); }
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return do_pwrite(fd, buf, n, off); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  // As one write after another, which is what reaches the file.
  ssize_t total = 0;
  // Each piece passes through the wrapper above and gets its own record. A short piece ends the
  // loop, because going on would leave a gap in the caller's data; an error after some progress
  // returns the bytes already written.
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0) continue;
    const ssize_t w = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (w < 0) return total > 0 ? total : w;
    total += w;
    if ((size_t)w < iov[i].iov_len) break;
  }
  return total;
}

// Recorded only on success, under the name the descriptor has at that moment.
static int do_ftruncate(int fd, off_t size) {
  REAL(int, ftruncate, int, off_t);
  BEGIN;
  const int r = real_ftruncate(fd, size);
  const int saved = errno;
  char abs[PATH_MAX];
  if (on && r == 0 && fd_path(fd, abs) && watched(abs)) {
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%lld", (long long)size);
    record('T', abs, NULL, numbers);
  }
  END;
  errno = saved;
  return r;
}
int ftruncate(int fd, off_t size) { return do_ftruncate(fd, size); }
int ftruncate64(int fd, off_t size) { return do_ftruncate(fd, size); }

// There is no descriptor to ask here, so the name is made absolute from the path text and the
// working directory.
static int do_truncate(const char* path, off_t size) {
  REAL(int, truncate, const char*, off_t);
  BEGIN;
  const int r = real_truncate(path, size);
  const int saved = errno;
  char abs[PATH_MAX];
  if (on && r == 0 && at_path(AT_FDCWD, path, abs) && watched(abs)) {
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%lld", (long long)size);
    record('T', abs, NULL, numbers);
  }
  END;
  errno = saved;
  return r;
}
int truncate(const char* path, off_t size) { return do_truncate(path, size); }
int truncate64(const char* path, off_t size) { return do_truncate(path, size); }

// Both kinds of flush give the same S record. It is written only after the real call succeeds,
// because a failed flush gives no promise that the data is on disk.
static int do_sync(int fd, int data_only) {
  REAL(int, fsync, int);
  REAL(int, fdatasync, int);
  BEGIN;
  const int r = data_only ? real_fdatasync(fd) : real_fsync(fd);
  const int saved = errno;
  char abs[PATH_MAX];
  if (on && r == 0 && fd_path(fd, abs) && watched(abs)) record('S', abs, NULL, NULL);
  END;
  errno = saved;
  return r;
}
int fsync(int fd) { return do_sync(fd, 0); }
int fdatasync(int fd) { return do_sync(fd, 1); }

// The rename variants meet here, the older ones with flags 0. Both names are worked out before the
// move, and one end below the root is enough, so files moved into or out of the folder are
// recorded too.
static int do_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  REAL(int, renameat2, int, const char*, int, const char*, unsigned);
  BEGIN;
  char a[PATH_MAX], b[PATH_MAX];
  const int named = on && at_path(from_dir, from, a) && at_path(to_dir, to, b);
  const int r = real_renameat2(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  if (named && r == 0 && (watched(a) || watched(b))) record('R', a, b, NULL);
  END;
  errno = saved;
  return r;
}
int rename(const char* from, const char* to) { return do_rename(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fd, const char* from, int td, const char* to) { return do_rename(fd, from, td, to, 0); }
int renameat2(int fd, const char* from, int td, const char* to, unsigned flags) {
  return do_rename(fd, from, td, to, flags);
}

// Only the new name must be below the root, since that is where the folder changes; the source may
// lie outside it.
int linkat(int fd, const char* from, int td, const char* to, int flags) {
  REAL(int, linkat, int, const char*, int, const char*, int);
  BEGIN;
  char a[PATH_MAX], b[PATH_MAX];
  const int named = on && at_path(fd, from, a) && at_path(td, to, b);
  const int r = real_linkat(fd, from, td, to, flags);
  const int saved = errno;
  if (named && r == 0 && watched(b)) record('L', a, b, NULL);
  END;
  errno = saved;
  return r;
}
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

// The name is resolved before the call, while the entry still exists. AT_REMOVEDIR tells a
// folder's removal (D) from a file's (U).
int unlinkat(int dir, const char* path, int flags) {
  REAL(int, unlinkat, int, const char*, int);
  BEGIN;
  char abs[PATH_MAX];
  const int named = on && at_path(dir, path, abs) && watched(abs);
  const int r = real_unlinkat(dir, path, flags);
  const int saved = errno;
  if (named && r == 0) record(flags & AT_REMOVEDIR ? 'D' : 'U', abs, NULL, NULL);
  END;
  errno = saved;
  return r;
}
int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
// Replaced as well, so that removals reach the wrappers above instead of staying inside the C
// library. lstat does not follow links, so a link to a folder is unlinked; if lstat fails, unlink
// sets the error.
int remove(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return rmdir(path);
  return unlink(path);
}

// Recorded only when the folder was really made; one that already exists fails with EEXIST and
// leaves no record.
int mkdirat(int dir, const char* path, mode_t mode) {
  REAL(int, mkdirat, int, const char*, mode_t);
  BEGIN;
  char abs[PATH_MAX];
  const int named = on && at_path(dir, path, abs) && watched(abs);
  const int r = real_mkdirat(dir, path, mode);
  const int saved = errno;
  if (named && r == 0) record('M', abs, NULL, NULL);
  END;
  errno = saved;
  return r;
}
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

// Copies done in the kernel carry no bytes the record could keep: refused,
// so the caller falls back to reading and writing.
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned flags) {
  (void)in, (void)in_off, (void)out, (void)out_off, (void)n, (void)flags;
  errno = ENOSYS;
  return -1;
}
ssize_t sendfile(int out, int in, off_t* off, size_t n) {
  (void)out, (void)in, (void)off, (void)n;
  // ENOSYS is what a kernel without the call would answer.
  errno = ENOSYS;
  return -1;
}
ssize_t sendfile64(int out, int in, off_t* off, size_t n) { return sendfile(out, in, off, n); }
