// Sandbox: the Python face of the code sandbox. The constructor hands its
// arguments to the core, which picks and builds one provider (the embedded
// WebAssembly sandbox or the remote HTTP sandbox; sandbox/config.h); the
// methods forward to it and turn its records into dicts. Every
// awaitable holds its own reference to the provider.
//
// Building the embedded provider loads the wasmtime engine library (the one
// the `wasmtime` wheel ships, found without importing the package; users get
// it with the `kavro-core[sandbox]` extra); importing the module never does.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/json.h"
#include "binding/members.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "binding/shared_ref.h"
#include "registration.h"
#include "sandbox/config.h"
#include "sandbox/providers/wasm.h"
#include "sandbox/types.h"
#include "util/utf8.h"

namespace kavro::python {

namespace b = kavro::binding;
namespace sb = kavro::sandbox;

namespace {

// The C++ state boxed inside each Python Sandbox object. sandbox_new fills it once and the methods
// here only read it, so several calls on one object can share it without changing it.
struct SandboxState {
  // Shared, not unique: provider_of copies this pointer for each operation, so work still running
  // keeps the provider alive after the Python object is deallocated.
  std::shared_ptr<sb::SandboxProvider> provider;
  // Kept beside the provider so that repr and the `backend` attribute answer from a plain field.
  // The default is only a placeholder, as sandbox_new always passes the provider's own kind.
  sb::SandboxBackendKind kind = sb::SandboxBackendKind::Wasm;
};

// A failed operation, already worded for Python ("read_file failed: ...").
struct CallError {
  // Complete message, operation name included; worded() builds it, so nothing has to be added when
  // it becomes an exception.
  std::string text;
  const std::string& to_string() const { return text; }
};
// Chooses the exception class for a failed operation. The argument is ignored: whatever the cause,
// an awaitable that fails through CallError raises RuntimeError, while bad arguments are raised
// directly by the method before any work starts.
PyObject* runtime_error(const CallError&) { return PyExc_RuntimeError; }

// What each operation hands to the awaitable layer: the core's record on success, or an error
// whose text is ready for Python.
template <class T>
using CallResult = std::expected<T, CallError>;

// --- dict building -------------------------------------------------------------------

bool put(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the caller's reference to `value` whether it succeeds or fails. A null value means
  // that the conversion producing it failed with its exception set, so returning false lets
  // callers nest conversions directly and chain the calls with ||, stopping at the first failure.
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes a reference of its own instead of stealing ours. Without this
  // release every stored value would leak, and it has to happen on failure too.
  Py_DECREF(value);
  return rc == 0;
}

// An absent text becomes None rather than an empty string, so Python code can test
// `result["error"] is None`.
PyObject* optional_text(const std::optional<std::string>& v) { return v ? b::to_python(*v) : b::none(); }

// Runs with the interpreter lock held, as the result converter of the execute_code awaitable. A
// run that ended badly but produced a record still arrives here, with its exit_code and error as
// entries; only a CallError raises.
PyObject* execute_dict(sb::ExecuteCodeResult r) {
  // The owning reference frees a half-filled dict on the early return, along with the values
  // already stored in it.
  b::Ref d = b::Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "stdout", b::to_python(r.stdout_text)) || !put(d.get(), "stderr", b::to_python(r.stderr_text)) ||
      !put(d.get(), "exit_code", b::to_python(r.exit_code)) ||
      !put(d.get(), "execution_time_ms", b::to_python(r.execution_time_ms)) ||
      !put(d.get(), "error", optional_text(r.error))) {
    return nullptr;
  }
  return d.release();
}

// Converter for both write routes, embedded and generic. As in execute_dict, a null return leaves
// the Python exception of the failed step in place.
PyObject* write_dict(sb::WriteFileResult r) {
  b::Ref d = b::Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "success", b::to_python(r.success)) || !put(d.get(), "path", b::to_python(r.path)) ||
      !put(d.get(), "size", b::to_python(r.size)) || !put(d.get(), "error", optional_text(r.error))) {
    return nullptr;
  }
  return d.release();
}

