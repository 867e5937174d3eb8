/* Benchmark-only addon: the cost floors the module's members are measured
 * against. Never shipped.
 *
 * Two floors per member shape:
 *   FloorA*  the bare boundary: the callback fetches its callback information
 *            and returns, nothing else.
 *   FloorB*  the least a faithful implementation must do: exactly the Node-API
 *            calls of the member's success path (callback information, unwrap,
 *            argument reads, result creation; a Buffer argument read by its
 *            type check and its buffer information; a result Buffer as a copy;
 *            a string read twice into a malloc'ed buffer), with the record work
 *            reduced to a store or a copy.
 * Besides: copying and external result Buffers of any size (the crossover
 * between the two), a getter that also probes a set of live records (the
 * cost of that check), and the shapes of vantri/advertising's functions.
 * Failure paths only throw a fixed text: they exist so that a wrong argument in
 * the benchmark shows up, not to be measured.
 *
 * Records have the sizes of the module's records (34, 5, 8 and 18 bytes), so
 * that construction and memory figures compare like with like.
 *
 * mallocStats() and mallocHistogram() read the counters of the LD_PRELOAD
 * malloc-counting shim (malloc_count.c) when it is loaded, null otherwise. */
#define _GNU_SOURCE
#define NAPI_VERSION 8
#include <node_api.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CHECK(call)                                                  \
  do {                                                               \
    if ((call) != napi_ok) {                                         \
      napi_throw_error(env, NULL, "floor: " #call " failed");        \
      return NULL;                                                   \
    }                                                                \
  } while (0)

enum { kRadioSize = 34, kBatterySize = 5, kTemperatureSize = 8, kUrlSize = 18, kAddressSize = 5 };

/* Offsets inside the 34-byte radio record, same layout as the module's. */
enum { kTxAddr = 6, kRxAddrP0 = 11, kRxAddrP1 = 16, kRetry = 23, kRfSetup = 24, kChannel = 26 };

/* The records FloorBLive attached, as an open-addressing set of the same
 * kind as the module's (linear probing, a power of two, Fibonacci hashing). */
typedef struct {
  const void** slots;
  size_t mask;
  size_t size;
} LiveSet;

typedef struct {
  napi_ref radio_constructor;
  bool constructing;
  LiveSet live;
} FloorState;

static const uint8_t kRadioDefaults[kRadioSize] = {
    0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7,
    0xE7, 0xE7, 0xE7, 0xE7, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0x02, 0x0C, 0x5F,
    0xC7, 0x00, 76,   32,   0x3F, 0,    0,    0,    0,    0};

static void free_finalizer(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free(data);
}

/* ------------------------------------------------------------------------ */
/* Floor (a): the bare boundary, one callback per arity. */

static napi_value bare0(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  napi_value self;
  napi_get_cb_info(env, info, &argc, NULL, &self, NULL);
  return NULL;
}

static napi_value bare1(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_value self;
  napi_get_cb_info(env, info, &argc, argv, &self, NULL);
  return NULL;
}

static napi_value bare2(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_value self;
  napi_get_cb_info(env, info, &argc, argv, &self, NULL);
  return NULL;
}

static napi_value bare3(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_value self;
  napi_get_cb_info(env, info, &argc, argv, &self, NULL);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Floor (b): the success path of each member, in plain C. */

static void* unwrap0(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  napi_value self;
  void* rec = NULL;
  if (napi_get_cb_info(env, info, &argc, NULL, &self, NULL) != napi_ok) return NULL;
  if (napi_unwrap(env, self, &rec) != napi_ok) return NULL;
  return rec;
}

static void* unwrapn(napi_env env, napi_callback_info info, size_t n, napi_value* argv) {
  size_t argc = n;
  napi_value self;
  void* rec = NULL;
  if (napi_get_cb_info(env, info, &argc, argv, &self, NULL) != napi_ok) return NULL;
  if (napi_unwrap(env, self, &rec) != napi_ok) return NULL;
  return rec;
}

static napi_value undefined_of(napi_env env) {
  napi_value out;
  CHECK(napi_get_undefined(env, &out));
  return out;
}

static bool read_u8(napi_env env, napi_value v, uint8_t* out) {
  uint32_t n;
  if (napi_get_value_uint32(env, v, &n) != napi_ok || n > 0xFF) return false;
  *out = (uint8_t)n;
  return true;
}

/* A result Buffer as a copy: the host allocates its store and copies. */
static napi_value bytes_result(napi_env env, const uint8_t* bytes, size_t size) {
  napi_value out;
  void* unused;
  CHECK(napi_create_buffer_copy(env, size, bytes, &unused, &out));
  return out;
}

/* The same bytes handed over as an external Buffer over malloc'ed bytes, the
 * copy only when the host refuses external memory. */
static napi_value bytes_external(napi_env env, const uint8_t* bytes, size_t size) {
  napi_value out;
  void* owned = malloc(size);
  if (owned == NULL) abort();
  memcpy(owned, bytes, size);
  napi_status s = napi_create_external_buffer(env, size, owned, free_finalizer, NULL, &out);
  if (s == napi_no_external_buffers_allowed) {
    void* unused;
    s = napi_create_buffer_copy(env, size, owned, &unused, &out);
    free(owned);
  }
  CHECK(s);
  return out;
}

/* A Buffer argument's bytes, read in place: the type check (napi_get_buffer_info
 * aborts on other values before Node.js 20), then the buffer information. */
static bool buffer_arg(napi_env env, napi_value v, uint8_t** data, size_t* size) {
  bool is_view = false;
  void* p = NULL;
  if (napi_is_buffer(env, v, &is_view) != napi_ok || !is_view) return false;
  if (napi_get_buffer_info(env, v, &p, size) != napi_ok) return false;
  *data = p;
  if (p == NULL) *size = 0;
  return true;
}

static bool copy_buffer_arg(napi_env env, napi_value v, uint8_t* dst, size_t cap) {
  uint8_t* data;
  size_t size;
  if (!buffer_arg(env, v, &data, &size)) return false;
  if (size > 0) memcpy(dst, data, size < cap ? size : cap);
  return true;
}

static napi_value wrap_new(napi_env env, napi_value self, const void* init, size_t size) {
  void* rec = malloc(size);
  if (rec == NULL) abort();
  memcpy(rec, init, size);
  if (napi_wrap(env, self, rec, free_finalizer, NULL, NULL) != napi_ok) {
    free(rec);
    napi_throw_error(env, NULL, "floor: napi_wrap failed");
    return NULL;
  }
  return self;
}

static napi_value construct(napi_env env, napi_callback_info info, const void* init, size_t size) {
  size_t argc = 0;
  napi_value self;
  void* data;
  CHECK(napi_get_cb_info(env, info, &argc, NULL, &self, &data));
  if (((const FloorState*)data)->constructing) return NULL;
  return wrap_new(env, self, init, size);
}

#define FAIL(what)                                   \
  do {                                               \
    napi_throw_error(env, NULL, "floor: " what);     \
    return NULL;                                     \
  } while (0)

/* Radio shapes. */
static napi_value radio_new(napi_env env, napi_callback_info info) {
  return construct(env, info, kRadioDefaults, kRadioSize);
}

static napi_value channel_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  napi_value out;
  if (rec == NULL) FAIL("unwrap");
  CHECK(napi_create_uint32(env, rec[kChannel], &out));
  return out;
}

static napi_value channel_set(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  uint8_t v;
  if (rec == NULL) FAIL("unwrap");
  if (!read_u8(env, argv[0], &v)) FAIL("u8");
  rec[kChannel] = v > 125 ? 125 : v;
  return undefined_of(env);
}

/* An enumeration argument: a signed 32-bit read matched against the members. */
static napi_value pa_level_set(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  int32_t v;
  if (rec == NULL) FAIL("unwrap");
  if (napi_get_value_int32(env, argv[0], &v) != napi_ok || (uint32_t)v > 3) FAIL("enum");
  rec[kRfSetup] = (uint8_t)((rec[kRfSetup] & ~0x06) | (v << 1));
  return undefined_of(env);
}

static napi_value set_auto_retries(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  uint8_t* rec = unwrapn(env, info, 2, argv);
  uint8_t delay, count;
  if (rec == NULL) FAIL("unwrap");
  if (!read_u8(env, argv[0], &delay) || !read_u8(env, argv[1], &count)) FAIL("u8");
  rec[kRetry] = (uint8_t)(((delay > 15 ? 15 : delay) << 4) | (count > 15 ? 15 : count));
  return undefined_of(env);
}

static napi_value set_rx_address(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  uint8_t* rec = unwrapn(env, info, 2, argv);
  uint8_t pipe;
  if (rec == NULL) FAIL("unwrap");
  if (!read_u8(env, argv[0], &pipe)) FAIL("u8");
  if (!copy_buffer_arg(env, argv[1], rec + (pipe == 0 ? kRxAddrP0 : kRxAddrP1), kAddressSize)) FAIL("buffer");
  return undefined_of(env);
}

static napi_value get_rx_address(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  uint8_t pipe;
  if (rec == NULL) FAIL("unwrap");
  if (!read_u8(env, argv[0], &pipe)) FAIL("u8");
  return bytes_result(env, rec + (pipe == 0 ? kRxAddrP0 : kRxAddrP1), kAddressSize);
}

static napi_value tx_address_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  if (rec == NULL) FAIL("unwrap");
  return bytes_result(env, rec + kTxAddr, kAddressSize);
}

