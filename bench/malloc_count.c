/* LD_PRELOAD shim that counts heap use, for the memory and allocation figures
 * of the benchmark. Never shipped.
 *
 * Only the thread that loaded the shim (the script's main thread) is counted:
 * the host's helper threads allocate on their own schedule and would blur the
 * per-object figures. Live bytes are chunk sizes (malloc_usable_size), i.e.
 * what an allocation really costs, rounding included. A histogram of requested
 * sizes tells which allocations a step made.
 *
 * bench_malloc_stats(out) fills: live bytes, malloc-family calls, frees. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

#define EXPORT __attribute__((visibility("default")))

static pthread_t main_thread;
static int ready;
static uint64_t live_bytes, calls, frees;

enum { kHistogramMax = 4096 };
static uint64_t histogram[kHistogramMax + 1];
static int histogram_on;

__attribute__((constructor)) static void init(void) {
  main_thread = pthread_self();
  ready = 1;
}

static int counted(void) { return ready && pthread_equal(pthread_self(), main_thread); }

static void on_alloc(void* p, size_t requested) {
  if (p == NULL || !counted()) return;
  live_bytes += malloc_usable_size(p);
  ++calls;
  if (histogram_on) ++histogram[requested < kHistogramMax ? requested : kHistogramMax];
}

static void on_free(void* p) {
  if (p == NULL || !counted()) return;
  live_bytes -= malloc_usable_size(p);
  ++frees;
}

EXPORT void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  on_alloc(p, n);
  return p;
}

EXPORT void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  on_alloc(p, a * b);
  return p;
}

EXPORT void* realloc(void* old, size_t n) {
  if (old != NULL) on_free(old);
  void* p = __libc_realloc(old, n);
  if (p == NULL && old != NULL && n != 0 && counted()) live_bytes += malloc_usable_size(old);
  on_alloc(p, n);
  return p;
}

EXPORT void free(void* p) {
  on_free(p);
  __libc_free(p);
}

EXPORT void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  on_alloc(p, n);
  return p;
}

EXPORT void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (p == NULL) return 12; /* ENOMEM */
  on_alloc(p, n);
  *out = p;
  return 0;
}

EXPORT void bench_malloc_stats(uint64_t out[3]) {
  out[0] = live_bytes;
  out[1] = calls;
  out[2] = frees;
}

/* Starts (on != 0) or stops a histogram window of requested sizes. */
EXPORT void bench_malloc_histogram(int on) {
  if (on) memset(histogram, 0, sizeof histogram);
  histogram_on = on;
}

/* Counts by requested size; the last slot collects every larger size. */
EXPORT const uint64_t* bench_malloc_histogram_data(size_t* n) {
  *n = kHistogramMax + 1;
  return histogram;
}