// A read's content as the bytes object its caller gets, made on the reading
// thread at the file's size and filled there, without the GIL: the loop's
// thread then only takes it over (no copy, no second copy in memory).
class BytesBuffer final : public sb::ContentBuffer {
 public:
  // Looks up the address and length once, so that data() and size() can serve the filling thread
  // from plain fields. A bytes object never moves its storage, so the address holds for as long as
  // the object is referenced.
  explicit BytesBuffer(b::SharedRef bytes) : bytes_(std::move(bytes)) {
    data_ = PyBytes_AsString(bytes_.get());
    size_ = static_cast<std::size_t>(PyBytes_Size(bytes_.get()));
  }
  char* data() override { return data_; }
  std::size_t size() const override { return size_; }
  PyObject* take() { return bytes_.take(); }  // with the GIL

  // The buffer factory that wasm_read_task passes to the embedded read. It returns nullptr instead
  // of raising, since it runs on a thread with no Python caller to receive an exception;
  // content_of then builds the bytes from the record's own content.
  static std::shared_ptr<sb::ContentBuffer> make(std::size_t size) {
    // Python sizes are signed. A larger value would turn negative in the cast below and be refused
    // by PyBytes_FromStringAndSize.
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return nullptr;
    // Declared outside the lambda so that the new object outlives the locked section. The
    // interpreter lock is held just for the allocation, and other Python threads can run while the
    // file is being read.
    b::SharedRef made;
    b::with_gil([&] {
      // Uninitialised: the read fills every byte before anyone sees it.
      made = b::SharedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      if (!made) PyErr_Clear();  // the read falls back to its own memory
    });
    if (!made) return nullptr;
    return std::make_shared<BytesBuffer>(std::move(made));
  }

 private:
  b::SharedRef bytes_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Picks the cheapest source for the content. If the read filled a BytesBuffer, its object is
// handed over as it is; if there is no buffer, or one of another type, the cast gives null (it
// accepts a null pointer) and the bytes are made from r.content. The parameter is a non-const
// reference because taking the object changes the record.
PyObject* content_of(sb::ReadFileResult& r) {
  if (auto* filled = dynamic_cast<BytesBuffer*>(r.buffer.get())) {
    if (PyObject* bytes = filled->take()) return bytes;
  }
  return b::bytes_of(r.content);
}

// Converter for both read routes. content_of may empty the record's buffer, so it must be called
// once per record; the by-value parameter makes this record the converter's own.
PyObject* read_dict(sb::ReadFileResult r) {
  b::Ref d = b::Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "path", b::to_python(r.path)) || !put(d.get(), "content", content_of(r)) ||
      !put(d.get(), "size", b::to_python(r.size)) || !put(d.get(), "is_dir", b::to_python(r.is_dir)) ||
      !put(d.get(), "error", optional_text(r.error))) {
    return nullptr;
  }
  return d.release();
}

// Builds the entry list first and the outer dict around it, so two files give `files` as a list of
// two dicts in the order the provider reported them. `total` is the provider's figure and is not
// computed from the list.
PyObject* list_dict(sb::ListFilesResult r) {
  b::Ref files = b::Ref::steal(PyList_New(0));
  if (!files) return nullptr;
  for (const auto& f : r.files) {
    // PyList_Append adds its own reference, so this one is dropped at the end of each pass.
    // Storing the item with put's stealing convention instead would release it twice.
    b::Ref item = b::Ref::steal(PyDict_New());
    if (!item || !put(item.get(), "name", b::to_python(f.name)) || !put(item.get(), "path", b::to_python(f.path)) ||
        !put(item.get(), "size", b::to_python(f.size)) || !put(item.get(), "is_dir", b::to_python(f.is_dir)) ||
        !put(item.get(), "mode", b::to_python(f.mode)) || !put(item.get(), "mod_time", b::to_python(f.mod_time)) ||
        PyList_Append(files.get(), item.get()) != 0) {
      return nullptr;
    }
  }
  b::Ref d = b::Ref::steal(PyDict_New());
  // files.release() is evaluated only once the earlier entries are stored. If one of them fails,
  // the list still belongs to `files` and is freed there; after the release, put owns it and drops
  // it even when the insertion fails.
  if (!d || !put(d.get(), "path", b::to_python(r.path)) || !put(d.get(), "total", b::to_python(r.total)) ||
      !put(d.get(), "files", files.release()) || !put(d.get(), "error", optional_text(r.error))) {
    return nullptr;
  }
  return d.release();
}