static napi_value tx_address_set(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  if (rec == NULL) FAIL("unwrap");
  if (!copy_buffer_arg(env, argv[0], rec + kTxAddr, kAddressSize)) FAIL("buffer");
  return undefined_of(env);
}

/* bleConfig shape: an instance made from native code under the marker. */
static napi_value ble_config_b(napi_env env, napi_callback_info info) {
  FloorState* state;
  napi_value constructor, object;
  napi_status s;
  (void)info;
  CHECK(napi_get_instance_data(env, (void**)&state));
  CHECK(napi_get_reference_value(env, state->radio_constructor, &constructor));
  state->constructing = true;
  s = napi_new_instance(env, constructor, 0, NULL, &object);
  state->constructing = false;
  CHECK(s);
  return wrap_new(env, object, kRadioDefaults, kRadioSize);
}

/* Service shapes. */
static const uint8_t kBatteryInit[kBatterySize] = {0x04, 0x16, 0x0F, 0x18, 0x00};
static const uint8_t kTemperatureInit[kTemperatureSize] = {0x07, 0x16, 0x09, 0x18, 0x00, 0x00, 0x00, 0xFE};
static const uint8_t kUrlInit[kUrlSize] = {0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7};

static napi_value battery_new(napi_env env, napi_callback_info info) {
  return construct(env, info, kBatteryInit, kBatterySize);
}

