/*
 * The command-line front of the sandbox's JavaScript interpreter, built for
 * WASI preview 1 by scripts/build_quickjs_wasm.sh. It understands exactly one
 * form, `qjs --eval <script>`: evaluate the script as global code, run the
 * promise jobs it queued, and exit 0. `console.log/info/debug` (and `print`)
 * write to stdout, `console.error/warn` to stderr, items separated by a blank
 * and ended by a line feed (see "showing values" below for how).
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
 * printing the same words changes nothing. The export `kavro_failure_reason`
 * points at the first line of the report that ended the run ("Uncaught
 * Error: ..."), noted only when standard error was too full to keep it.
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

/* The first line of the first "Uncaught ..." report that standard error had
   no room left for (its capture full): the host adds it to the run's error,
   which would otherwise say only that the run failed. Empty when the report
   was kept whole. */
enum { kReasonBytes = 1024 };
struct failure_reason {
  uint32_t size;
  char text[kReasonBytes];
};
static struct failure_reason failure_reason;
static int reason_recording; /* 1 while a report's first line is being noted */
static int reason_cut;       /* a report's output was cut short meanwhile */

__attribute__((export_name("kavro_failure_reason"))) struct failure_reason *kavro_failure_reason(void) {
  return &failure_reason;
}

static void note_reason(const char *s, size_t n) {
  for (size_t i = 0; i < n && reason_recording; ++i) {
    if (s[i] == '\n' || failure_reason.size == kReasonBytes) {
      reason_recording = 0;
    } else {
      failure_reason.text[failure_reason.size++] = s[i];
    }
  }
}