// `backend_kind` is the text of the kind the health record carries, in the same spelling that the
// `backend` attribute uses, so the two can be compared as strings.
PyObject* health_dict(sb::SandboxHealthResult r) {
  b::Ref d = b::Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "status", b::to_python(r.status)) || !put(d.get(), "sandbox_id", b::to_python(r.sandbox_id)) ||
      !put(d.get(), "uptime_ms", b::to_python(r.uptime_ms)) ||
      !put(d.get(), "backend_kind", b::to_python(sb::to_text(r.backend_kind))) ||
      !put(d.get(), "error", optional_text(r.error))) {
    return nullptr;
  }
  return d.release();
}

// --- the operations as tasks over a shared provider ------------------------------------

template <class T>
CallResult<T> worded(Result<T> r, std::string_view what) {
  // Joins the operation's name and the core's message: with `what` "read_file" and the core error
  // "not found", the caller sees "read_file failed: not found".
  if (!r) return std::unexpected(CallError{fmt::format("{} failed: {}", what, r.error().to_string())});
  // Moves the record out of the by-value argument, so large outputs or file contents are not
  // copied on the way to the converter.
  return std::move(*r);
}

// The parameters are taken by value so that they live in the coroutine's frame. The Python method
// returns as soon as the awaitable exists, so references to its locals would dangle; the frame's
// shared pointer also keeps the provider alive across the co_await. The other tasks below follow
// the same rule.
rt::Task<CallResult<sb::ExecuteCodeResult>> execute_task(std::shared_ptr<sb::SandboxProvider> p,
                                                        sb::ExecuteCodeRequest request) {
  co_return worded(co_await p->execute_code(std::move(request)), "execute_code");
}
rt::Task<CallResult<sb::WriteFileResult>> write_task(std::shared_ptr<sb::SandboxProvider> p,
                                                    sb::WriteFileRequest request) {
  co_return worded(co_await p->write_file(std::move(request)), "write_file");
}
// Takes the concrete WasmSandbox because the call that accepts a cancel gate is made on that type.
// The gate is shared with the awaitable side, which is how a cancel() and the write agree on which
// of them came first.
rt::Task<CallResult<sb::WriteFileResult>> wasm_write_task(std::shared_ptr<sb::providers::wasm::WasmSandbox> p,
                                                         sb::WriteFileRequest request,
                                                         std::shared_ptr<rt::CancelGate> gate) {
  co_return worded(co_await p->write_file(std::move(request), std::move(gate)), "write_file");
}
rt::Task<CallResult<sb::ReadFileResult>> read_task(std::shared_ptr<sb::SandboxProvider> p, std::string path) {
  co_return worded(co_await p->read_file(std::move(path)), "read_file");
}
// Differs from read_task in passing BytesBuffer::make, which lets the read fill a Python bytes
// object directly. read_dict handles the records of both.
rt::Task<CallResult<sb::ReadFileResult>> wasm_read_task(std::shared_ptr<sb::providers::wasm::WasmSandbox> p,
                                                       std::string path) {
  co_return worded(co_await p->read_file(std::move(path), &BytesBuffer::make), "read_file");
}
rt::Task<CallResult<bool>> delete_task(std::shared_ptr<sb::SandboxProvider> p, std::string path, bool recursive) {
  co_return worded(co_await p->delete_file(std::move(path), recursive), "delete_file");
}
// Same pattern as wasm_write_task: the gate travels with the deletion so that a cancel can reach
// it midway.
rt::Task<CallResult<bool>> wasm_delete_task(std::shared_ptr<sb::providers::wasm::WasmSandbox> p, std::string path,
                                           bool recursive, std::shared_ptr<rt::CancelGate> gate) {
  co_return worded(co_await p->delete_file(std::move(path), recursive, std::move(gate)), "delete_file");
}
rt::Task<CallResult<sb::ListFilesResult>> list_task(std::shared_ptr<sb::SandboxProvider> p, std::string path,
                                                   bool recursive) {
  co_return worded(co_await p->list_files(std::move(path), recursive), "list_files");
}
// The wording differs from the method's name: a failure reads "health check failed: ...", while
// the Python method is `health`.
rt::Task<CallResult<sb::SandboxHealthResult>> health_task(std::shared_ptr<sb::SandboxProvider> p) {
  co_return worded(co_await p->health(), "health check");
}

