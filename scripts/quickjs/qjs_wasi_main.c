/*
 * The command-line front of the sandbox's JavaScript interpreter, built for
 * WASI preview 1 by scripts/build_quickjs_wasm.sh. It understands exactly one
 * form, `qjs --eval <script>`: evaluate the script as global code, run the
 * promise jobs it queued, and exit 0. `console.log/info/debug` (and `print`)
 * write to stdout, `console.error/warn` to stderr, items separated by a blank
 * and ended by a line feed; strings and numbers as they are, every other
 * value as the usual JavaScript consoles show it (`{ a: 1, b: [ 1, 2 ] }`,
 * `Map(1) { 'k' => 1 }`, an error with its stack), and a first string with
 * more items after it as a format (%s %d %i %f %j %o %O %c %%).
 *
 * A run fails (exit status 1, "Uncaught <error>" on stderr with its stack
 * when there is one) on an uncaught exception, and on a promise rejected
 * without a handler once the jobs are done: an async function that throws, a
 * `.then` callback that throws, `Promise.reject(...)` left alone. A rejection
 * that gets its handler later in the run (`.catch` in a later job, an
 * `await` inside `try`) is no failure. At most kMaxReported rejections are
 * shown, then their count. Bad usage exits with status 2.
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
 *
 * Why a run failed, when the interpreter knows better than the script's
 * output can tell: the word that the export `kavro_failure_cause` points at
 * says out of memory (an allocation the memory limit refused raised the
 * error that ended the run) or code too large (the script itself did not fit
 * in memory, so nothing ran). Only this file's C code writes it; a script
 * printing the same words changes nothing.
 */
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wasi/api.h>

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

enum { CAUSE_NONE = 0, CAUSE_OUT_OF_MEMORY = 1, CAUSE_CODE_TOO_LARGE = 2 };
static uint32_t failure_cause;

__attribute__((export_name("kavro_failure_cause"))) uint32_t *kavro_failure_cause(void) { return &failure_cause; }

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

/* --- memory ------------------------------------------------------------------
   The engine's allocations, through the C library's, noting any the memory
   limit refused: an "out of memory" error is the interpreter's only when an
   allocation really failed. */
static int allocation_failed;

static void *run_calloc(void *opaque, size_t count, size_t size) {
  (void)opaque;
  void *p = calloc(count, size);
  if (p == NULL && count != 0 && size != 0) allocation_failed = 1;
  return p;
}

static void *run_malloc(void *opaque, size_t size) {
  (void)opaque;
  void *p = malloc(size);
  if (p == NULL && size != 0) allocation_failed = 1;
  return p;
}

static void run_free(void *opaque, void *ptr) {
  (void)opaque;
  free(ptr);
}

static void *run_realloc(void *opaque, void *ptr, size_t size) {
  (void)opaque;
  void *p = realloc(ptr, size);
  if (p == NULL && size != 0) allocation_failed = 1;
  return p;
}

static size_t run_usable_size(const void *ptr) { return malloc_usable_size((void *)ptr); }

static const JSMallocFunctions run_allocator = {run_calloc, run_malloc, run_free, run_realloc, run_usable_size};

/* --- showing values ------------------------------------------------------------
   The formatter of everything but plain strings and numbers, in JavaScript,
   made once with the context (so it is part of the prepared image). Its
   built-ins are taken when it is made: a script that replaces Object.keys or
   JSON.stringify changes what it sees itself, not how it is shown. It never
   calls a getter; three native helpers tell errors and promises apart. */