static void emit(int stream, const char *s, size_t n) {
  if (capture.capacity == 0) {
    fwrite(s, 1, n, stream == ERR ? stderr : stdout);
    return;
  }
  if (stream == ERR) note_reason(s, n);
  size_t size = capture.size[stream];
  if (n > capture.capacity - size) {
    n = capture.capacity - size;
    if (stream == ERR) reason_cut = 1;
  }
  if (n == 0) return;
  if (size + n > capture_room[stream]) {
    size_t room = capture_room[stream] ? capture_room[stream] : 256;
    while (room < size + n) room *= 2;
    if (room > capture.capacity) room = capture.capacity;
    char *grown = realloc(capture.data[stream], room);
    if (grown == NULL) {
      if (stream == ERR) reason_cut = 1;
      return;
    }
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
   Strings and numbers are written as they are; every other value as the
   usual JavaScript consoles show it, on one line: { a: 1, b: [ 1, 2 ] },
   Map(1) { 'k' => 1 }, [Function: f], an error with its stack, three levels
   deep and 100 items long at most. A first string with more items after it
   is a format (%s %d %i %f %j %o %O %c %%). This is done here, with the
   engine's own inspection calls, rather than in JavaScript: it then costs
   the start-up image nothing (a formatter compiled into the image made
   every run a third slower), shows an accessor as [Getter] without calling
   it and a proxy as its target without running a trap, and tells kinds
   apart by the engine's classes, which a script cannot fake. The few
   built-in methods it calls are taken when the context is made, before any
   script could replace them. */

enum { MAX_DEPTH = 2, MAX_ITEMS = 100, MAX_STRING = 10000, MAX_SEEN = MAX_DEPTH + 2 };

/* A growing text; once it cannot grow, `failed` is set and the rest dropped. */
struct text {
  char *p;
  size_t n, room;
  int failed;
};

static void put(struct text *t, const char *s, size_t n) {
  if (t->failed || n == 0) return;
  if (t->n + n > t->room) {
    size_t room = t->room ? t->room : 64;
    while (room < t->n + n) room *= 2;
    char *grown = realloc(t->p, room);
    if (grown == NULL) {
      t->failed = 1;
      allocation_failed = 1;
      return;
    }
    t->p = grown;
    t->room = room;
  }
  memcpy(t->p + t->n, s, n);
  t->n += n;
}

static void put_str(struct text *t, const char *s) { put(t, s, strlen(s)); }

enum {
  B_OBJECT_TO_STRING, B_FUNCTION_TO_STRING, B_ERROR_TO_STRING, B_ARRAY_FROM, B_DATE_GET_TIME, B_DATE_TO_ISO,
  B_REGEXP_TO_STRING, B_NUMBER_VALUE, B_STRING_VALUE, B_BOOLEAN_VALUE, B_BIGINT_VALUE, B_SYMBOL_VALUE,
  B_JSON_STRINGIFY, B_PARSE_INT, B_PARSE_FLOAT, B_SYMBOL_DESCRIPTION, B_COUNT
};
/* The built-ins above, by where they are found; the last is a getter. */
static const char *const builtin_paths[B_COUNT] = {
    "Object.prototype.toString", "Function.prototype.toString", "Error.prototype.toString", "Array.from",
    "Date.prototype.getTime", "Date.prototype.toISOString", "RegExp.prototype.toString", "Number.prototype.valueOf",
    "String.prototype.valueOf", "Boolean.prototype.valueOf", "BigInt.prototype.valueOf", "Symbol.prototype.valueOf",
    "JSON.stringify", "parseInt", "parseFloat", "Symbol.prototype.description"};
static JSValue builtins[B_COUNT];
static int have_builtins;

static void take_builtins(JSContext *ctx) {
  JSValue global = JS_GetGlobalObject(ctx);
  have_builtins = 1;
  for (int i = 0; i < B_COUNT; i++) {
    JSValue at = JS_DupValue(ctx, global);
    const char *path = builtin_paths[i];
    while (!JS_IsException(at)) {
      const char *dot = strchr(path, '.');
      char name[32];
      size_t len = dot ? (size_t)(dot - path) : strlen(path);
      if (len >= sizeof name) break;
      memcpy(name, path, len);
      name[len] = 0;
      JSValue next;
      if (dot == NULL && i == B_SYMBOL_DESCRIPTION) {
        JSPropertyDescriptor d;
        JSAtom atom = JS_NewAtom(ctx, name);
        int found = JS_GetOwnProperty(ctx, &d, at, atom);
        JS_FreeAtom(ctx, atom);
        next = JS_UNDEFINED;
        if (found > 0) {
          next = JS_DupValue(ctx, d.getter);
          JS_FreeValue(ctx, d.value);
          JS_FreeValue(ctx, d.getter);
          JS_FreeValue(ctx, d.setter);
        }
      } else {
        next = JS_GetPropertyStr(ctx, at, name);
      }
      JS_FreeValue(ctx, at);
      at = next;
      if (dot == NULL) break;
      path = dot + 1;
    }
    if (JS_IsException(at) || !JS_IsFunction(ctx, at)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      have_builtins = 0;
      at = JS_UNDEFINED;
    }
    builtins[i] = at;
  }
  JS_FreeValue(ctx, global);
}

static JSValue call_builtin(JSContext *ctx, int which, JSValueConst this_val, int argc, JSValueConst *argv) {
  return JS_Call(ctx, builtins[which], this_val, argc, argv);
}

/* The engine's text of `v` (a string, a number) appended; -1 on an exception. */
static int put_text_of(JSContext *ctx, struct text *t, JSValueConst v) {
  size_t len = 0;
  const char *s = JS_ToCStringLen(ctx, &len, v);
  if (s == NULL) return -1;
  put(t, s, len);
  JS_FreeCString(ctx, s);
  return 0;
}

/* The text a built-in gives for `this_val` appended; -1 on an exception. */
static int put_called(JSContext *ctx, struct text *t, int which, JSValueConst this_val) {
  JSValue r = call_builtin(ctx, which, this_val, 0, NULL);
  if (JS_IsException(r)) return -1;
  int rc = put_text_of(ctx, t, r);
  JS_FreeValue(ctx, r);
  return rc;
}

static void put_number(JSContext *ctx, struct text *t, JSValueConst v) {
  double d;
  if (JS_ToFloat64(ctx, &d, v) == 0 && d == 0 && signbit(d)) {
    put_str(t, "-0");
    return;
  }
  if (put_text_of(ctx, t, v) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
}

/* Symbol(description). */
static int put_symbol(JSContext *ctx, struct text *t, JSValueConst sym) {
  JSValue d = call_builtin(ctx, B_SYMBOL_DESCRIPTION, sym, 0, NULL);
  if (JS_IsException(d)) return -1;
  put_str(t, "Symbol(");
  int rc = JS_IsUndefined(d) ? 0 : put_text_of(ctx, t, d);
  put_str(t, ")");
  JS_FreeValue(ctx, d);
  return rc;
}

/* A string as an item: quoted as the consoles quote it (single quotes, or
   double or back quotes when it holds single ones), control characters
   escaped, cut after MAX_STRING characters. */
static void put_quoted(struct text *t, const char *s, size_t len) {
  size_t chars = 0, cut = len;
  for (size_t i = 0; i < len; i++) {
    if (((unsigned char)s[i] & 0xC0) == 0x80) continue;
    if (chars++ == MAX_STRING) {
      cut = i;
      break;
    }
  }
  size_t more = 0;
  for (size_t i = cut; i < len; i++) more += ((unsigned char)s[i] & 0xC0) != 0x80;
  const int single = memchr(s, '\'', cut) != NULL, dbl = memchr(s, '"', cut) != NULL;
  int back = memchr(s, '`', cut) != NULL;
  for (size_t i = 0; !back && i + 1 < cut; i++) back = s[i] == '$' && s[i + 1] == '{';
  const char q = !single ? '\'' : !dbl ? '"' : !back ? '`' : '\'';
  put(t, &q, 1);
  size_t from = 0;
  for (size_t i = 0; i < cut; i++) {
    const unsigned char c = (unsigned char)s[i];
    const char *esc = NULL;
    char hex[5];
    switch (c) {
      case '\n': esc = "\\n"; break;
      case '\t': esc = "\\t"; break;
      case '\r': esc = "\\r"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\v': esc = "\\v"; break;
      case '\\': esc = "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(hex, sizeof hex, "\\x%02x", c);
          esc = hex;
        } else if (c == (unsigned char)q) {
          esc = q == '\'' ? "\\'" : q == '"' ? "\\\"" : "\\`";
        }
    }
    if (esc == NULL) continue;
    put(t, s + from, i - from);
    put_str(t, esc);
    from = i + 1;
  }
  put(t, s + from, cut - from);
  put(t, &q, 1);
  if (more > 0) {
    char tail[64];
    snprintf(tail, sizeof tail, "... %zu more character%s", more, more > 1 ? "s" : "");
    put_str(t, tail);
  }
}

static int is_identifier(const char *s, size_t len) {
  if (len == 0) return 0;
  for (size_t i = 0; i < len; i++) {
    const char c = s[i];
    const int letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return 0;
  }
  return 1;
}

/* A property key: bare when an identifier, quoted otherwise, [Symbol(...)]. */
static int put_key(JSContext *ctx, struct text *t, JSAtom atom) {
  JSValue k = JS_AtomToValue(ctx, atom);
  if (JS_IsException(k)) return -1;
  int rc = 0;
  if (JS_IsSymbol(k)) {
    put_str(t, "[");
    rc = put_symbol(ctx, t, k);
    put_str(t, "]");
  } else {
    size_t len = 0;
    const char *s = JS_ToCStringLen(ctx, &len, k);
    if (s == NULL) {
      rc = -1;
    } else {
      if (is_identifier(s, len)) put(t, s, len);
      else put_quoted(t, s, len);
      JS_FreeCString(ctx, s);
    }
  }
  JS_FreeValue(ctx, k);
  return rc;
}

struct seen {
  JSValueConst v[MAX_SEEN];
  int n;
};

static int inspect(JSContext *ctx, struct text *t, JSValueConst v, int depth, struct seen *seen);

/* An own property's value, or [Getter] / [Setter] / [Getter/Setter] for an
   accessor (never called); `*found` 0 for a hole. */
static int put_property(JSContext *ctx, struct text *t, JSValueConst obj, JSAtom atom, int depth, struct seen *seen,
                        int *found) {
  JSPropertyDescriptor d;
  const int r = JS_GetOwnProperty(ctx, &d, obj, atom);
  *found = r > 0;
  if (r <= 0) return r;
  int rc = 0;
  if (d.flags & JS_PROP_GETSET) {
    const int get = !JS_IsUndefined(d.getter), set = !JS_IsUndefined(d.setter);
    put_str(t, get && set ? "[Getter/Setter]" : get ? "[Getter]" : "[Setter]");
  } else {
    rc = inspect(ctx, t, d.value, depth + 1, seen);
  }
  JS_FreeValue(ctx, d.value);
  JS_FreeValue(ctx, d.getter);
  JS_FreeValue(ctx, d.setter);
  return rc;
}

/* The items of an array-like (indices below `length`, holes counted),
   MAX_ITEMS at most, each after ", " (the first after " "); -1 on an
   exception. */
static int put_elements(JSContext *ctx, struct text *t, JSValueConst obj, int64_t length, int depth,
                        struct seen *seen, int *count) {
  const int64_t end = length < MAX_ITEMS ? length : MAX_ITEMS;
  int64_t holes = 0;
  char line[64];
  for (int64_t i = 0; i <= end; i++) {
    int found = 0;
    struct text item = {0};
    if (i < end) {
      JSAtom atom = JS_NewAtomUInt32(ctx, (uint32_t)i);
      const int rc = put_property(ctx, &item, obj, atom, depth, seen, &found);
      JS_FreeAtom(ctx, atom);
      if (rc < 0) {
        free(item.p);
        return -1;
      }
      if (!found) {
        holes++;
        continue;
      }
    }
    if (holes > 0) {
      snprintf(line, sizeof line, "%s<%lld empty item%s>", (*count)++ ? ", " : " ", (long long)holes,
               holes > 1 ? "s" : "");
      put_str(t, line);
      holes = 0;
    }
    if (i < end) {
      put_str(t, (*count)++ ? ", " : " ");
      put(t, item.p, item.n);
    }
    free(item.p);
  }
  if (length > end) {
    snprintf(line, sizeof line, "%s... %lld more item%s", (*count)++ ? ", " : " ", (long long)(length - end),
             length - end > 1 ? "s" : "");
    put_str(t, line);
  }
  return 0;
}

/* Own enumerable properties as "key: value", each after ", " (the first
   after " "). */
static int put_properties(JSContext *ctx, struct text *t, JSValueConst obj, int depth, struct seen *seen,
                          int *count) {
  JSPropertyEnum *tab = NULL;
  uint32_t len = 0;
  if (JS_GetOwnPropertyNames(ctx, &tab, &len, obj, JS_GPN_STRING_MASK | JS_GPN_SYMBOL_MASK | JS_GPN_ENUM_ONLY) < 0) {
    return -1;
  }
  int rc = 0;
  for (uint32_t i = 0; i < len && rc == 0; i++) {
    struct text item = {0};
    int found = 0;
    rc = put_key(ctx, &item, tab[i].atom);
    if (rc == 0) put_str(&item, ": ");
    if (rc == 0) rc = put_property(ctx, &item, obj, tab[i].atom, depth, seen, &found);
    if (rc == 0 && found) {
      put_str(t, (*count)++ ? ", " : " ");
      put(t, item.p, item.n);
    }
    free(item.p);
  }
  JS_FreePropertyEnum(ctx, tab, len);
  return rc;
}

/* What "[object X]" says of `v` (its toStringTag, or its kind), in `out`. */
static void tag_of(JSContext *ctx, JSValueConst v, char *out, size_t room) {
  out[0] = 0;
  JSValue s = call_builtin(ctx, B_OBJECT_TO_STRING, v, 0, NULL);
  if (JS_IsException(s)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return;
  }
  size_t len = 0;
  const char *c = JS_ToCStringLen(ctx, &len, s);
  if (c != NULL && len > 9 && len - 9 < room) {
    memcpy(out, c + 8, len - 9);
    out[len - 9] = 0;
  }
  if (c == NULL) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeCString(ctx, c);
  JS_FreeValue(ctx, s);
}

/* An own data property of `obj` that is a string, in `out` ("" when it is
   not there, not a string, an accessor, or too long). */
static void own_string(JSContext *ctx, JSValueConst obj, const char *key, char *out, size_t room) {
  out[0] = 0;
  JSPropertyDescriptor d;
  JSAtom atom = JS_NewAtom(ctx, key);
  const int found = JS_GetOwnProperty(ctx, &d, obj, atom);
  JS_FreeAtom(ctx, atom);
  if (found < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  if (found <= 0) return;
  size_t len = 0;
  const char *s = JS_IsString(d.value) ? JS_ToCStringLen(ctx, &len, d.value) : NULL;
  if (s != NULL && len < room) {
    memcpy(out, s, len);
    out[len] = 0;
  }
  JS_FreeCString(ctx, s);
  JS_FreeValue(ctx, d.value);
  JS_FreeValue(ctx, d.getter);
  JS_FreeValue(ctx, d.setter);
}

/* The name of the constructor of `v`'s prototype, in `out`: "" when none
   has a name; -1 for a null prototype. Data properties only. */
static int class_name(JSContext *ctx, JSValueConst v, char *out, size_t room) {
  out[0] = 0;
  JSValue proto = JS_GetPrototype(ctx, v);
  if (JS_IsException(proto)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  if (JS_IsNull(proto)) return -1;
  JSPropertyDescriptor d;
  JSAtom atom = JS_NewAtom(ctx, "constructor");
  const int found = JS_GetOwnProperty(ctx, &d, proto, atom);
  if (found < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  if (found > 0) {
    if (JS_IsFunction(ctx, d.value)) own_string(ctx, d.value, "name", out, room);
    JS_FreeValue(ctx, d.value);
    JS_FreeValue(ctx, d.getter);
    JS_FreeValue(ctx, d.setter);
  }
  JS_FreeAtom(ctx, atom);
  JS_FreeValue(ctx, proto);
  return 0;
}

/* The engine's class of an object ("Array", "Map", "Uint8Array", ...). */
static void engine_class(JSContext *ctx, JSValueConst v, char *out, size_t room) {
  out[0] = 0;
  JSAtom atom = JS_GetClassName(JS_GetRuntime(ctx), JS_GetClassID(v));
  if (atom == JS_ATOM_NULL) return;
  const char *s = JS_AtomToCString(ctx, atom);
  if (s != NULL && strlen(s) < room) strcpy(out, s);
  if (s == NULL) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeCString(ctx, s);
  JS_FreeAtom(ctx, atom);
}

static int put_function(JSContext *ctx, struct text *t, JSValueConst f) {
  char name[256], kind[64] = "Function";
  own_string(ctx, f, "name", name, sizeof name);
  JSValue source = call_builtin(ctx, B_FUNCTION_TO_STRING, f, 0, NULL);
  int is_class = 0;
  if (JS_IsException(source)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else {
    const char *s = JS_ToCString(ctx, source);
    is_class = s != NULL && strncmp(s, "class", 5) == 0;
    if (s == NULL) JS_FreeValue(ctx, JS_GetException(ctx));
    JS_FreeCString(ctx, s);
  }
  JS_FreeValue(ctx, source);
  char tag[64];
  tag_of(ctx, f, tag, sizeof tag);
  if (tag[0]) strcpy(kind, tag);
  put_str(t, "[");
  put_str(t, is_class ? "class" : kind);
  if (name[0]) {
    put_str(t, is_class ? " " : ": ");
    put_str(t, name);
  } else {
    put_str(t, " (anonymous)");
  }
  put_str(t, "]");
  return 0;
}

/* An error: "Name: message" (Error.prototype.toString) and, at the top, its
   stack below; nested, in brackets. */
static int put_error(JSContext *ctx, struct text *t, JSValueConst e, int depth) {
  if (depth > 0) put_str(t, "[");
  if (put_called(ctx, t, B_ERROR_TO_STRING, e) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    put_str(t, "Error");
  }
  if (depth > 0) {
    put_str(t, "]");
    return 0;
  }
  JSValue stack = JS_GetPropertyStr(ctx, e, "stack");
  if (JS_IsException(stack)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else if (JS_IsString(stack)) {
    size_t len = 0;
    const char *s = JS_ToCStringLen(ctx, &len, stack);
    while (s != NULL && len > 0 && (s[len - 1] == '\n' || s[len - 1] == ' ')) len--;
    if (s != NULL && len > 0) {
      put_str(t, "\n");
      put(t, s, len);
    }
    JS_FreeCString(ctx, s);
  }
  JS_FreeValue(ctx, stack);
  return 0;
}

static const char *const typed_names[] = {
    "Uint8ClampedArray", "Int8Array", "Uint8Array", "Int16Array", "Uint16Array", "Int32Array",
    "Uint32Array", "BigInt64Array", "BigUint64Array", "Float16Array", "Float32Array", "Float64Array"};

/* "head { items }", "head [ items ]", or "head {}" when there are none. */
static void open_items(struct text *t, const char *head, char open) {
  put_str(t, head);
  if (head[0]) put_str(t, " ");
  put(t, &open, 1);
}

static void close_items(struct text *t, int count, char close) {
  if (count) put_str(t, " ");
  put(t, &close, 1);
}

static int put_object(JSContext *ctx, struct text *t, JSValueConst v, int depth, struct seen *seen) {
  char kind[64], name[256], tag[64], head[400];
  engine_class(ctx, v, kind, sizeof kind);
  const int null_proto = class_name(ctx, v, name, sizeof name) < 0;
  int count = 0, rc = 0;
  char line[128];
  int typed = JS_GetTypedArrayType(v);
  if (JS_IsArray(v) || strcmp(kind, "Arguments") == 0) {
    int64_t length = 0;
    if (JS_GetLength(ctx, v, &length) < 0) return -1;
    if (depth > MAX_DEPTH) {
      put_str(t, "[Array]");
      return 0;
    }
    const char *h = strcmp(kind, "Arguments") == 0 ? "[Arguments]"
                    : null_proto                   ? "[Array: null prototype]"
                    : strcmp(name, "Array") == 0   ? ""
                                                   : name;
    open_items(t, h, '[');
    rc = put_elements(ctx, t, v, length, depth, seen, &count);
    close_items(t, count, ']');
    return rc;
  }
  if (typed >= 0 && typed < (int)(sizeof typed_names / sizeof typed_names[0])) {
    int64_t length = 0;
    if (JS_GetLength(ctx, v, &length) < 0) return -1;
    if (depth > MAX_DEPTH) {
      snprintf(line, sizeof line, "[%s]", typed_names[typed]);
      put_str(t, line);
      return 0;
    }
    snprintf(line, sizeof line, "%s(%lld)", typed_names[typed], (long long)length);
    open_items(t, line, '[');
    rc = put_elements(ctx, t, v, length, depth, seen, &count);
    close_items(t, count, ']');
    return rc;
  }
  if (JS_IsMap(v) || JS_IsSet(v)) {
    const int map = JS_IsMap(v);
    if (depth > MAX_DEPTH) {
      put_str(t, map ? "[Map]" : "[Set]");
      return 0;
    }
    JSValue items = call_builtin(ctx, B_ARRAY_FROM, JS_UNDEFINED, 1, &v);
    if (JS_IsException(items)) return -1;
    int64_t length = 0;
    if (JS_GetLength(ctx, items, &length) < 0) {
      JS_FreeValue(ctx, items);
      return -1;
    }
    snprintf(line, sizeof line, "%s(%lld)", map ? "Map" : "Set", (long long)length);
    open_items(t, line, '{');
    for (int64_t i = 0; i < length && i < MAX_ITEMS && rc == 0; i++) {
      JSValue item = JS_GetPropertyUint32(ctx, items, (uint32_t)i);
      if (JS_IsException(item)) {
        rc = -1;
        break;
      }
      put_str(t, count++ ? ", " : " ");
      if (map) {
        JSValue key = JS_GetPropertyUint32(ctx, item, 0), value = JS_GetPropertyUint32(ctx, item, 1);
        rc = JS_IsException(key) || JS_IsException(value) ? -1 : inspect(ctx, t, key, depth + 1, seen);
        if (rc == 0) put_str(t, " => ");
        if (rc == 0) rc = inspect(ctx, t, value, depth + 1, seen);
        JS_FreeValue(ctx, key);
        JS_FreeValue(ctx, value);
      } else {
        rc = inspect(ctx, t, item, depth + 1, seen);
      }
      JS_FreeValue(ctx, item);
    }
    if (rc == 0 && length > MAX_ITEMS) {
      snprintf(line, sizeof line, ", ... %lld more item%s", (long long)(length - MAX_ITEMS),
               length - MAX_ITEMS > 1 ? "s" : "");
      put_str(t, line);
    }
    JS_FreeValue(ctx, items);
    close_items(t, count, '}');
    return rc;
  }
  if (JS_IsWeakMap(v) || JS_IsWeakSet(v)) {
    put_str(t, JS_IsWeakMap(v) ? "WeakMap { <items unknown> }" : "WeakSet { <items unknown> }");
    return 0;
  }
  if (JS_IsDate(v)) {
    JSValue time = call_builtin(ctx, B_DATE_GET_TIME, v, 0, NULL);
    double d = 0;
    if (JS_IsException(time) || JS_ToFloat64(ctx, &d, time) < 0) {
      JS_FreeValue(ctx, time);
      return -1;
    }
    JS_FreeValue(ctx, time);
    if (isnan(d)) {
      put_str(t, "Invalid Date");
      return 0;
    }
    return put_called(ctx, t, B_DATE_TO_ISO, v);
  }
  if (JS_IsRegExp(v)) return put_called(ctx, t, B_REGEXP_TO_STRING, v);
  if (JS_IsArrayBuffer(v)) {
    size_t size = 0;
    if (JS_GetArrayBuffer(ctx, &size, v) == NULL) JS_FreeValue(ctx, JS_GetException(ctx));
    snprintf(line, sizeof line, "ArrayBuffer { byteLength: %zu }", size);
    put_str(t, line);
    return 0;
  }
  static const struct { const char *kind; int value_of; } boxes[] = {
      {"Number", B_NUMBER_VALUE}, {"String", B_STRING_VALUE}, {"Boolean", B_BOOLEAN_VALUE},
      {"BigInt", B_BIGINT_VALUE}, {"Symbol", B_SYMBOL_VALUE}};
  for (size_t i = 0; i < sizeof boxes / sizeof boxes[0]; i++) {
    if (strcmp(kind, boxes[i].kind) != 0) continue;
    JSValue inner = call_builtin(ctx, boxes[i].value_of, v, 0, NULL);
    if (JS_IsException(inner)) return -1;
    snprintf(line, sizeof line, "[%s: ", boxes[i].kind);
    put_str(t, line);
    rc = inspect(ctx, t, inner, depth + 1, seen);
    put_str(t, "]");
    JS_FreeValue(ctx, inner);
    return rc;
  }
  const int state = (int)JS_PromiseState(ctx, v);
  if (state >= 0) {
    if (state == JS_PROMISE_PENDING) {
      put_str(t, "Promise { <pending> }");
      return 0;
    }
    put_str(t, state == JS_PROMISE_REJECTED ? "Promise { <rejected> " : "Promise { ");
    JSValue result = JS_PromiseResult(ctx, v);
    rc = inspect(ctx, t, result, depth + 1, seen);
    JS_FreeValue(ctx, result);
    put_str(t, " }");
    return rc;
  }
  tag_of(ctx, v, tag, sizeof tag);
  if (null_proto) {
    snprintf(head, sizeof head, "[Object: null prototype]");
  } else {
    snprintf(head, sizeof head, "%s", strcmp(name, "Object") == 0 ? "" : name);
  }
  if (tag[0] && strcmp(tag, "Object") != 0 && strcmp(tag, name) != 0) {
    char with_tag[sizeof head + sizeof tag + 4];
    snprintf(with_tag, sizeof with_tag, "%s [%s]", head[0] ? head : "Object", tag);
    snprintf(head, sizeof head, "%s", with_tag);
  }
  if (depth > MAX_DEPTH) {
    snprintf(line, sizeof line, "[%s]", head[0] ? head : "Object");
    put_str(t, line);
    return 0;
  }
  open_items(t, head, '{');
  rc = put_properties(ctx, t, v, depth, seen, &count);
  close_items(t, count, '}');
  return rc;
}

/* Appends `v` as shown at `depth` (0: an item of console.log itself, whose
   strings are written as they are); -1 on an exception, left pending. */
static int inspect(JSContext *ctx, struct text *t, JSValueConst v, int depth, struct seen *seen) {
  if (JS_IsString(v)) {
    size_t len = 0;
    const char *s = JS_ToCStringLen(ctx, &len, v);
    if (s == NULL) return -1;
    if (depth == 0) put(t, s, len);
    else put_quoted(t, s, len);
    JS_FreeCString(ctx, s);
    return 0;
  }
  if (JS_IsNumber(v)) {
    put_number(ctx, t, v);
    return 0;
  }
  if (JS_IsBigInt(v)) {
    if (put_text_of(ctx, t, v) < 0) return -1;
    put_str(t, "n");
    return 0;
  }
  if (JS_IsBool(v) || JS_IsNull(v) || JS_IsUndefined(v)) return put_text_of(ctx, t, v);
  if (JS_IsSymbol(v)) return put_symbol(ctx, t, v);
  if (!JS_IsObject(v)) return put_text_of(ctx, t, v);
  /* A proxy is shown as its target, without running a trap. */
  JSValue target = JS_DupValue(ctx, v);
  for (int hops = 0; JS_IsProxy(target) && hops < 64; hops++) {
    JSValue next = JS_GetProxyTarget(ctx, target);
    JS_FreeValue(ctx, target);
    target = next;
    if (JS_IsException(target)) return -1;
  }
  int rc = 0;
  if (JS_IsFunction(ctx, target)) {
    rc = put_function(ctx, t, target);
  } else if (!JS_IsObject(target)) {
    rc = inspect(ctx, t, target, depth, seen);
  } else {
    int circular = 0;
    for (int i = 0; i < seen->n; i++) circular |= JS_VALUE_GET_PTR(seen->v[i]) == JS_VALUE_GET_PTR(target);
    if (circular || seen->n == MAX_SEEN) {
      put_str(t, "[Circular]");
    } else if (JS_IsError(target)) {
      rc = put_error(ctx, t, target, depth);
    } else {
      seen->v[seen->n++] = target;
      rc = put_object(ctx, t, target, depth, seen);
      seen->n--;
    }
  }
  JS_FreeValue(ctx, target);
  return rc;
}

/* One format specifier's text for `a` (after a '%'); 0 when `c` is none. */
static int put_specifier(JSContext *ctx, struct text *t, char c, JSValueConst a, int *rc) {
  struct seen seen = {0};
  int which = -1;
  switch (c) {
    case 's':
      *rc = JS_IsBigInt(a) ? (put_text_of(ctx, t, a) < 0 ? -1 : (put_str(t, "n"), 0)) : inspect(ctx, t, a, 0, &seen);
      return 1;
    case 'd':
    case 'i':
    case 'f':
      if (JS_IsSymbol(a)) {
        put_str(t, "NaN");
        *rc = 0;
        return 1;
      }
      if (JS_IsBigInt(a) && c != 'f') {
        *rc = put_text_of(ctx, t, a) < 0 ? -1 : (put_str(t, "n"), 0);
        return 1;
      }
      which = c == 'i' ? B_PARSE_INT : c == 'f' ? B_PARSE_FLOAT : -1;
      if (which < 0) {
        double d;
        if (JS_ToFloat64(ctx, &d, a) < 0) {
          *rc = -1;
          return 1;
        }
        JSValue n = JS_NewFloat64(ctx, d);
        put_number(ctx, t, n);
        *rc = 0;
        return 1;
      }
      {
        JSValue n = call_builtin(ctx, which, JS_UNDEFINED, 1, &a);
        if (JS_IsException(n)) {
          *rc = -1;
          return 1;
        }
        put_number(ctx, t, n);
        JS_FreeValue(ctx, n);
      }
      *rc = 0;
      return 1;
    case 'j': {
      JSValue j = call_builtin(ctx, B_JSON_STRINGIFY, JS_UNDEFINED, 1, &a);
      if (JS_IsException(j)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        put_str(t, "[Circular]");
        *rc = 0;
      } else {
        *rc = JS_IsUndefined(j) ? (put_str(t, "undefined"), 0) : put_text_of(ctx, t, j);
      }
      JS_FreeValue(ctx, j);
      return 1;
    }
    case 'o':
    case 'O':
      *rc = inspect(ctx, t, a, 0, &seen);
      return 1;
    case 'c':
      *rc = 0;
      return 1;
  }
  return 0;
}

/* The items of one console call as a console shows them; -1 with the
   exception pending. */
static int format_items(JSContext *ctx, struct text *t, int argc, JSValueConst *argv) {
  int next = 1, rc = 0;
  struct seen seen = {0};
  if (argc > 1 && JS_IsString(argv[0])) {
    size_t len = 0;
    const char *f = JS_ToCStringLen(ctx, &len, argv[0]);
    if (f == NULL) return -1;
    size_t from = 0;
    for (size_t j = 0; j + 1 < len && rc == 0; j++) {
      if (f[j] != '%') continue;
      const char c = f[j + 1];
      struct text spec = {0};
      int took = 0;
      if (c == '%') {
        put_str(&spec, "%");
        took = 1;
      } else if (next < argc && put_specifier(ctx, &spec, c, argv[next], &rc)) {
        next++;
        took = 1;
      }
      if (took && rc == 0) {
        put(t, f + from, j - from);
        put(t, spec.p, spec.n);
        from = j + 2;
        j++;
      }
      free(spec.p);
    }
    put(t, f + from, len - from);
    JS_FreeCString(ctx, f);
  } else if (argc > 0) {
    rc = inspect(ctx, t, argv[0], 0, &seen);
  }
  for (; next < argc && rc == 0; next++) {
    put_str(t, " ");
    rc = inspect(ctx, t, argv[next], 0, &seen);
  }
  return rc;
}

/* A value written as it is: a string, or any primitive but a symbol or a
   bigint (which is shown with its "n"). */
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

/* Whether the items need formatting: a value that is not plain, or a first
   string holding a '%' with items after it. */
static int needs_formatting(JSContext *ctx, int argc, JSValueConst *argv) {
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
   when memory ran out on the way (the script sees it, as it would any other
   allocation that failed); anything else thrown on the way (a built-in the
   script broke, say) falls back to each item's string. */
static int write_items(JSContext *ctx, int stream, int argc, JSValueConst *argv) {
  if (have_builtins && needs_formatting(ctx, argc, argv)) {
    const int failed_before = allocation_failed;
    struct text t = {0};
    const int rc = format_items(ctx, &t, argc, argv);
    if (rc == 0 && !t.failed) emit(stream, t.p, t.n);
    free(t.p);
    if (rc == 0 && !t.failed) return 0;
    if (allocation_failed && !failed_before) {
      if (rc == 0) JS_ThrowOutOfMemory(ctx);
      return -1;
    }
    if (rc < 0) JS_FreeValue(ctx, JS_GetException(ctx));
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
   allocation the memory limit refused. An engine that could not even make
   its error object leaves null (or nothing) pending instead: once an
   allocation was refused, the refusal is the diagnosis for such a value
   (a script that caught the refusal and then threw null itself is told as
   out of memory too; it did run out, after all). */
static int out_of_memory(JSContext *ctx, JSValueConst e) {
  if (!allocation_failed) return 0;
  if (JS_IsNull(e) || JS_IsUndefined(e) || JS_IsUninitialized(e)) return 1;
  if (JS_IsString(e)) {
    const char *s = JS_ToCString(ctx, e);
    if (s == NULL) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return 1;
    }
    int yes = strcmp(s, "out of memory") == 0;
    JS_FreeCString(ctx, s);
    return yes;
  }
  if (!JS_IsError(e)) return 0;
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
static void report_to_stderr(JSContext *ctx, JSValueConst e);

static void report(JSContext *ctx, JSValueConst e) {
  if (out_of_memory(ctx, e)) failure_cause = CAUSE_OUT_OF_MEMORY;
  const int first = failure_reason.size == 0;
  reason_recording = first;
  reason_cut = 0;
  report_to_stderr(ctx, e);
  /* Kept whole on stderr: nothing to add. */
  if (first && !reason_cut) failure_reason.size = 0;
  reason_recording = 0;
}

static void report_to_stderr(JSContext *ctx, JSValueConst e) {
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
   jobs are done failed the run.

   Handlers come in any order (allSettled, Promise.all and a loop of .catch
   handle the oldest first), so removal must not search or shift the list:
   the entries sit in an array in rejection order, a handled one is only
   marked (its promise becomes undefined), and an index (open addressing on
   the promise's address, linear probing) finds an entry in constant time.
   The array is compacted when it would grow while half of it is marked. */
struct rejection {
  JSValue promise, reason;
};
static struct rejection *rejections;
static size_t rejections_count, rejections_room, rejections_live;
static uint32_t *rejection_index; /* entry position + 1; 0: empty */
static size_t rejection_index_room; /* a power of two, 0 before the first */
enum { kMaxReported = 10 };

static size_t index_home(JSValueConst promise) {
  uintptr_t p = (uintptr_t)JS_VALUE_GET_PTR(promise);
  return (size_t)(((uint64_t)(p >> 3) * 0x9E3779B97F4A7C15ULL) >> 32) & (rejection_index_room - 1);
}

/* The index's slot of `promise`, or of the empty slot where it would go. */
static size_t index_find(JSValueConst promise) {
  size_t mask = rejection_index_room - 1;
  void *want = JS_VALUE_GET_PTR(promise);
  for (size_t i = index_home(promise);; i = (i + 1) & mask) {
    uint32_t at = rejection_index[i];
    if (at == 0 || JS_VALUE_GET_PTR(rejections[at - 1].promise) == want) return i;
  }
}

/* Empties slot `i`, moving later entries of its run back so that every
   entry stays reachable from its home without tombstones. */
static void index_remove(size_t i) {
  size_t mask = rejection_index_room - 1;
  rejection_index[i] = 0;
  for (size_t j = (i + 1) & mask; rejection_index[j] != 0; j = (j + 1) & mask) {
    size_t home = index_home(rejections[rejection_index[j] - 1].promise);
    /* The entry at j may move to i when its home does not lie in (i, j]. */
    int stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    rejection_index[i] = rejection_index[j];
    rejection_index[j] = 0;
    i = j;
  }
}

/* Drops the marked entries (keeping the order) and rebuilds the index with
   room for twice `room_for` live entries. 0 when memory ran out. */
static int rejections_rebuild(size_t room_for) {
  size_t kept = 0;
  for (size_t i = 0; i < rejections_count; i++) {
    if (!JS_IsUndefined(rejections[i].promise)) rejections[kept++] = rejections[i];
  }
  rejections_count = kept;
  size_t room = 16;
  while (room < 2 * room_for) room *= 2;
  if (room != rejection_index_room) {
    uint32_t *grown = realloc(rejection_index, room * sizeof *rejection_index);
    if (grown == NULL) return 0;
    rejection_index = grown;
    rejection_index_room = room;
  }
  memset(rejection_index, 0, rejection_index_room * sizeof *rejection_index);
  for (size_t i = 0; i < rejections_count; i++) rejection_index[index_find(rejections[i].promise)] = (uint32_t)(i + 1);
  return 1;
}

static void track_rejection(JSContext *ctx, JSValueConst promise, JSValueConst reason, bool is_handled,
                            void *opaque) {
  (void)opaque;
  if (is_handled) {
    if (rejections_live == 0) return;
    size_t slot = index_find(promise);
    uint32_t at = rejection_index[slot];
    if (at == 0) return;
    struct rejection *r = &rejections[at - 1];
    index_remove(slot);
    JS_FreeValue(ctx, r->promise);
    JS_FreeValue(ctx, r->reason);
    r->promise = JS_UNDEFINED;
    r->reason = JS_UNDEFINED;
    rejections_live--;
    return;
  }
  if (rejections_count == rejections_room || 2 * (rejections_live + 1) > rejection_index_room) {
    if (rejections_count == rejections_room && 2 * rejections_live >= rejections_count) {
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
    if (!rejections_rebuild(2 * (rejections_live + 1))) {
      allocation_failed = 1;
      return;
    }
  }
  rejections[rejections_count].promise = JS_DupValue(ctx, promise);
  rejections[rejections_count].reason = JS_DupValue(ctx, reason);
  rejection_index[index_find(promise)] = (uint32_t)(rejections_count + 1);
  rejections_count++;
  rejections_live++;
}

/* Reports what is left unhandled; 1 when anything was. */
static int report_rejections(JSContext *ctx) {
  if (rejections_live == 0) return 0;
  size_t shown = 0;
  for (size_t i = 0; i < rejections_count && shown < kMaxReported; i++) {
    if (JS_IsUndefined(rejections[i].promise)) continue;
    report(ctx, rejections[i].reason);
    shown++;
  }
  if (rejections_live > kMaxReported) {
    char line[96];
    snprintf(line, sizeof line, "(%zu more unhandled promise rejections)\n", rejections_live - kMaxReported);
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
  take_builtins(ctx);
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
  failure_reason.size = 0;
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