// --- construction: the core picks and builds the provider (sandbox/config.h) ---------

// The installed `wasmtime` package's version from its metadata; empty when it
// cannot be read (the core then does not judge it).
std::string wheel_wasmtime_version() {
  // Needs the interpreter lock. Reading the version from the distribution's metadata avoids
  // importing the package itself.
  b::Ref metadata = b::Ref::steal(PyImport_ImportModule("importlib.metadata"));
  // When the import failed, the call is skipped and `version` stays empty, so no Python code runs
  // with an exception pending.
  b::Ref version = metadata ? b::Ref::steal(PyObject_CallMethod(metadata.get(), "version", "s", "wasmtime")) : b::Ref();
  if (!version || !PyUnicode_Check(version.get())) {
    // Covers both ways to get here: a pending exception, such as the one for a package that is not
    // installed, and a value that is not a str, where there is nothing to clear. An exception left
    // set would surface later in a constructor that otherwise succeeded.
    PyErr_Clear();
    return {};
  }
  return b::strict_text(version.get()).value_or(std::string());
}

// The engine library inside the installed `wasmtime` wheel and the wheel's
// version, located without importing the package. nullopt when the package
// is not installed (the core then tries its own fallbacks and reports what it
// could not load).
std::optional<sb::PackagedEngine> wheel_wasmtime_library() {
  // Each step below clears its exception before giving up, because a missing wheel is an ordinary
  // answer here and must not leave an error behind for sandbox_new.
  b::Ref util = b::Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) {
    PyErr_Clear();
    return std::nullopt;
  }
  b::Ref spec = b::Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wasmtime"));
  // find_spec reports a missing package by returning None and other trouble by raising; both count
  // as having no packaged engine.
  if (!spec || spec.get() == Py_None) {
    PyErr_Clear();
    return std::nullopt;
  }
  b::Ref origin = b::Ref::steal(PyObject_GetAttrString(spec.get(), "origin"));
  // `origin` is the path of the package's __init__.py. It can be None, for example for a namespace
  // package, which is a bare directory without that file.
  if (!origin || !PyUnicode_Check(origin.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> origin_text = b::strict_text(origin.get());
  if (!origin_text) return std::nullopt;
  const std::string& init = *origin_text;
  auto slash = init.rfind('/');
  // Without a slash there is no directory to build the library's path from.
  if (slash == std::string::npos) return std::nullopt;
#if defined(__aarch64__)
  // Fixed when the extension is compiled: the engine must match the architecture of the process
  // that loads it. Each target other than aarch64 takes the x86_64 name.
  constexpr const char* kPlatform = "linux-aarch64";
#else
  constexpr const char* kPlatform = "linux-x86_64";
#endif
  // With origin "/site/wasmtime/__init__.py" the last slash cuts it to "/site/wasmtime", giving
  // "/site/wasmtime/linux-x86_64/_libwasmtime.so". The path is only composed here; nothing checks
  // that the file exists.
  return sb::PackagedEngine{fmt::format("{}/{}/_libwasmtime.so", init.substr(0, slash), kPlatform),
                            wheel_wasmtime_version()};
}

// The names are matched by position with the output variables in sandbox_new's parse_tuple call,
// so a parameter added or moved here must be added or moved there as well. The class's signature
// text comes from this object too.
const b::Params kSandboxNew("Sandbox",
                            {"backend=None", "endpoint=None", "sandbox_id=None", "api_key=None", "bearer_token=None",
                             "timeout_secs=None", "api_prefix=None", "quickjs_wasm_path=None"});
// The whole construction happens in tp_new. An object is made only after its provider was built,
// so the methods can use the provider without a null check.
PyObject* sandbox_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    sb::SandboxSettings s;
    if (!b::parse_tuple(kSandboxNew, args, kwargs, s.backend, s.endpoint, s.sandbox_id, s.api_key, s.bearer_token,
                        s.timeout_secs, s.api_prefix, s.quickjs_wasm_path)) {
      return nullptr;
    }
    // The wheel lookup is passed as a function, not called, which leaves it to the core whether
    // the installed package is searched at all.
    auto provider = sb::build_provider(std::move(s), wheel_wasmtime_library);
    if (!provider) {
      // Settings the core refuses are the caller's mistake and raise ValueError. A failure at
      // another stage, with settings that were accepted, raises RuntimeError.
      const bool refused = provider.error().stage == sb::SandboxBuildError::Stage::Configuration;
      return b::raise(refused ? PyExc_ValueError : PyExc_RuntimeError, provider.error().text);
    }
    // Read before the next line moves the provider out. Inside that braced list the move comes
    // first, so asking for the kind there would go through an emptied pointer.
    const sb::SandboxBackendKind kind = (*provider)->backend_kind();
    return b::make_instance(type, SandboxState{std::move(*provider), kind});
  });
}