static napi_value temperature_new(napi_env env, napi_callback_info info) {
  return construct(env, info, kTemperatureInit, kTemperatureSize);
}

static napi_value url_new(napi_env env, napi_callback_info info) {
  return construct(env, info, kUrlInit, kUrlSize);
}

static napi_value temperature_data_set(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  double d;
  uint32_t m;
  if (rec == NULL) FAIL("unwrap");
  CHECK(napi_get_value_double(env, argv[0], &d));
  m = d > 0 ? (uint32_t)(d * 100) : 0;
  rec[4] = (uint8_t)m;
  rec[5] = (uint8_t)(m >> 8);
  rec[6] = (uint8_t)(m >> 16);
  return undefined_of(env);
}

static napi_value temperature_buffer_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  if (rec == NULL) FAIL("unwrap");
  return bytes_result(env, rec, kTemperatureSize);
}

static napi_value battery_buffer_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  if (rec == NULL) FAIL("unwrap");
  return bytes_result(env, rec, kBatterySize);
}

/* The string argument read the only faithful way: its length, then its bytes
 * into a buffer of exactly that size. The record keeps up to 17 raw bytes. */
static napi_value url_data_set(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  uint8_t* rec = unwrapn(env, info, 1, argv);
  size_t length, written, n;
  char* text;
  if (rec == NULL) FAIL("unwrap");
  CHECK(napi_get_value_string_utf8(env, argv[0], NULL, 0, &length));
  text = malloc(length + 1);
  if (text == NULL) abort();
  if (napi_get_value_string_utf8(env, argv[0], text, length + 1, &written) != napi_ok) {
    free(text);
    FAIL("string");
  }
  n = written < kUrlSize - 1 ? written : kUrlSize - 1;
  memcpy(rec + 1, text, n);
  rec[0] = (uint8_t)n;
  free(text);
  return undefined_of(env);
}

static napi_value url_buffer_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  if (rec == NULL) FAIL("unwrap");
  /* The size of the module's AD structure for the benchmark's URL. */
  return bytes_result(env, rec, 15);
}

