/* Linked into the prebuilt Linux addons, which carry the C++ runtime of the
 * building system. That runtime, and the addon's own calls, refer to C
 * library symbols newer than the oldest glibc the prebuilds support (2.28);
 * the link (--wrap=<name>) sends
 * each reference to __wrap_<name> here, so the addon asks nothing of glibc
 * past its floor. CMakeLists.txt wraps every name this file defines a
 * __wrap_ for. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

/* The thread functions moved into libc.so.6 in glibc 2.34, with a new symbol
 * version; their first version (in libpthread.so.0 before 2.34, which every
 * Node.js of that era loads) is still there. */
#if defined(__x86_64__)
#define FIRST_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define FIRST_VERSION "GLIBC_2.17"
#elif defined(__arm__)
#define FIRST_VERSION "GLIBC_2.4"
#else
#error "no first glibc symbol version known for this architecture"
#endif

#define FIRST(ret, name, params, args)                    \
  extern ret first_##name params;                         \
  __asm__(".symver first_" #name "," #name "@" FIRST_VERSION); \
  ret __wrap_##name params;                               \
  ret __wrap_##name params { return first_##name args; }

FIRST(int, pthread_create, (pthread_t * thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg),
      (thread, attr, start, arg))
FIRST(int, pthread_join, (pthread_t thread, void** result), (thread, result))
FIRST(int, pthread_detach, (pthread_t thread), (thread))
FIRST(int, pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
FIRST(int, pthread_key_delete, (pthread_key_t key), (key))
FIRST(void*, pthread_getspecific, (pthread_key_t key), (key))
FIRST(int, pthread_setspecific, (pthread_key_t key, const void* value), (key, value))
FIRST(int, pthread_once, (pthread_once_t * once, void (*init)(void)), (once, init))
FIRST(int, pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
FIRST(int, pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
FIRST(int, pthread_rwlock_unlock, (pthread_rwlock_t * lock), (lock))

/* glibc 2.29 gave exp and log new versions that drop the SVID error handling
 * (matherr); the first ones give the same values. */
FIRST(double, exp, (double x), (x))
FIRST(double, log, (double x), (x))

/* stat became a function of its own in glibc 2.33; before, it was an inline
 * call of __xstat with the version of struct stat the caller was built for. */
#if defined(__x86_64__)
#define STAT_VERSION 1
#elif defined(__aarch64__)
#define STAT_VERSION 0
#else
#define STAT_VERSION 3
#endif
extern int first___xstat(int version, const char* path, struct stat* st);
__asm__(".symver first___xstat,__xstat@" FIRST_VERSION);
int __wrap_stat(const char* path, struct stat* st);
int __wrap_stat(const char* path, struct stat* st) { return first___xstat(STAT_VERSION, path, st); }

/* Tells the C++ runtime whether it may skip atomic operations. An addon may
 * be loaded into any number of worker threads: never. */
char __wrap___libc_single_threaded = 0;

/* Only std::random_device can reach this, and nothing in the addon uses one. */
unsigned int __wrap_arc4random(void);
unsigned int __wrap_arc4random(void) {
  unsigned int value = 0;
  ssize_t got;
  do {
    got = getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != (ssize_t)sizeof value) abort();
  return value;
}
