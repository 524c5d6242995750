/*
 * The command-line front of the sandbox's JavaScript interpreter, built for
 * WASI preview 1 by scripts/build_quickjs_wasm.sh. It understands exactly one
 * form, `qjs --eval <script>`: evaluate the script as global code, run the
 * promise jobs it queued, and exit 0. `console.log/info/debug` (and `print`)
 * write to stdout, `console.error/warn` to stderr, items separated by a blank
 * and ended by a line feed. An uncaught exception is written to stderr as
 * "Uncaught <error>" with its stack when there is one, and the exit status is 1.
 * Bad usage exits with status 2.
 *
 * Start-up ahead of time: the host may call the export `kavro_prepare` once,
 * which creates the runtime and the context with its console, and keep the
 * module's memory as it is then as the starting image of every run (each run
 * a fresh instance with its own copy of that image). `main` then finds the
 * context made and only refreshes what must differ between runs: the stack
 * top the runtime measures against, the seed of Math.random and the origin
 * of `performance` (its `now()` counts from the run's start, and its
 * `timeOrigin` is that start, not the moment the image was made).
 *
 * Recursion: the engine checks its depth against the C stack's size less a
 * margin (KAVRO_STACK_BYTES, set by the build), so a script recursing without
 * end gets a catchable RangeError while both the C stack and the host's
 * native stack for the module still have room.
 *
 * Output kept in memory: the host may write a capacity into the area that
 * the export `kavro_capture_area` points at before it calls `_start`; the
 * streams then collect into buffers of this module's memory, each up to that
 * many bytes (the rest is dropped, as a full pipe refuses it), and the host
 * reads them from the area after the run, however it ended. With capacity 0
 * everything goes to the standard streams.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quickjs.h"

enum { OUT = 0, ERR = 1 };

/* The layout the host reads: five little-endian 32-bit words. */
struct capture_area {
  uint32_t capacity;  /* written by the host; 0: no capture */
  uint32_t size[2];   /* bytes kept of stdout, stderr */
  char *data[2];
};
static struct capture_area capture;
static size_t capture_room[2];

__attribute__((export_name("kavro_capture_area"))) struct capture_area *kavro_capture_area(void) { return &capture; }

static void emit(int stream, const char *s, size_t n) {
  if (capture.capacity == 0) {
    fwrite(s, 1, n, stream == ERR ? stderr : stdout);
    return;
  }
  size_t size = capture.size[stream];
  if (n > capture.capacity - size) n = capture.capacity - size;
  if (n == 0) return;
  if (size + n > capture_room[stream]) {
    size_t room = capture_room[stream] ? capture_room[stream] : 256;
    while (room < size + n) room *= 2;
    if (room > capture.capacity) room = capture.capacity;
    char *grown = realloc(capture.data[stream], room);
    if (grown == NULL) return;
    capture.data[stream] = grown;
    capture_room[stream] = room;
  }
  memcpy(capture.data[stream] + size, s, n);
  capture.size[stream] = (uint32_t)(size + n);
}

static void emit_text(int stream, const char *s) { emit(stream, s, strlen(s)); }

static void write_value(JSContext *ctx, int stream, JSValueConst v) {
  size_t len = 0;
  const char *s = JS_ToCStringLen(ctx, &len, v);
  if (s == NULL) {
    JSValue e = JS_GetException(ctx); /* e.g. a Symbol: drop the conversion error */
    JS_FreeValue(ctx, e);
    emit_text(stream, "[value]");
    return;
  }
  emit(stream, s, len);
  JS_FreeCString(ctx, s);
}

static JSValue console_write(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv, int magic) {
  (void)this_val;
  int stream = magic ? ERR : OUT;
  for (int i = 0; i < argc; i++) {
    if (i) emit_text(stream, " ");
    write_value(ctx, stream, argv[i]);
  }
  emit_text(stream, "\n");
  return JS_UNDEFINED;
}

static void report_exception(JSContext *ctx) {
  JSValue e = JS_GetException(ctx);
  emit_text(ERR, "Uncaught ");
  write_value(ctx, ERR, e);
  emit_text(ERR, "\n");
  if (JS_IsError(e)) {
    JSValue stack = JS_GetPropertyStr(ctx, e, "stack");
    if (!JS_IsUndefined(stack)) {
      write_value(ctx, ERR, stack);
      emit_text(ERR, "\n");
    }
    JS_FreeValue(ctx, stack);
  }
  JS_FreeValue(ctx, e);
}