static napi_value url_data_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  napi_value out;
  if (rec == NULL) FAIL("unwrap");
  CHECK(napi_create_string_utf8(env, (const char*)rec + 1, rec[0], &out));
  return out;
}

/* ------------------------------------------------------------------------ */
/* Result Buffers of any size, both ways: copyBuffer(n) and externalBuffer(n)
 * return a new Buffer of the first n bytes of a 1 MiB pattern. */

enum { kSourceSize = 1 << 20 };
static uint8_t source_bytes[kSourceSize];

static bool read_size(napi_env env, napi_callback_info info, size_t* n) {
  size_t argc = 1;
  napi_value argv[1];
  uint32_t v;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok) return false;
  if (napi_get_value_uint32(env, argv[0], &v) != napi_ok || v > kSourceSize) return false;
  *n = v;
  return true;
}

static napi_value copy_buffer(napi_env env, napi_callback_info info) {
  size_t n;
  if (!read_size(env, info, &n)) FAIL("size");
  return bytes_result(env, source_bytes, n);
}

static napi_value external_buffer(napi_env env, napi_callback_info info) {
  size_t n;
  if (!read_size(env, info, &n)) FAIL("size");
  return bytes_external(env, source_bytes, n);
}

/* ------------------------------------------------------------------------ */
/* The live-record check: FloorBLive's channel getter is floor (b)'s with a
 * probe of the set of live records, the state reaching it as callback data. */

