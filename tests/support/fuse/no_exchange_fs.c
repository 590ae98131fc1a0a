// A FUSE file system for the tests of the update's swap: it passes every
// call through to a backing folder, except that it refuses to exchange two
// entries (RENAME_EXCHANGE gives "Invalid argument", as FUSE file systems
// without rename2 do). With --kill-after-rename NAME it kills the caller
// right after a plain rename onto an entry called NAME: a program killed
// between two steps of its own, at the moment the file system saw the first.
// With --other-bytes NAME FILE it is a file server that cannot be trusted:
// a file called NAME is read past the kernel's cache, and from the second
// read at its start on (counted afresh when it is written), every read of
// it answers with the bytes of FILE (its size and times still NAME's own).
//
//   no_exchange_fs BACKING MOUNTPOINT [--kill-after-rename NAME] [--other-bytes NAME FILE]
//
// It runs in the foreground until the mount goes.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

static int backing = -1;
static const char* kill_after_rename = NULL;
static const char* other_name = NULL;
static int other_bytes = -1;
static int other_passes = 0;  // reads of other_name at its start so far

static int is_other(const char* path) {
  const char* slash = strrchr(path, '/');
  return other_name != NULL && strcmp(slash == NULL ? path : slash + 1, other_name) == 0;
}

// "/" is the backing folder itself; "/a/b" is "a/b" beneath it.
static const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int rc) { return rc < 0 ? -errno : 0; }

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != NULL) return result(fstat((int)fi->fh, st));
  return result(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int fs_mknod(const char* path, mode_t mode, dev_t dev) { return result(mknodat(backing, rel(path), mode, dev)); }
static int fs_mkdir(const char* path, mode_t mode) { return result(mkdirat(backing, rel(path), mode)); }
static int fs_unlink(const char* path) { return result(unlinkat(backing, rel(path), 0)); }
static int fs_rmdir(const char* path) { return result(unlinkat(backing, rel(path), AT_REMOVEDIR)); }
static int fs_symlink(const char* target, const char* path) { return result(symlinkat(target, backing, rel(path))); }
static int fs_link(const char* from, const char* to) { return result(linkat(backing, rel(from), backing, rel(to), 0)); }

static int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (renameat2(backing, rel(from), backing, rel(to), flags) != 0) return -errno;
  if (kill_after_rename != NULL) {
    const char* slash = strrchr(to, '/');
    if (strcmp(slash == NULL ? to : slash + 1, kill_after_rename) == 0) kill(fuse_get_context()->pid, SIGKILL);
  }
  return 0;
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != NULL) return result(fchmod((int)fi->fh, mode));
  return result(fchmodat(backing, rel(path), mode, 0));
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != NULL) return result(fchown((int)fi->fh, uid, gid));
  return result(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return result(ftruncate((int)fi->fh, size));
  const int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(ftruncate(fd, size));
  close(fd);
  return rc;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi != NULL) return result(futimens((int)fi->fh, tv));
  return result(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  const int fd = openat(backing, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  if (is_other(path)) {
    // Every read of it reaches this server, none is answered from the
    // cache; a file written anew is first read as it is again.
    fi->direct_io = 1;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) other_passes = 0;
  }
  return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  if (is_other(path)) other_passes = 0;
  return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  int fd = (int)fi->fh;
  if (is_other(path)) {
    if (offset == 0) ++other_passes;
    if (other_passes >= 2) fd = other_bytes;
  }
  const ssize_t n = pread(fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return result(fstatvfs(backing, st));
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buf, entry->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int fs_access(const char* path, int mask) { return result(faccessat(backing, rel(path), mask, 0)); }

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .release = fs_release,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .init = fs_init,
    .access = fs_access,
    .create = fs_create,
    .utimens = fs_utimens,
};

int main(int argc, char** argv) {
  int ok = argc >= 3;
  for (int i = 3; ok && i < argc;) {
    if (strcmp(argv[i], "--kill-after-rename") == 0 && i + 1 < argc) {
      kill_after_rename = argv[i + 1];
      i += 2;
    } else if (strcmp(argv[i], "--other-bytes") == 0 && i + 2 < argc) {
      other_name = argv[i + 1];
      other_bytes = open(argv[i + 2], O_RDONLY | O_CLOEXEC);
      if (other_bytes < 0) {
        perror(argv[i + 2]);
        return 1;
      }
      i += 3;
    } else {
      ok = 0;
    }
  }
  if (!ok) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--kill-after-rename NAME] [--other-bytes NAME FILE]\n", argv[0]);
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  umask(0);
  // Foreground, one thread, root's own mount (the tests run as root).
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "default_permissions", argv[2], NULL};
  return fuse_main(6, fuse_argv, &operations, NULL);
}
