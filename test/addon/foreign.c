/* Test-only: another addon that shares the process's wrap slots and puts
 * things there that are not vantri records. Never shipped.
 *
 *   wrapPlain(kind)      a new plain object wrapping a foreign value
 *   rewrap(object, kind) takes whatever `object` wraps off it and wraps a
 *                        foreign value instead (so methods pass the engine's
 *                        receiver check and reach the module's own)
 *
 * kind: "handle" (a small integer, not a pointer), "byte" (a pointer to one
 * byte), "lookalike" (a copy of the first word of the record it replaces, or
 * of any vantri record when there is none, followed by zeros). */
#include <node_api.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static void *last_record_word = NULL;

static void free_block(napi_env env, void *data, void *hint) {
  (void)env;
  (void)hint;
  if ((uintptr_t)data > 0x1000) free(data);
}

static void *foreign_value(napi_env env, napi_value kind_value) {
  char kind[16] = {0};
  size_t length = 0;
  if (napi_get_value_string_utf8(env, kind_value, kind, sizeof kind, &length) != napi_ok) return NULL;
  if (strcmp(kind, "handle") == 0) return (void *)(uintptr_t)0x10;
  if (strcmp(kind, "byte") == 0) return calloc(1, 1);
  if (strcmp(kind, "lookalike") == 0) {
    void **block = calloc(16, sizeof(void *));
    if (block != NULL) block[0] = last_record_word;
    return block;
  }
  return NULL;
}

static napi_value wrap_with(napi_env env, napi_value object, napi_value kind) {
  void *value = foreign_value(env, kind);
  if (value == NULL) {
    napi_throw_error(env, NULL, "unknown kind");
    return NULL;
  }
  if (napi_wrap(env, object, value, free_block, NULL, NULL) != napi_ok) {
    free_block(env, value, NULL);
    napi_throw_error(env, NULL, "napi_wrap failed");
    return NULL;
  }
  return object;
}

static napi_value wrap_plain(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_value object;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  napi_create_object(env, &object);
  return wrap_with(env, object, argv[0]);
}

static napi_value rewrap(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  void *previous = NULL;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  /* The record taken off is left to leak: its owner no longer finalizes it. */
  if (napi_remove_wrap(env, argv[0], &previous) == napi_ok && previous != NULL) {
    last_record_word = *(void **)previous;
  }
  return wrap_with(env, argv[0], argv[1]);
}

NAPI_MODULE_INIT() {
  napi_value fn;
  napi_create_function(env, "wrapPlain", NAPI_AUTO_LENGTH, wrap_plain, NULL, &fn);
  napi_set_named_property(env, exports, "wrapPlain", fn);
  napi_create_function(env, "rewrap", NAPI_AUTO_LENGTH, rewrap, NULL, &fn);
  napi_set_named_property(env, exports, "rewrap", fn);
  return exports;
}