static size_t live_home(const LiveSet* set, const void* p) {
  return (size_t)((((uint64_t)(uintptr_t)p >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & set->mask;
}

static bool live_contains(const LiveSet* set, const void* p) {
  if (set->slots == NULL) return false;
  for (size_t i = live_home(set, p);; i = (i + 1) & set->mask) {
    if (set->slots[i] == p) return true;
    if (set->slots[i] == NULL) return false;
  }
}

static void live_put(LiveSet* set, const void* p) {
  size_t i = live_home(set, p);
  while (set->slots[i] != NULL) i = (i + 1) & set->mask;
  set->slots[i] = p;
  ++set->size;
}

static void live_insert(LiveSet* set, const void* p) {
  if (set->slots == NULL || (set->size + 1) * 2 > set->mask + 1) {
    LiveSet grown = {NULL, set->slots == NULL ? 63 : set->mask * 2 + 1, 0};
    grown.slots = calloc(grown.mask + 1, sizeof *grown.slots);
    if (grown.slots == NULL) abort();
    for (size_t i = 0; set->slots != NULL && i <= set->mask; ++i) {
      if (set->slots[i] != NULL) live_put(&grown, set->slots[i]);
    }
    free((void*)set->slots);
    *set = grown;
  }
  live_put(set, p);
}

/* Backward-shift deletion keeps every probe sequence unbroken. */
static void live_erase(LiveSet* set, const void* p) {
  size_t i, j;
  if (set->slots == NULL) return;
  for (i = live_home(set, p); set->slots[i] != p; i = (i + 1) & set->mask) {
    if (set->slots[i] == NULL) return;
  }
  for (j = (i + 1) & set->mask; set->slots[j] != NULL; j = (j + 1) & set->mask) {
    size_t h = live_home(set, set->slots[j]);
    if (((j - h) & set->mask) >= ((j - i) & set->mask)) {
      set->slots[i] = set->slots[j];
      i = j;
    }
  }
  set->slots[i] = NULL;
  --set->size;
}

static void live_finalizer(napi_env env, void* data, void* hint) {
  (void)env;
  live_erase(&((FloorState*)hint)->live, data);
  free(data);
}

static napi_value radio_new_live(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  napi_value self;
  FloorState* state;
  void* rec;
  CHECK(napi_get_cb_info(env, info, &argc, NULL, &self, (void**)&state));
  rec = malloc(kRadioSize);
  if (rec == NULL) abort();
  memcpy(rec, kRadioDefaults, kRadioSize);
  if (napi_wrap(env, self, rec, live_finalizer, state, NULL) != napi_ok) {
    free(rec);
    FAIL("napi_wrap");
  }
  live_insert(&state->live, rec);
  return self;
}

static napi_value channel_get_live(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  napi_value self, out;
  FloorState* state;
  uint8_t* rec = NULL;
  CHECK(napi_get_cb_info(env, info, &argc, NULL, &self, (void**)&state));
  CHECK(napi_unwrap(env, self, (void**)&rec));
  if (!live_contains(&state->live, rec)) FAIL("not a live record");
  CHECK(napi_create_uint32(env, rec[kChannel], &out));
  return out;
}

/* ------------------------------------------------------------------------ */
/* vantri/advertising's shapes, with the codec's work reduced to a copy. */

enum { kFrameSize = 32 };

/* frame(bytes, channel): a new 32-byte Buffer. */
static napi_value adv_frame(napi_env env, napi_callback_info info) {
  size_t argc = 2, size;
  napi_value argv[2];
  uint8_t* data;
  int32_t channel;
  uint8_t frame[kFrameSize] = {0};
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!buffer_arg(env, argv[0], &data, &size)) FAIL("buffer");
  CHECK(napi_get_value_int32(env, argv[1], &channel));
  memcpy(frame, data, size < kFrameSize ? size : kFrameSize);
  frame[0] ^= (uint8_t)channel;
  return bytes_result(env, frame, kFrameSize);
}

/* frameInto(bytes, channel, target): the same written into target, which is returned. */
static napi_value adv_frame_into(napi_env env, napi_callback_info info) {
  size_t argc = 3, size, target_size;
  napi_value argv[3];
  uint8_t *data, *target;
  int32_t channel;
  uint8_t frame[kFrameSize] = {0};
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!buffer_arg(env, argv[0], &data, &size)) FAIL("buffer");
  CHECK(napi_get_value_int32(env, argv[1], &channel));
  if (!buffer_arg(env, argv[2], &target, &target_size) || target_size < kFrameSize) FAIL("target");
  memcpy(frame, data, size < kFrameSize ? size : kFrameSize);
  frame[0] ^= (uint8_t)channel;
  memcpy(target, frame, kFrameSize);
  return argv[2];
}

static bool set_u32(napi_env env, napi_value object, const char* name, uint32_t v) {
  napi_value value;
  return napi_create_uint32(env, v, &value) == napi_ok && napi_set_named_property(env, object, name, value) == napi_ok;
}

/* object13(bytes, channel): a plain object of 13 number members. */
static napi_value adv_object13(napi_env env, napi_callback_info info) {
  static const char* const names[13] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6",
                                        "m7", "m8", "m9", "m10", "m11", "m12"};
  size_t argc = 2, size;
  napi_value argv[2], out;
  uint8_t* data;
  int32_t channel;
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!buffer_arg(env, argv[0], &data, &size)) FAIL("buffer");
  CHECK(napi_get_value_int32(env, argv[1], &channel));
  CHECK(napi_create_object(env, &out));
  for (uint32_t i = 0; i < 13; ++i) {
    if (!set_u32(env, out, names[i], size > i ? data[i] : 0)) FAIL("member");
  }
  return out;
}

/* A { <key>: number, data: Buffer } element of serviceData or structures. */
static bool set_pair(napi_env env, napi_value array, uint32_t index, const char* key, uint32_t number,
                     const uint8_t* bytes, size_t size) {
  napi_value item, buf;
  void* unused;
  if (napi_create_object(env, &item) != napi_ok || !set_u32(env, item, key, number)) return false;
  if (napi_create_buffer_copy(env, size, bytes, &unused, &buf) != napi_ok) return false;
  if (napi_set_named_property(env, item, "data", buf) != napi_ok) return false;
  return napi_set_element(env, array, index, item) == napi_ok;
}

/* advertisement(frame, channel): the tree parseRadioFrame gives for the
 * benchmark's beacon (12 members; 2 service data and 4 structures, each with a
 * Buffer; a 6-byte address Buffer; one string), read from fixed offsets. */