static const char formatter_source[] =
    "(function (promiseState, promiseResult, isError) {\n"
    "  'use strict';\n"
    "  const MAX_DEPTH = 2, MAX_ITEMS = 100, MAX_STRING = 10000;\n"
    "  const apply = Reflect.apply, ownKeys = Reflect.ownKeys, isArray = Array.isArray;\n"
    "  const protoOf = Object.getPrototypeOf, describe = Object.getOwnPropertyDescriptor, same = Object.is;\n"
    "  const toStr = Object.prototype.toString, fnSource = Function.prototype.toString;\n"
    "  const getter = (o, k) => describe(o, k).get;\n"
    "  const mapSize = getter(Map.prototype, 'size'), mapEntries = Map.prototype.entries;\n"
    "  const setSize = getter(Set.prototype, 'size'), setValues = Set.prototype.values;\n"
    "  const typedProto = protoOf(Uint8Array.prototype);\n"
    "  const typedName = getter(typedProto, Symbol.toStringTag), typedLength = getter(typedProto, 'length');\n"
    "  const bufferLength = getter(ArrayBuffer.prototype, 'byteLength');\n"
    "  const dateTime = Date.prototype.getTime, dateIso = Date.prototype.toISOString;\n"
    "  const regexpText = RegExp.prototype.toString, symbolText = Symbol.prototype.toString;\n"
    "  const errorText = Error.prototype.toString, stringify = JSON.stringify;\n"
    "  const boxed = { __proto__: null, Number: Number.prototype.valueOf, String: String.prototype.valueOf,\n"
    "                  Boolean: Boolean.prototype.valueOf, BigInt: BigInt.prototype.valueOf,\n"
    "                  Symbol: Symbol.prototype.valueOf };\n"
    "  const IDENT = /^[A-Za-z_$][\\w$]*$/, SPECIAL = /[\\\\\\x00-\\x1f\\x7f]/g;\n"
    "  const ESC = { '\\n': '\\\\n', '\\t': '\\\\t', '\\r': '\\\\r', '\\b': '\\\\b', '\\f': '\\\\f',\n"
    "                '\\v': '\\\\v', '\\\\': '\\\\\\\\' };\n"
    "  const esc = (c) => ESC[c] || '\\\\x' + c.charCodeAt(0).toString(16).padStart(2, '0');\n"
    "  function quote(s) {\n"
    "    let more = '';\n"
    "    if (s.length > MAX_STRING) {\n"
    "      more = `... ${s.length - MAX_STRING} more character${s.length - MAX_STRING > 1 ? 's' : ''}`;\n"
    "      s = s.slice(0, MAX_STRING);\n"
    "    }\n"
    "    let q = \"'\";\n"
    "    if (s.includes(q)) {\n"
    "      if (!s.includes('\"')) q = '\"';\n"
    "      else if (!s.includes('`') && !s.includes('${')) q = '`';\n"
    "    }\n"
    "    s = s.replace(SPECIAL, esc);\n"
    "    if (s.includes(q)) s = s.split(q).join('\\\\' + q);\n"
    "    return q + s + q + more;\n"
    "  }\n"
    "  const key = (k) => typeof k === 'symbol' ? '[' + apply(symbolText, k, []) + ']' : IDENT.test(k) ? k : quote(k);\n"
    "  const num = (n) => same(n, -0) ? '-0' : '' + n;\n"
    "  function brand(fn, v) { try { return { value: apply(fn, v, []) }; } catch (e) { return null; } }\n"
    "  function errorLine(v) { try { return apply(errorText, v, []); } catch (e) { return 'Error'; } }\n"
    "  function errorShown(v) {\n"
    "    const line = errorLine(v);\n"
    "    let stack = '';\n"
    "    try { stack = v.stack; } catch (e) {}\n"
    "    stack = typeof stack === 'string' ? stack.replace(/\\s+$/, '') : '';\n"
    "    return stack ? line + '\\n' + stack : line;\n"
    "  }\n"
    "  function fnShown(f) {\n"
    "    const d = describe(f, 'name');\n"
    "    const name = d && typeof d.value === 'string' ? d.value : '';\n"
    "    let source = '';\n"
    "    try { source = apply(fnSource, f, []); } catch (e) {}\n"
    "    if (source.startsWith('class')) return name ? `[class ${name}]` : '[class (anonymous)]';\n"
    "    const kind = apply(toStr, f, []).slice(8, -1);\n"
    "    return name ? `[${kind}: ${name}]` : `[${kind} (anonymous)]`;\n"
    "  }\n"
    "  function className(v) {\n"
    "    const p = protoOf(v);\n"
    "    if (p === null) return null;\n"
    "    const c = describe(p, 'constructor');\n"
    "    if (!c || typeof c.value !== 'function') return '';\n"
    "    const n = describe(c.value, 'name');\n"
    "    return n && typeof n.value === 'string' ? n.value : '';\n"
    "  }\n"
    "  const braces = (head, items, open, close) =>\n"
    "    (head ? head + ' ' : '') + (items.length ? `${open} ${items.join(', ')} ${close}` : open + close);\n"
    "  function more(items, total) {\n"
    "    if (total > items.length) items.push(`... ${total - items.length} more item${total - items.length > 1 ? 's' : ''}`);\n"
    "    return items;\n"
    "  }\n"
    "  function properties(v, depth, seen, items) {\n"
    "    for (const k of ownKeys(v)) {\n"
    "      const d = describe(v, k);\n"
    "      if (!d || !d.enumerable) continue;\n"
    "      const shown = d.get ? (d.set ? '[Getter/Setter]' : '[Getter]') : d.set ? '[Setter]'\n"
    "                          : inspect(d.value, depth + 1, seen);\n"
    "      items.push(key(k) + ': ' + shown);\n"
    "    }\n"
    "    return items;\n"
    "  }\n"
    "  function elements(v, length, depth, seen) {\n"
    "    const items = [];\n"
    "    let holes = 0;\n"
    "    const end = length < MAX_ITEMS ? length : MAX_ITEMS;\n"
    "    const flush = () => {\n"
    "      if (holes) items.push(`<${holes} empty item${holes > 1 ? 's' : ''}>`);\n"
    "      holes = 0;\n"
    "    };\n"
    "    for (let i = 0; i < end; i++) {\n"
    "      const d = describe(v, '' + i);\n"
    "      if (!d) { holes++; continue; }\n"
    "      flush();\n"
    "      items.push(d.get ? (d.set ? '[Getter/Setter]' : '[Getter]') : d.set ? '[Setter]'\n"
    "                        : inspect(d.value, depth + 1, seen));\n"
    "    }\n"
    "    flush();\n"
    "    if (length > end) items.push(`... ${length - end} more item${length - end > 1 ? 's' : ''}`);\n"
    "    return items;\n"
    "  }\n"
    "  function object(v, depth, seen) {\n"
    "    const tag = apply(toStr, v, []).slice(8, -1);\n"
    "    const name = className(v);\n"
    "    if (isArray(v)) {\n"
    "      if (depth > MAX_DEPTH) return '[Array]';\n"
    "      return braces(name === 'Array' ? '' : name === null ? '[Array: null prototype]' : name,\n"
    "                    elements(v, v.length, depth, seen), '[', ']');\n"
    "    }\n"
    "    const typed = brand(typedName, v);\n"
    "    if (typed && typed.value !== undefined) {\n"
    "      const length = apply(typedLength, v, []);\n"
    "      if (depth > MAX_DEPTH) return `[${typed.value}]`;\n"
    "      return braces(`${typed.value}(${length})`, elements(v, length, depth, seen), '[', ']');\n"
    "    }\n"
    "    if (tag === 'Map' || tag === 'Set') {\n"
    "      const size = brand(tag === 'Map' ? mapSize : setSize, v);\n"
    "      if (size) {\n"
    "        if (depth > MAX_DEPTH) return `[${tag}]`;\n"
    "        const items = [];\n"
    "        for (const e of apply(tag === 'Map' ? mapEntries : setValues, v, [])) {\n"
    "          if (items.length === MAX_ITEMS) break;\n"
    "          items.push(tag === 'Map' ? inspect(e[0], depth + 1, seen) + ' => ' + inspect(e[1], depth + 1, seen)\n"
    "                                   : inspect(e, depth + 1, seen));\n"
    "        }\n"
    "        return braces(`${tag}(${size.value})`, more(items, size.value), '{', '}');\n"
    "      }\n"
    "    }\n"
    "    if (tag === 'WeakMap' || tag === 'WeakSet') return `${tag} { <items unknown> }`;\n"
    "    if (tag === 'Date') {\n"
    "      const t = brand(dateTime, v);\n"
    "      if (t) return t.value === t.value ? apply(dateIso, v, []) : 'Invalid Date';\n"
    "    }\n"
    "    if (tag === 'RegExp') { const r = brand(regexpText, v); if (r) return r.value; }\n"
    "    if (tag === 'ArrayBuffer') {\n"
    "      const n = brand(bufferLength, v);\n"
    "      if (n) return `ArrayBuffer { byteLength: ${n.value} }`;\n"
    "    }\n"
    "    if (boxed[tag]) {\n"
    "      const b = brand(boxed[tag], v);\n"
    "      if (b) return `[${tag}: ${inspect(b.value, depth + 1, seen)}]`;\n"
    "    }\n"
    "    const state = promiseState(v);\n"
    "    if (state >= 0) {\n"
    "      if (state === 0) return 'Promise { <pending> }';\n"
    "      return `Promise { ${state === 2 ? '<rejected> ' : ''}${inspect(promiseResult(v), depth + 1, seen)} }`;\n"
    "    }\n"
    "    let head = name === null ? '[Object: null prototype]' : name === 'Object' ? '' : name;\n"
    "    if (tag !== 'Object' && tag !== 'Arguments' && tag !== name) head = `${head || 'Object'} [${tag}]`;\n"
    "    if (depth > MAX_DEPTH) return `[${head || 'Object'}]`;\n"
    "    return braces(tag === 'Arguments' ? '[Arguments]' : head, properties(v, depth, seen, []), '{', '}');\n"
    "  }\n"
    "  function inspect(v, depth, seen) {\n"
    "    switch (typeof v) {\n"
    "      case 'string': return depth ? quote(v) : v;\n"
    "      case 'number': return num(v);\n"
    "      case 'bigint': return v + 'n';\n"
    "      case 'boolean': return v ? 'true' : 'false';\n"
    "      case 'undefined': return 'undefined';\n"
    "      case 'symbol': return apply(symbolText, v, []);\n"
    "      case 'function': return fnShown(v);\n"
    "    }\n"
    "    if (v === null) return 'null';\n"
    "    if (seen.includes(v)) return '[Circular]';\n"
    "    if (isError(v)) return depth ? `[${errorLine(v)}]` : errorShown(v);\n"
    "    seen.push(v);\n"
    "    try { return object(v, depth, seen); } finally { seen.pop(); }\n"
    "  }\n"
    "  function specifier(c, a) {\n"
    "    switch (c) {\n"
    "      case 's': return typeof a === 'string' ? a : typeof a === 'bigint' ? a + 'n'\n"
    "                     : typeof a === 'symbol' ? apply(symbolText, a, []) : inspect(a, 0, []);\n"
    "      case 'd': return typeof a === 'bigint' ? a + 'n' : typeof a === 'symbol' ? 'NaN' : num(Number(a));\n"
    "      case 'i': return typeof a === 'bigint' ? a + 'n' : typeof a === 'symbol' ? 'NaN' : num(parseInt(a));\n"
    "      case 'f': return typeof a === 'symbol' ? 'NaN' : num(parseFloat(a));\n"
    "      case 'j': try { const j = stringify(a); return j === undefined ? 'undefined' : j; }\n"
    "                catch (e) { return '[Circular]'; }\n"
    "      case 'o': case 'O': return inspect(a, 0, []);\n"
    "      case 'c': return '';\n"
    "    }\n"
    "    return null;\n"
    "  }\n"
    "  return function format(...args) {\n"
    "    const first = args[0];\n"
    "    let out = '', next = 1;\n"
    "    if (typeof first === 'string' && args.length > 1) {\n"
    "      let last = 0;\n"
    "      for (let j = 0; j < first.length - 1; j++) {\n"
    "        if (first.charCodeAt(j) !== 37) continue;\n"
    "        const c = first[j + 1];\n"
    "        let s = c === '%' ? '%' : null;\n"
    "        if (s === null && next < args.length) {\n"
    "          s = specifier(c, args[next]);\n"
    "          if (s !== null) next++;\n"
    "        }\n"
    "        if (s === null) continue;\n"
    "        out += first.slice(last, j) + s;\n"
    "        last = j + 2;\n"
    "        j++;\n"
    "      }\n"
    "      out += first.slice(last);\n"
    "    } else if (args.length) {\n"
    "      out = inspect(first, 0, []);\n"
    "    }\n"
    "    for (; next < args.length; next++) out += ' ' + inspect(args[next], 0, []);\n"
    "    return out;\n"
    "  };\n"
    "})\n";

