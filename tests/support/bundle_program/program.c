// The program of the update tests' bundles: a real executable of this
// computer's processor, so a bundle passes the check a start needs, and one
// whose run shows which bundle it came from. It prints its bundle's
// Contents/Resources/marker; when Contents/Resources/on-start names a file,
// it writes "relaunched <arguments>" and a line feed there.
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int copy(const char* from, FILE* to) {
  FILE* in = fopen(from, "rb");
  if (in == NULL) return 0;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, to);
  fclose(in);
  return 1;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 64);
  if (n <= 0) return 2;
  self[n] = '\0';
  char* slash = strrchr(self, '/');  // .../Contents/MacOS/<program>
  if (slash == NULL) return 2;
  *slash = '\0';
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/../Resources/on-start", self);
  FILE* names = fopen(path, "rb");
  if (names != NULL) {
    char target[PATH_MAX] = {0};
    const size_t len = fread(target, 1, sizeof target - 1, names);
    fclose(names);
    target[len] = '\0';
    FILE* out = fopen(target, "wb");
    if (out != NULL) {
      fputs("relaunched ", out);
      for (int i = 1; i < argc; ++i) fprintf(out, i == 1 ? "%s" : " %s", argv[i]);
      fputs("\n", out);
      fclose(out);
    }
  }
  snprintf(path, sizeof path, "%s/../Resources/marker", self);
  return copy(path, stdout) ? 0 : 1;
}