static napi_value adv_advertisement(napi_env env, napi_callback_info info) {
  size_t argc = 2, size;
  napi_value argv[2], out, v, list;
  uint8_t* data;
  int32_t channel;
  uint8_t pdu[kFrameSize] = {0};
  void* unused;
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!buffer_arg(env, argv[0], &data, &size)) FAIL("buffer");
  CHECK(napi_get_value_int32(env, argv[1], &channel));
  memcpy(pdu, data, size < kFrameSize ? size : kFrameSize);
  CHECK(napi_create_object(env, &out));
  if (!set_u32(env, out, "pduType", pdu[0] & 15)) FAIL("member");
  CHECK(napi_get_boolean(env, (pdu[0] & 0x40) != 0, &v));
  CHECK(napi_set_named_property(env, out, "randomAddress", v));
  CHECK(napi_create_buffer_copy(env, 6, pdu + 2, &unused, &v));
  CHECK(napi_set_named_property(env, out, "macAddress", v));
  CHECK(napi_get_null(env, &v));
  CHECK(napi_set_named_property(env, out, "flags", v));
  CHECK(napi_create_string_utf8(env, (const char*)pdu + 10, 3, &v));
  CHECK(napi_set_named_property(env, out, "shortName", v));
  CHECK(napi_get_null(env, &v));
  CHECK(napi_set_named_property(env, out, "completeName", v));
  CHECK(napi_create_int32(env, (int8_t)pdu[15], &v));
  CHECK(napi_set_named_property(env, out, "txPower", v));
  if (!set_u32(env, out, "batteryCharge", pdu[20])) FAIL("member");
  CHECK(napi_create_double(env, pdu[25] * 0.01, &v));
  CHECK(napi_set_named_property(env, out, "temperature", v));
  CHECK(napi_get_null(env, &v));
  CHECK(napi_set_named_property(env, out, "url", v));
  CHECK(napi_create_array_with_length(env, 2, &list));
  if (!set_pair(env, list, 0, "uuid", 0x180F, pdu + 20, 1) || !set_pair(env, list, 1, "uuid", 0x1809, pdu + 25, 4)) {
    FAIL("serviceData");
  }
  CHECK(napi_set_named_property(env, out, "serviceData", list));
  CHECK(napi_create_array_with_length(env, 4, &list));
  if (!set_pair(env, list, 0, "type", 8, pdu + 10, 3) || !set_pair(env, list, 1, "type", 10, pdu + 15, 1) ||
      !set_pair(env, list, 2, "type", 22, pdu + 18, 3) || !set_pair(env, list, 3, "type", 22, pdu + 23, 6)) {
    FAIL("structures");
  }
  CHECK(napi_set_named_property(env, out, "structures", list));
  return out;
}

/* vantri/registers' Buffer results: payloadWrite(frame[, options]) gives the
 * command byte and the payload, channelWrite(channel) two bytes. */
static napi_value reg_payload_write(napi_env env, napi_callback_info info) {
  size_t argc = 2, size;
  napi_value argv[2];
  napi_valuetype kind;
  uint8_t* data;
  uint8_t out[kFrameSize + 1] = {0xA0};
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!buffer_arg(env, argv[0], &data, &size) || size > kFrameSize) FAIL("buffer");
  CHECK(napi_typeof(env, argv[1], &kind));
  if (kind != napi_undefined) FAIL("options");
  memcpy(out + 1, data, size);
  return bytes_result(env, out, size + 1);
}

static napi_value reg_channel_write(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  uint8_t out[2] = {0x25, 0};
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  if (!read_u8(env, argv[0], &out[1])) FAIL("u8");
  return bytes_result(env, out, 2);
}

/* ------------------------------------------------------------------------ */
/* Malloc counters of the preloaded shim, when there is one. */

typedef void (*StatsFn)(uint64_t out[3]);

/* dlsym hands out an object pointer; copying it is the portable way to a
 * function pointer. */
static void* symbol(const char* name, void* fn, size_t size) {
  void* p = dlsym(RTLD_DEFAULT, name);
  if (p != NULL) memcpy(fn, &p, size);
  return p;
}
typedef void (*HistogramFn)(int on);
typedef const uint64_t* (*HistogramDataFn)(size_t* n);

static napi_value null_of(napi_env env) {
  napi_value out;
  CHECK(napi_get_null(env, &out));
  return out;
}

/* [live bytes, malloc-family calls, frees] of the script's thread, or null. */
static napi_value malloc_stats(napi_env env, napi_callback_info info) {
  StatsFn fn;
  uint64_t v[3];
  napi_value out, item;
  (void)info;
  if (symbol("bench_malloc_stats", &fn, sizeof fn) == NULL) return null_of(env);
  fn(v);
  CHECK(napi_create_array_with_length(env, 3, &out));
  for (uint32_t i = 0; i < 3; ++i) {
    CHECK(napi_create_double(env, (double)v[i], &item));
    CHECK(napi_set_element(env, out, i, item));
  }
  return out;
}