// --- methods -------------------------------------------------------------------------

std::shared_ptr<sb::SandboxProvider> provider_of(PyObject* self) { return b::unbox<SandboxState>(self).provider; }

// The defaults in this text are repeated as the initial values of the variables in
// sandbox_execute_code; change both together.
const b::Params kSandboxExecuteCode("execute_code",
                                    {"code", "language=\"javascript\"", "timeout_ms=30000", "env=None"});
// Checks the arguments before any work starts, so a wrong language raises at the call itself and
// not when the awaitable is awaited. The embedded backend then gets the request by callback, and
// other providers through a coroutine task.
PyObject* sandbox_execute_code(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    sb::ExecuteCodeRequest request;
    std::string language = "javascript";
    uint64_t timeout_ms = 30000;
    std::optional<b::StrMap> env;
    if (!b::parse(kSandboxExecuteCode, args, nargs, kwnames, request.code, language, timeout_ms, env)) return nullptr;
    // Makes the names case-insensitive: "JS" becomes "js" and selects JavaScript. The error below
    // therefore quotes the lower-cased name. Accepting a name here does not mean the backend runs
    // it; that is left to the provider.
    std::string lower = utf8::to_lower(language);
    if (lower == "javascript" || lower == "js") {
      request.language = sb::Language::JavaScript;
    } else if (lower == "python" || lower == "py") {
      request.language = sb::Language::Python;
    } else if (lower == "bash" || lower == "sh") {
      request.language = sb::Language::Bash;
    } else {
      return b::raise(PyExc_ValueError,
                      fmt::format("Unknown language: '{}'. Use 'javascript', 'python', or 'bash'.", lower));
    }
    request.timeout_ms = timeout_ms;
    // None leaves the request's map as it was constructed; a dict replaces it.
    if (env) request.env = sb::EnvMap(env->begin(), env->end());
    auto provider = provider_of(self);
    // The cast shares ownership with `provider` and gives null for another backend, which then
    // falls through to the generic route at the end.
    if (auto wasm = std::dynamic_pointer_cast<sb::providers::wasm::WasmSandbox>(provider)) {
      // Straight onto the run pool and from there back to the loop.
      auto start = [&wasm, &request](std::stop_token stop, auto done) {
        // `start` captures locals by reference and moves the request out, so it has to run during
        // the to_awaitable_from call below, and once only.
        wasm->submit_code(std::move(request), std::move(stop),
                          [done = std::move(done)](kavro::Result<sb::ExecuteCodeResult> r) mutable noexcept {
                            // No coroutine wraps this route, so the error is worded here, giving
                            // the same "execute_code failed: ..." text as execute_task. The
                            // callback is noexcept: an exception escaping it would end the
                            // process.
                            done(worded(std::move(r), "execute_code"));
                          });
      };
      // A guest's run gives nothing but its result: once nobody can read it
      // (the awaitable dropped, its loop closed), the guest is stopped. A
      // cancel() stops it in that call: a guest burns a core until it does.
      return b::to_awaitable_from<sb::ExecuteCodeResult, CallError>(start, execute_dict, runtime_error,
                                                                     b::WhenAbandoned::Stop, true);
    }
    return b::to_awaitable(execute_task(std::move(provider), std::move(request)), execute_dict, runtime_error);
  });
}

