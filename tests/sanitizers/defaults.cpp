// The options of the sanitizer trees, linked into every program built there.
// Options given in the environment (ASAN_OPTIONS and the like) still apply
// on top of these.
#ifndef CORVENLY_SANITIZER_DIR
#error "CORVENLY_SANITIZER_DIR names the folder of the suppression files"
#endif

#define CORVENLY_SANITIZER_EXPORT extern "C" __attribute__((visibility("default"), used))

// A leak fails the program at exit; an initialisation-order bug between
// translation units is reported.
CORVENLY_SANITIZER_EXPORT const char* __asan_default_options() {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

CORVENLY_SANITIZER_EXPORT const char* __lsan_default_options() {
  return "suppressions=" CORVENLY_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

CORVENLY_SANITIZER_EXPORT const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" CORVENLY_SANITIZER_DIR "/ubsan.supp";
}

CORVENLY_SANITIZER_EXPORT const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" CORVENLY_SANITIZER_DIR
         "/tsan.supp";
}