static void add_console(JSContext *ctx) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue console = JS_NewObject(ctx);
  static const struct { const char *name; int to_stderr; } methods[] = {
      {"log", 0}, {"info", 0}, {"debug", 0}, {"error", 1}, {"warn", 1},
  };
  for (size_t i = 0; i < sizeof methods / sizeof methods[0]; i++) {
    JS_SetPropertyStr(ctx, console, methods[i].name,
                      JS_NewCFunctionMagic(ctx, console_write, methods[i].name, 1, JS_CFUNC_generic_magic,
                                           methods[i].to_stderr));
  }
  JS_SetPropertyStr(ctx, global, "console", console);
  JS_SetPropertyStr(ctx, global, "print",
                    JS_NewCFunctionMagic(ctx, console_write, "print", 1, JS_CFUNC_generic_magic, 0));
  JS_FreeValue(ctx, global);
}

/* Math.random: xorshift64* as the engine's own, but seeded by each run from
   the host's random source; the engine seeds once, when the context is made,
   which in a prepared image would give every run the same numbers. */
static uint64_t random_state = 1;

static JSValue math_random(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv) {
  (void)this_val, (void)argc, (void)argv;
  uint64_t x = random_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  random_state = x;
  union { uint64_t u; double d; } v = {((x * 0x2545F4914F6CDD1DULL) >> 12) | ((uint64_t)1023 << 52)};
  return JS_NewFloat64(ctx, v.d - 1.0);
}

static void seed_random(void) {
  uint64_t seed = 0;
  if (getentropy(&seed, sizeof seed) != 0 || seed == 0) seed = 0x9E3779B97F4A7C15ULL;
  random_state = seed;
}

#ifndef KAVRO_STACK_BYTES
#define KAVRO_STACK_BYTES (1024 * 1024)
#endif
/* Room left below the engine's limit for C frames that run between two of
   its checks (the parser's and the compiler's are large). */
#define STACK_MARGIN (256 * 1024)

static JSContext *new_context(void) {
  JSRuntime *rt = JS_NewRuntime();
  JSContext *ctx = rt ? JS_NewContext(rt) : NULL;
  if (ctx == NULL) return NULL;
  JS_SetMaxStackSize(rt, KAVRO_STACK_BYTES - STACK_MARGIN);
  add_console(ctx);
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue math = JS_GetPropertyStr(ctx, global, "Math");
  JS_SetPropertyStr(ctx, math, "random", JS_NewCFunction(ctx, math_random, "random", 0));
  JS_FreeValue(ctx, math);
  JS_FreeValue(ctx, global);
  return ctx;
}

static JSContext *prepared;

__attribute__((export_name("kavro_prepare"))) void kavro_prepare(void) {
  if (prepared == NULL) prepared = new_context();
}

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "--eval") != 0) {
    fputs("usage: qjs --eval <script>\n", stderr);
    return 2;
  }
  JSContext *ctx = prepared;
  if (ctx != NULL) {
    JS_UpdateStackTop(JS_GetRuntime(ctx));
    JS_AddPerformance(ctx); /* the clock's origin is this run's start */
  } else {
    ctx = new_context();
  }
  if (ctx == NULL) {
    fputs("qjs: cannot allocate the JavaScript runtime\n", stderr);
    return 1;
  }
  seed_random();
  JSRuntime *rt = JS_GetRuntime(ctx);
  int status = 0;
  JSValue result = JS_Eval(ctx, argv[2], strlen(argv[2]), "<eval>", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(result)) {
    report_exception(ctx);
    status = 1;
  }
  JS_FreeValue(ctx, result);
  for (;;) {
    JSContext *job_ctx = NULL;
    int r = JS_ExecutePendingJob(rt, &job_ctx);
    if (r == 0) break;
    if (r < 0) {
      report_exception(job_ctx);
      status = 1;
      break;
    }
  }
  fflush(stdout);
  fflush(stderr);
  /* The runtime is not freed: the process ends here and freeing a large heap
     would only spend the caller's fuel. */
  return status;
}