/* mallocHistogram(true) opens a window; mallocHistogram(false) closes it and
 * returns [[requested size, count], ...] (the last size stands for "larger"). */
static napi_value malloc_histogram(napi_env env, napi_callback_info info) {
  HistogramFn toggle;
  HistogramDataFn data;
  size_t argc = 1, n;
  napi_value argv[1], out, pair, item;
  bool on;
  uint32_t k = 0;
  const uint64_t* h;
  if (symbol("bench_malloc_histogram", &toggle, sizeof toggle) == NULL ||
      symbol("bench_malloc_histogram_data", &data, sizeof data) == NULL) {
    return null_of(env);
  }
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(napi_get_value_bool(env, argv[0], &on));
  toggle(on);
  if (on) return null_of(env);
  h = data(&n);
  CHECK(napi_create_array(env, &out));
  for (size_t i = 0; i < n; ++i) {
    if (h[i] == 0) continue;
    CHECK(napi_create_array_with_length(env, 2, &pair));
    CHECK(napi_create_double(env, (double)i, &item));
    CHECK(napi_set_element(env, pair, 0, item));
    CHECK(napi_create_double(env, (double)h[i], &item));
    CHECK(napi_set_element(env, pair, 1, item));
    CHECK(napi_set_element(env, out, k++, pair));
  }
  return out;
}

/* ------------------------------------------------------------------------ */
/* The floor of a native thread's news: wakeups(count, intervalUs, done) posts
 * `count` times through a thread-safe function, `intervalUs` apart on
 * CLOCK_MONOTONIC, each an empty call on the event loop; `done` is called with
 * no argument after the last. What the event loop's thread pays per post is
 * the least a radio pays for each packet it hears of as it comes. */

typedef struct {
  napi_threadsafe_function fn;
  uint32_t count;
  uint32_t interval_us;
  uint32_t left; /* the event loop's thread only */
  napi_ref done;
} Wakeups;

static void* post_wakeups(void* data) {
  Wakeups* w = data;
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  for (uint32_t i = 0; i < w->count; ++i) {
    at.tv_nsec += (long)w->interval_us * 1000;
    while (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      at.tv_sec += 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
    }
    napi_call_threadsafe_function(w->fn, NULL, napi_tsfn_nonblocking);
  }
  napi_release_threadsafe_function(w->fn, napi_tsfn_release);
  return NULL;
}

static void on_wakeup(napi_env env, napi_value js_cb, void* context, void* data) {
  Wakeups* w = context;
  napi_value done, undefined;
  (void)js_cb;
  (void)data;
  if (env == NULL || --w->left > 0) return;
  if (napi_get_reference_value(env, w->done, &done) == napi_ok && napi_get_undefined(env, &undefined) == napi_ok) {
    napi_call_function(env, undefined, done, 0, NULL, NULL);
  }
}

static void finalize_wakeups(napi_env env, void* data, void* hint) {
  Wakeups* w = data;
  (void)hint;
  napi_delete_reference(env, w->done);
  free(w);
}

static napi_value wakeups(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3], name;
  pthread_t thread;
  Wakeups* w = calloc(1, sizeof *w);
  if (w == NULL) abort();
  CHECK(napi_get_cb_info(env, info, &argc, argv, NULL, NULL));
  CHECK(napi_get_value_uint32(env, argv[0], &w->count));
  CHECK(napi_get_value_uint32(env, argv[1], &w->interval_us));
  if (w->count == 0) abort();
  w->left = w->count;
  CHECK(napi_create_reference(env, argv[2], 1, &w->done));
  CHECK(napi_create_string_utf8(env, "floor.wakeups", NAPI_AUTO_LENGTH, &name));
  CHECK(napi_create_threadsafe_function(env, NULL, NULL, name, 0, 1, w, finalize_wakeups, w, on_wakeup, &w->fn));
  if (pthread_create(&thread, NULL, post_wakeups, w) != 0) abort();
  pthread_detach(thread);
  return null_of(env);
}

/* ------------------------------------------------------------------------ */
/* Registration. */

#define P(name, method, get, set) \
  { name, NULL, method, get, set, NULL, napi_writable | napi_enumerable | napi_configurable, NULL }

