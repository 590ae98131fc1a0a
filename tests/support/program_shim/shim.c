// Preloaded into the real program by the instance table, in the test's
// world only: it notes every sign-in link the program hands a page, and can
// take flock away from one folder, as a file system without it does.
//
//   CORVENLY_SHIM_PAGE_LOG=<folder>      each script that hands a page a link
//                                        (the "corvenly:auth-callback" event)
//                                        is added to <folder>/<pid>, one a line
//   CORVENLY_SHIM_NO_FLOCK_UNDER=<folder> flock on a file below it fails with
//                                        ENOLCK
//   CORVENLY_SHIM_FAKE_FLOCK=1           flock does nothing and succeeds: the
//                                        program holds no lock, as a build
//                                        from before the lock
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

typedef struct _WebKitUserMessage WebKitUserMessage;

static int below(int fd, const char* folder) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, target, sizeof target - 1);
  if (size <= 0) return 0;
  target[size] = '\0';
  const size_t length = strlen(folder);
  return strncmp(target, folder, length) == 0 && (target[length] == '/' || target[length] == '\0');
}

int flock(int fd, int operation) {
  static int (*real)(int, int) = NULL;
  // Through a data pointer, as POSIX has dlsym hand functions back.
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "flock");
  const char* fake = getenv("CORVENLY_SHIM_FAKE_FLOCK");
  if (fake != NULL && fake[0] == '1') return 0;
  const char* folder = getenv("CORVENLY_SHIM_NO_FLOCK_UNDER");
  if (folder != NULL && folder[0] != '\0' && below(fd, folder)) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, operation);
}

WebKitUserMessage* webkit_user_message_new(const char* name, GVariant* parameters) {
  static WebKitUserMessage* (*real)(const char*, GVariant*) = NULL;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "webkit_user_message_new");
  const char* folder = getenv("CORVENLY_SHIM_PAGE_LOG");
  if (folder != NULL && parameters != NULL && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    gsize length = 0;
    const char* text = g_variant_get_string(parameters, &length);
    if (strstr(text, "'corvenly:auth-callback'") != NULL) {
      char path[PATH_MAX];
      snprintf(path, sizeof path, "%s/%d", folder, (int)getpid());
      const int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        // One line a script; the links inside never hold a raw line end.
        (void)!write(out, text, length);
        (void)!write(out, "\n", 1);
        close(out);
      }
    }
  }
  return real(name, parameters);
}