const b::Params kSandboxWriteFile("write_file", {"path", "content"});
PyObject* sandbox_write_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    sb::WriteFileRequest request;
    // A borrowed pointer: this function never releases it, and work that outlives the call needs a
    // reference of its own or a copy.
    PyObject* content = nullptr;
    if (!b::parse(kSandboxWriteFile, args, nargs, kwnames, request.path, content)) return nullptr;
    if (PyBytes_Check(content)) {
      // Immutable: the write reads the caller's bytes where they are, holding
      // a reference until it is done, rather than copying them here, on the
      // loop's thread.
      char* data = nullptr;
      Py_ssize_t size = 0;
      // Passing a size pointer makes embedded zero bytes acceptable; without one, Python raises
      // ValueError for content that contains them.
      if (PyBytes_AsStringAndSize(content, &data, &size) != 0) return nullptr;
      // The string_view made next owns nothing, so this holder travels with it in the request.
      // Without it, the bytes could be freed while the write still reads them, for example when
      // the caller passed a temporary.
      auto keep = std::make_shared<b::SharedRef>(b::SharedRef::borrow(content));
      request.content = sb::WriteContent(std::string_view(data, static_cast<std::size_t>(size)), std::move(keep));
    } else {
      // Anything else may change while the write runs: copied.
      b::ByteArg copy;
      if (!b::load(content, "content", copy)) return nullptr;
      // Moves the private copy into the request, so the buffer is copied once at most on this side
      // and later changes by the caller have no effect on the write.
      request.content = std::move(copy.data);
    }
    // Octal: read and write for the owner, read for group and others. The Python method has no
    // parameter for it.
    request.mode = 0644;
    auto provider = provider_of(self);
    if (auto wasm = std::dynamic_pointer_cast<sb::providers::wasm::WasmSandbox>(provider)) {
      // The write commits right before it changes the file: a cancel() before
      // that stops it for good, one after it returns False and the write's
      // outcome comes as usual.
      auto make = [&wasm, &request](std::shared_ptr<rt::CancelGate> gate) {
        // Like `start` in sandbox_execute_code, this moves from captured locals, so it must be
        // called once and before the method returns. After that the coroutine frame owns the
        // pointer, the request and the gate.
        return wasm_write_task(std::move(wasm), std::move(request), std::move(gate));
      };
      return b::to_awaitable_gated<sb::WriteFileResult, CallError>(make, write_dict, runtime_error);
    }
    return b::to_awaitable(write_task(std::move(provider), std::move(request)), write_dict, runtime_error);
  });
}

const b::Params kSandboxReadFile("read_file", {"path"});
// Both routes return the same dict and differ in how the content reaches it. Neither has a cancel
// gate, since a read leaves no change in the workspace for a cancel to prevent.
PyObject* sandbox_read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string path;
    if (!b::parse(kSandboxReadFile, args, nargs, kwnames, path)) return nullptr;
    auto provider = provider_of(self);
    if (auto wasm = std::dynamic_pointer_cast<sb::providers::wasm::WasmSandbox>(provider)) {
      return b::to_awaitable(wasm_read_task(std::move(wasm), std::move(path)), read_dict, runtime_error);
    }
    return b::to_awaitable(read_task(std::move(provider), std::move(path)), read_dict, runtime_error);
  });
}

const b::Params kSandboxDeleteFile("delete_file", {"path", "recursive=False"});
PyObject* sandbox_delete_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string path;
    bool recursive = false;
    if (!b::parse(kSandboxDeleteFile, args, nargs, kwnames, path, recursive)) return nullptr;
    // The flag becomes the awaitable's result, so a deletion that found nothing gives False
    // without raising; only an error from the provider raises.
    auto as_bool = [](bool deleted) { return b::to_python(deleted); };
    auto provider = provider_of(self);
    if (auto wasm = std::dynamic_pointer_cast<sb::providers::wasm::WasmSandbox>(provider)) {
      // A cancelled delete stops between two entries before cancel() returns.
      auto make = [&wasm, &path, recursive](std::shared_ptr<rt::CancelGate> gate) {
        // `path` and the provider are moved out through references, while `recursive` is captured
        // by value. As with the write, the factory can run only once.
        return wasm_delete_task(std::move(wasm), std::move(path), recursive, std::move(gate));
      };
      return b::to_awaitable_gated<bool, CallError>(make, as_bool, runtime_error);
    }
    return b::to_awaitable(delete_task(std::move(provider), std::move(path), recursive), as_bool, runtime_error);
  });
}