static JSValue formatter; /* JS_UNDEFINED until made; then format(...values) -> string */

static JSValue native_promise_state(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv) {
  (void)this_val;
  return JS_NewInt32(ctx, argc > 0 ? (int)JS_PromiseState(ctx, argv[0]) : -1);
}

static JSValue native_promise_result(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv) {
  (void)this_val;
  return argc > 0 ? JS_PromiseResult(ctx, argv[0]) : JS_UNDEFINED;
}

static JSValue native_is_error(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv) {
  (void)this_val;
  return JS_NewBool(ctx, argc > 0 && JS_IsError(argv[0]));
}

static void make_formatter(JSContext *ctx) {
  formatter = JS_UNDEFINED;
  JSValue factory = JS_Eval(ctx, formatter_source, sizeof formatter_source - 1, "<console>", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(factory)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return;
  }
  JSValue helpers[3] = {JS_NewCFunction(ctx, native_promise_state, "promiseState", 1),
                        JS_NewCFunction(ctx, native_promise_result, "promiseResult", 1),
                        JS_NewCFunction(ctx, native_is_error, "isError", 1)};
  JSValue made = JS_Call(ctx, factory, JS_UNDEFINED, 3, helpers);
  for (int i = 0; i < 3; i++) JS_FreeValue(ctx, helpers[i]);
  JS_FreeValue(ctx, factory);
  if (JS_IsException(made)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return;
  }
  formatter = made;
}