static void finalize_state(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free((void*)((FloorState*)data)->live.slots);
  free(data);
}

static napi_value define(napi_env env, napi_value exports, FloorState* state, const char* name,
                         napi_callback constructor, size_t n, const napi_property_descriptor* props) {
  napi_value cls;
  CHECK(napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, state, n, props, &cls));
  CHECK(napi_set_named_property(env, exports, name, cls));
  return cls;
}

static napi_value function(napi_env env, napi_value exports, const char* name, napi_callback cb) {
  napi_value fn;
  CHECK(napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, NULL, &fn));
  CHECK(napi_set_named_property(env, exports, name, fn));
  return fn;
}

NAPI_MODULE_INIT() {
  FloorState* state = calloc(1, sizeof *state);
  napi_value radio_b;
  if (state == NULL) abort();
  for (size_t i = 0; i < kSourceSize; ++i) source_bytes[i] = (uint8_t)(i * 31 + 7);
  CHECK(napi_set_instance_data(env, state, finalize_state, NULL));

  const napi_property_descriptor radio_a[] = {
      P("channel", NULL, bare0, bare1),
      P("paLevel", NULL, bare0, bare1),
      P("setAutoRetries", bare2, NULL, NULL),
      P("setRxAddress", bare2, NULL, NULL),
      P("getRxAddress", bare1, NULL, NULL),
      P("txAddress", NULL, bare0, bare1),
  };
  const napi_property_descriptor radio[] = {
      P("channel", NULL, channel_get, channel_set),
      P("paLevel", NULL, NULL, pa_level_set),
      P("setAutoRetries", set_auto_retries, NULL, NULL),
      P("setRxAddress", set_rx_address, NULL, NULL),
      P("getRxAddress", get_rx_address, NULL, NULL),
      P("txAddress", NULL, tx_address_get, tx_address_set),
  };
  const napi_property_descriptor service_a[] = {
      P("data", NULL, bare0, bare1),
      P("buffer", NULL, bare0, NULL),
  };
  const napi_property_descriptor url[] = {P("data", NULL, url_data_get, url_data_set),
                                          P("buffer", NULL, url_buffer_get, NULL)};
  const napi_property_descriptor temperature[] = {
      P("data", NULL, NULL, temperature_data_set),
      P("buffer", NULL, temperature_buffer_get, NULL),
  };
  const napi_property_descriptor battery[] = {P("buffer", NULL, battery_buffer_get, NULL)};

  define(env, exports, state, "FloorA", bare0, 6, radio_a);
  radio_b = define(env, exports, state, "FloorB", radio_new, 6, radio);
  if (radio_b == NULL) return NULL;
  CHECK(napi_create_reference(env, radio_b, 1, &state->radio_constructor));
  define(env, exports, state, "FloorAService", bare0, 2, service_a);
  define(env, exports, state, "FloorBUrl", url_new, 2, url);
  define(env, exports, state, "FloorBTemperature", temperature_new, 2, temperature);
  define(env, exports, state, "FloorBBattery", battery_new, 1, battery);
  function(env, exports, "floorABleConfig", bare0);
  function(env, exports, "floorBBleConfig", ble_config_b);
  {
    const napi_property_descriptor live[] = {
        {"channel", NULL, NULL, channel_get_live, NULL, NULL, napi_enumerable | napi_configurable, state}};
    define(env, exports, state, "FloorBLive", radio_new_live, 1, live);
  }
  function(env, exports, "floorA1", bare1);
  function(env, exports, "floorA2", bare2);
  function(env, exports, "floorA3", bare3);
  function(env, exports, "regPayloadWrite", reg_payload_write);
  function(env, exports, "regChannelWrite", reg_channel_write);
  function(env, exports, "copyBuffer", copy_buffer);
  function(env, exports, "externalBuffer", external_buffer);
  function(env, exports, "advFrame", adv_frame);
  function(env, exports, "advFrameInto", adv_frame_into);
  function(env, exports, "advObject13", adv_object13);
  function(env, exports, "advAdvertisement", adv_advertisement);
  function(env, exports, "mallocStats", malloc_stats);
  function(env, exports, "mallocHistogram", malloc_histogram);
  function(env, exports, "wakeups", wakeups);
  return exports;
}