const b::Params kSandboxListFiles("list_files", {"path=\".\"", "recursive=False"});
PyObject* sandbox_list_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    // Matches the default in kSandboxListFiles: with no argument the listing starts at ".".
    std::string path = ".";
    bool recursive = false;
    if (!b::parse(kSandboxListFiles, args, nargs, kwnames, path, recursive)) return nullptr;
    // One route for all backends: the listing goes through the provider's common interface, with
    // no special case for the embedded sandbox.
    return b::to_awaitable(list_task(provider_of(self), std::move(path), recursive), list_dict, runtime_error);
  });
}

PyObject* sandbox_health(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    return b::to_awaitable(health_task(provider_of(self)), health_dict, runtime_error);
  });
}

// Answers directly with a dict instead of an awaitable. The reference into the provider stays
// valid because the caller keeps `self`, and with it the provider, alive for the length of the
// call.
PyObject* sandbox_capabilities(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    const sb::SandboxCapabilities& c = b::unbox<SandboxState>(self).provider->capabilities();
    b::Ref languages =
        b::Ref::steal(b::list_of(c.languages, [](sb::Language l) { return b::to_python(sb::to_text(l)); }));
    if (!languages) return nullptr;
    b::Ref d = b::Ref::steal(PyDict_New());
    // Hands the finished language list to put, which owns it from here; the same order of
    // ownership as for the file list in list_dict.
    if (!d || !put(d.get(), "languages", languages.release()) ||
        !put(d.get(), "supports_commands", b::to_python(c.supports_commands)) ||
        !put(d.get(), "supports_git", b::to_python(c.supports_git)) ||
        !put(d.get(), "supports_preview_url", b::to_python(c.supports_preview_url)) ||
        !put(d.get(), "supports_streaming", b::to_python(c.supports_streaming)) ||
        !put(d.get(), "supports_snapshots", b::to_python(c.supports_snapshots)) ||
        !put(d.get(), "has_network_access", b::to_python(c.has_network_access))) {
      return nullptr;
    }
    return d.release();
  });
}

// Getter conversion for the `backend` member in the class table below; it reads the stored kind,
// as sandbox_repr does.
PyObject* backend_text(sb::SandboxBackendKind kind) { return b::to_python(sb::to_text(kind)); }

// Gives, for example, "Sandbox(backend='wasm')". The endpoint, the API key and the bearer token
// stay out of the text.
PyObject* sandbox_repr(PyObject* self) {
  return b::guard([&] {
    return b::to_python(fmt::format("Sandbox(backend='{}')", sb::to_text(b::unbox<SandboxState>(self).kind)));
  });
}

