/* Benchmark-only addon: the cost floors the module's members are measured
 * against. Never shipped.
 *
 * Two floors per member shape:
 *   FloorA*  the bare boundary: the callback fetches its callback information
 *            and returns, nothing else.
 *   FloorB*  the least a faithful implementation must do: exactly the Node-API
 *            calls of the member's success path (callback information, unwrap,
 *            argument reads, result creation; a Buffer argument held by a
 *            reference; a string read twice into a malloc'ed buffer), with the
 *            record work reduced to a store or a copy.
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
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

typedef struct {
  napi_ref radio_constructor;
  bool constructing;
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

/* A result Buffer made the module's way: malloc'ed bytes handed over to an
 * external Buffer, a copy only when the host refuses external memory. */
static napi_value bytes_result(napi_env env, const uint8_t* bytes, size_t size) {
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

/* A Buffer argument: held by a reference while its bytes are read in place. */
static bool copy_buffer_arg(napi_env env, napi_value v, uint8_t* dst, size_t cap) {
  napi_ref ref;
  void* data;
  size_t size;
  uint32_t count;
  if (napi_create_reference(env, v, 1, &ref) != napi_ok) return false;
  if (napi_get_buffer_info(env, v, &data, &size) != napi_ok) {
    napi_delete_reference(env, ref);
    return false;
  }
  if (data != NULL && size > 0) memcpy(dst, data, size < cap ? size : cap);
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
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

static napi_value url_data_get(napi_env env, napi_callback_info info) {
  uint8_t* rec = unwrap0(env, info);
  napi_value out;
  if (rec == NULL) FAIL("unwrap");
  CHECK(napi_create_string_utf8(env, (const char*)rec + 1, rec[0], &out));
  return out;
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
/* Registration. */

#define P(name, method, get, set) \
  { name, NULL, method, get, set, NULL, napi_writable | napi_enumerable | napi_configurable, NULL }

static void finalize_state(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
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
  const napi_property_descriptor url[] = {P("data", NULL, url_data_get, url_data_set)};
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
  define(env, exports, state, "FloorBUrl", url_new, 1, url);
  define(env, exports, state, "FloorBTemperature", temperature_new, 2, temperature);
  define(env, exports, state, "FloorBBattery", battery_new, 1, battery);
  function(env, exports, "floorABleConfig", bare0);
  function(env, exports, "floorBBleConfig", ble_config_b);
  function(env, exports, "mallocStats", malloc_stats);
  function(env, exports, "mallocHistogram", malloc_histogram);
  return exports;
}