/* A value written as it is: a string, or any primitive but a symbol or a
   bigint (which the formatter spells with its "n"). */
static int plain_value(JSValueConst v) {
  return JS_IsString(v) || JS_IsNumber(v) || JS_IsBool(v) || JS_IsNull(v) || JS_IsUndefined(v);
}

static void write_value(JSContext *ctx, int stream, JSValueConst v) {
  double d;
  if (JS_IsNumber(v) && JS_ToFloat64(ctx, &d, v) == 0 && d == 0 && signbit(d)) {
    emit_text(stream, "-0");
    return;
  }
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

/* Whether the items need the formatter: a value that is not plain, or a
   first string holding a '%' with items after it. */
static int needs_formatter(JSContext *ctx, int argc, JSValueConst *argv) {
  for (int i = 0; i < argc; i++) {
    if (!plain_value(argv[i])) return 1;
  }
  if (argc < 2 || !JS_IsString(argv[0])) return 0;
  size_t len = 0;
  const char *s = JS_ToCStringLen(ctx, &len, argv[0]);
  if (s == NULL) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  int percent = memchr(s, '%', len) != NULL;
  JS_FreeCString(ctx, s);
  return percent;
}

/* Writes the items as a console shows them. -1 with the exception pending
   when memory ran out while formatting (the script sees it, as it would any
   other allocation that failed); anything else the formatter throws (a
   proxy's trap, say) falls back to each item's string. */
static int write_items(JSContext *ctx, int stream, int argc, JSValueConst *argv) {
  if (JS_IsFunction(ctx, formatter) && needs_formatter(ctx, argc, argv)) {
    const int failed_before = allocation_failed;
    JSValue text = JS_Call(ctx, formatter, JS_UNDEFINED, argc, argv);
    if (!JS_IsException(text)) {
      write_value(ctx, stream, text);
      JS_FreeValue(ctx, text);
      return 0;
    }
    if (allocation_failed && !failed_before) return -1;
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  for (int i = 0; i < argc; i++) {
    if (i) emit_text(stream, " ");
    write_value(ctx, stream, argv[i]);
  }
  return 0;
}

static JSValue console_write(JSContext *ctx, JSValueConst this_val, int argc, JSValueConst *argv, int magic) {
  (void)this_val;
  int stream = magic ? ERR : OUT;
  if (write_items(ctx, stream, argc, argv) < 0) return JS_EXCEPTION;
  emit_text(stream, "\n");
  return JS_UNDEFINED;
}

/* --- failures ------------------------------------------------------------------- */

/* Whether `e`, the error that ends the run, is the engine's own report of an
   allocation the memory limit refused. */
static int out_of_memory(JSContext *ctx, JSValueConst e) {
  if (!allocation_failed || !JS_IsError(e)) return 0;
  const char *s = JS_ToCString(ctx, e);
  if (s == NULL) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 1; /* not even its text could be made */
  }
  int yes = strcmp(s, "InternalError: out of memory") == 0;
  JS_FreeCString(ctx, s);
  return yes;
}

/* "Uncaught <error>": an error with its stack, any other value as the
   console shows it. */
static void report(JSContext *ctx, JSValueConst e) {
  if (out_of_memory(ctx, e)) failure_cause = CAUSE_OUT_OF_MEMORY;
  emit_text(ERR, "Uncaught ");
  if (JS_IsError(e)) {
    write_value(ctx, ERR, e);
    emit_text(ERR, "\n");
    JSValue stack = JS_GetPropertyStr(ctx, e, "stack");
    if (JS_IsException(stack)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (!JS_IsUndefined(stack)) {
      write_value(ctx, ERR, stack);
      emit_text(ERR, "\n");
    }
    JS_FreeValue(ctx, stack);
    return;
  }
  if (write_items(ctx, ERR, 1, &e) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    emit_text(ERR, "[value]");
  }
  emit_text(ERR, "\n");
}

static void report_exception(JSContext *ctx) {
  JSValue e = JS_GetException(ctx);
  report(ctx, e);
  JS_FreeValue(ctx, e);
}

/* Promises rejected with no handler yet, in the order of their rejection;
   one that gets a handler later leaves the list. What is left once the
   jobs are done failed the run. */
struct rejection {
  JSValue promise, reason;
};
static struct rejection *rejections;
static size_t rejections_count, rejections_room;
enum { kMaxReported = 10 };

static void track_rejection(JSContext *ctx, JSValueConst promise, JSValueConst reason, bool is_handled,
                            void *opaque) {
  (void)opaque;
  if (is_handled) {
    /* Most often the latest: an await or .catch right after the rejection. */
    for (size_t i = rejections_count; i-- > 0;) {
      if (!JS_IsStrictEqual(ctx, rejections[i].promise, promise)) continue;
      JS_FreeValue(ctx, rejections[i].promise);
      JS_FreeValue(ctx, rejections[i].reason);
      memmove(rejections + i, rejections + i + 1, (rejections_count - i - 1) * sizeof *rejections);
      rejections_count--;
      return;
    }
    return;
  }
  if (rejections_count == rejections_room) {
    size_t room = rejections_room ? 2 * rejections_room : 16;
    struct rejection *grown = realloc(rejections, room * sizeof *rejections);
    if (grown == NULL) {
      /* No room to remember it: the run fails anyway, for want of memory. */
      allocation_failed = 1;
      return;
    }
    rejections = grown;
    rejections_room = room;
  }
  rejections[rejections_count].promise = JS_DupValue(ctx, promise);
  rejections[rejections_count].reason = JS_DupValue(ctx, reason);
  rejections_count++;
}

/* Reports what is left unhandled; 1 when anything was. */
static int report_rejections(JSContext *ctx) {
  if (rejections_count == 0) return 0;
  for (size_t i = 0; i < rejections_count && i < kMaxReported; i++) report(ctx, rejections[i].reason);
  if (rejections_count > kMaxReported) {
    char line[96];
    snprintf(line, sizeof line, "(%zu more unhandled promise rejections)\n", rejections_count - kMaxReported);
    emit_text(ERR, line);
  }
  return 1;
}

/* --- the context ---------------------------------------------------------------- */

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

#ifndef KAVRO_STACK_BYTES
#define KAVRO_STACK_BYTES (1024 * 1024)
#endif
/* Room left below the engine's limit for C frames that run between two of
   its checks (the parser's and the compiler's are large). */
#define STACK_MARGIN (256 * 1024)

static JSContext *new_context(void) {
  JSRuntime *rt = JS_NewRuntime2(&run_allocator, NULL);
  JSContext *ctx = rt ? JS_NewContext(rt) : NULL;
  if (ctx == NULL) return NULL;
  JS_SetMaxStackSize(rt, KAVRO_STACK_BYTES - STACK_MARGIN);
  JS_SetHostPromiseRejectionTracker(rt, track_rejection, NULL);
  add_console(ctx);
  make_formatter(ctx);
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

static int usage(void) {
  fputs("usage: qjs --eval <script>\n", stderr);
  return 2;
}

/* The arguments are read here rather than by the C library's start-up, which
   on a buffer too large for memory exits with a bare status before main: the
   code is nearly all of that buffer, and a run whose code does not fit says
   so. */
int main(void) {
  allocation_failed = 0;
  failure_cause = CAUSE_NONE;
  __wasi_size_t argc = 0, bytes = 0;
  if (__wasi_args_sizes_get(&argc, &bytes) != __WASI_ERRNO_SUCCESS || argc != 3) return usage();
  char *argv[3];
  char *buffer = malloc(bytes);
  if (buffer == NULL) {
    failure_cause = CAUSE_CODE_TOO_LARGE;
    emit_text(ERR, "qjs: the code does not fit in the sandbox's memory\n");
    return 1;
  }
  if (__wasi_args_get((uint8_t **)argv, (uint8_t *)buffer) != __WASI_ERRNO_SUCCESS) return usage();
  if (strcmp(argv[1], "--eval") != 0) return usage();
  const char *code = argv[2];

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
  JSValue result = JS_Eval(ctx, code, strlen(code), "<eval>", JS_EVAL_TYPE_GLOBAL);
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
  if (report_rejections(ctx)) status = 1;
  fflush(stdout);
  fflush(stderr);
  /* The runtime is not freed: the process ends here and freeing a large heap
     would only spend the caller's time. */
  return status;
}