// Joins the functions above into the Python class. The size, the deallocator and the unbox calls
// must all name SandboxState: with a different type in one of them, the object's memory would be
// read or destroyed as something it is not.
const b::ClassDef kSandbox{
    "kavro._core",
    "Sandbox",
    kSandboxNew.signature(),
    "Python sandbox backed by the core's sandbox module.\n\n"
    "Offers sandboxed code execution and workspace file operations. The backend is chosen at\n"
    "construction: an endpoint selects the remote HTTP sandbox; backend \"wasm\" the embedded\n"
    "WebAssembly (QuickJS) sandbox.\n\n"
    "Every method but capabilities() returns an awaitable: an asyncio future of the running\n"
    "event loop (call it from a coroutine), whose work starts at the call.",
    sizeof(b::Boxed<SandboxState>),
    sandbox_new,
    b::dealloc_boxed<SandboxState>,
    {
        b::fast_method(kSandboxExecuteCode, sandbox_execute_code,
                       "Execute code in the sandbox.\n\n"
                       "Args:\n"
                       "    code: The source code to run\n"
                       "    language: \"javascript\"; the remote backend also runs \"python\" and \"bash\"\n"
                       "        (capabilities()[\"languages\"] lists what a backend runs)\n"
                       "    timeout_ms: Time budget in milliseconds of wall-clock time, counted from the\n"
                       "        start of the run; a run still going then is stopped (exit_code -1,\n"
                       "        error \"execution timed out (<timeout_ms>ms limit)\"), even before its\n"
                       "        first statement (timeout_ms=0)\n"
                       "    env: Environment variables as a dict, or None\n\n"
                       "Returns:\n"
                       "    An awaitable of a dict with stdout, stderr, exit_code, execution_time_ms, error\n\n"
                       "Embedded (\"wasm\") backend: every run is a fresh QuickJS interpreter with the\n"
                       "standard built-ins, console.log/info/debug and print (to stdout),\n"
                       "console.error/warn (to stderr), performance.now() and Math.random(). console\n"
                       "prints strings and numbers as they are and other values as the usual\n"
                       "JavaScript consoles do ({ a: 1, b: [ 1, 2 ] }), with %s %d %i %f %j %o %O in a\n"
                       "first string. Promises settle before the run ends; one rejected with no\n"
                       "handler by then fails the run as an uncaught exception does (exit_code 1,\n"
                       "\"Uncaught <error>\" and its stack on stderr). The script reaches nothing\n"
                       "else: no file (neither the workspace of write_file/read_file nor any other),\n"
                       "no network, no timers (setTimeout), no \"std\" or \"os\" module, so neither\n"
                       "`env` nor the host's environment can be read from JavaScript. stdout and\n"
                       "stderr keep at most 1048576 bytes (1 MiB) each: output past that is cut off\n"
                       "without a sign, and exit_code and error are those of the run. A run that\n"
                       "runs out of memory, or whose code alone does not fit in it, says so in\n"
                       "error. A run whose awaitable nobody holds any more, or whose event loop was\n"
                       "closed, is stopped, whether or not that loop still runs."),
        b::fast_method(kSandboxWriteFile, sandbox_write_file,
                       "Write a file to the workspace (path relative to the workspace root).\n\n"
                       "content: bytes, bytearray, any buffer of bytes (memoryview, array('B'), a\n"
                       "NumPy uint8 array) or a sequence of ints 0..255.\n\n"
                       "Embedded backend: a file with other links is written in place under its\n"
                       "lock (flock); while another program holds that lock the write waits, at\n"
                       "most 30 s, then fails naming the holder, and the file keeps its old\n"
                       "content. Cancelling the awaitable (fut.cancel(), a cancelled task) stops\n"
                       "the write for good, parent directories it made included, unless its\n"
                       "content is already going in place: then cancel() returns False and the\n"
                       "result comes as usual. A task, wait_for or asyncio.timeout cannot refuse\n"
                       "a cancellation: cancelled once the content is going in place, the caller\n"
                       "gets CancelledError (or TimeoutError) while the write still completes, as\n"
                       "fut.cancel() returning False would have told. A file written in place\n"
                       "takes its content while it goes in place, so for it that window is the\n"
                       "whole write.\n\n"
                       "Returns an awaitable of a dict with success, path, size, error."),
        b::fast_method(kSandboxReadFile, sandbox_read_file,
                       "Read a file of the workspace; the content comes back as bytes.\n\n"
                       "Returns an awaitable of a dict with path, content, size, is_dir, error."),
        b::fast_method(kSandboxDeleteFile, sandbox_delete_file,
                       "Delete a file or directory (recursive for whole directories).\n\n"
                       "Returns an awaitable of True if something was deleted, else False.\n"
                       "Embedded backend: a cancelled recursive delete stops between two entries\n"
                       "(what it removed stays removed) and leaves the named directory in place."),
        b::fast_method(kSandboxListFiles, sandbox_list_files,
                       "List a directory of the workspace, optionally recursively.\n\n"
                       "Returns an awaitable of a dict with path, files (dicts with name, path, size,\n"
                       "is_dir, mode, mod_time), total, error."),
        b::noargs_method("health", sandbox_health,
                         "Check the sandbox's health.\n\n"
                         "Returns an awaitable of a dict with status, sandbox_id, uptime_ms, backend_kind,\n"
                         "error."),
        b::noargs_method("capabilities", sandbox_capabilities, "Get the sandbox's capabilities as a dict."),
    },
    {
        b::member<&SandboxState::kind, backend_text>("backend", "The backend in use: \"wasm\" or \"remote\""),
    },
    {
        {Py_tp_repr, reinterpret_cast<void*>(sandbox_repr)},
    },
};

}  // namespace

// The one function here visible outside the source file; everything else sits in the unnamed
// namespace and is reached through kSandbox.
bool register_sandbox(PyObject* module) { return b::add_class(module, kSandbox); }

}  // namespace kavro::python
