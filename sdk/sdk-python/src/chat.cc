// The submodule kavro._core.chat: Slack event parsing, webhook verification,
// Slack Web API request builders and the streaming message buffer, as Python
// classes and functions. Every record class wraps one core value and hands out
// fresh Python objects from its getters, so nothing a caller mutates reaches
// the record. Calls are synchronous, hold the GIL throughout and do no I/O.
// Every core error becomes ValueError with the error's own text; a wrong
// signature is an answer (False), not an error.
//
// The submodule is a plain module object attached to _core as an attribute;
// it is deliberately not entered in sys.modules.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/members.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "chat/adapter.h"
#include "chat/message_buffer.h"
#include "chat/request_builder.h"
#include "chat/types.h"
#include "chat/webhook.h"
#include "registration.h"
#include "util/utf8.h"

namespace b = kavro::binding;
namespace chat = kavro::chat;

namespace {

// The submodule object is named "chat"; its classes carry the path users reach
// them by, so they print as kavro._core.chat.<Name>.
constexpr const char* kModule = "chat";
constexpr const char* kClassModule = "kavro._core.chat";
// The repr of a message shows at most this many bytes of its content.
constexpr std::size_t kReprContentBytes = 50;

// These declarations come first because the getters and helpers below name a ClassDef before its
// definition appears, as platform_of does with kPlatform. A const object without extern would need
// its initializer here. The functions read the definitions when Python calls them, long after all
// of them have been initialized, so the order among the definitions themselves does not matter for
// them.
extern const b::ClassDef kPlatform;
extern const b::ClassDef kChatUser;
extern const b::ClassDef kAttachment;
extern const b::ClassDef kChatMessage;
extern const b::ClassDef kChatEvent;
extern const b::ClassDef kPlatformRequest;
extern const b::ClassDef kStreamingMessageBuffer;

// Accepts whatever converts to string_view, which lets the names returned by platform_name and
// event_type share one path to a Python str.
PyObject* str_of(std::string_view s) { return b::to_python(s); }

// E can be any core error type with a to_string() method; parse, verification and request errors
// all pass through here. The result goes straight back to the caller as its own return value, so
// `return value_error(...)` both sets the exception and ends the binding function.
template <class E>
PyObject* value_error(const E& error) {
  return b::raise(PyExc_ValueError, error.to_string());
}

// --- Platform ------------------------------------------------------------------
PyObject* platform_of(chat::Platform p) { return b::make_instance(kPlatform, p); }

// Platform.slack() is a call rather than a class constant, and each call asks make_instance for an
// object. Python code should therefore compare platforms with ==, which the richcompare slot of
// kPlatform answers by value, and not with `is`.
PyObject* platform_slack(PyObject*, PyObject*) {
  return b::guard([] { return platform_of(chat::Platform::Slack); });
}
PyObject* platform_discord(PyObject*, PyObject*) {
  return b::guard([] { return platform_of(chat::Platform::Discord); });
}
PyObject* platform_teams(PyObject*, PyObject*) {
  return b::guard([] { return platform_of(chat::Platform::Teams); });
}
PyObject* platform_telegram(PyObject*, PyObject*) {
  return b::guard([] { return platform_of(chat::Platform::Telegram); });
}

const b::Params kPlatformFromStr("from_str", {"s"});
// The string is converted first, so a wrong argument type fails in b::parse before the name is
// looked up. The error of platform_from_str is already message text and goes to b::raise directly,
// whereas the other core errors need value_error to call to_string().
PyObject* platform_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string s;
    if (!b::parse(kPlatformFromStr, args, nargs, kwnames, s)) return nullptr;
    auto p = chat::platform_from_str(s);
    if (!p) return b::raise(PyExc_ValueError, p.error());
    return platform_of(*p);
  });
}

// str() gives the bare platform name, while repr() wraps the same name: a name of slack prints as
// slack here and as Platform('slack') there.
PyObject* platform_str(PyObject* self) {
  return b::guard([&] { return str_of(chat::platform_name(b::unbox<chat::Platform>(self))); });
}

PyObject* platform_repr(PyObject* self) {
  return b::guard(
      [&] { return b::to_python(fmt::format("Platform('{}')", chat::platform_name(b::unbox<chat::Platform>(self)))); });
}

// Equality and hash are set together because CPython makes a type unhashable when it defines
// comparison without a hash; dropping the hash slot would stop platforms from being dict keys or
// set members. Both must keep working on the boxed value, so that equal platforms hash alike. The
// entry before dealloc is null where StreamingMessageBuffer has buffer_new, so instances come from
// the static methods and from the getters of other classes.
const b::ClassDef kPlatform{
    kClassModule,
    "Platform",
    nullptr,
    "A chat platform (slack, discord, teams, telegram).",
    sizeof(b::Boxed<chat::Platform>),
    nullptr,
    b::dealloc_boxed<chat::Platform>,
    {
        b::static_method(b::noargs_function("slack", platform_slack)),
        b::static_method(b::noargs_function("discord", platform_discord)),
        b::static_method(b::noargs_function("teams", platform_teams)),
        b::static_method(b::noargs_function("telegram", platform_telegram)),
        b::static_method(b::fast_function(kPlatformFromStr, platform_from_str,
                                          "The platform named `s`; ValueError for an unknown name.")),
    },
    {},
    {{Py_tp_str, reinterpret_cast<void*>(platform_str)},
     {Py_tp_repr, reinterpret_cast<void*>(platform_repr)},
     {Py_tp_richcompare, reinterpret_cast<void*>(b::value_richcompare<chat::Platform>)},
     {Py_tp_hash, reinterpret_cast<void*>(b::value_hash<chat::Platform>)}},
};

// --- ChatUser --------------------------------------------------------------------
PyObject* user_of(const chat::ChatUser& u) { return b::make_instance(kChatUser, u); }

PyObject* user_repr(PyObject* self) {
  return b::guard([&] {
    const auto& u = b::unbox<chat::ChatUser>(self);
    return b::to_python(fmt::format("ChatUser(id='{}', name='{}')", u.id, u.name));
  });
}

// The platform field is an enum with no Python form of its own, so its getter names platform_of as
// the converter; the two strings need none. No constructor function is given: users reach Python
// through user_of, as a message's author or an event's user.
const b::ClassDef kChatUser{
    kClassModule,
    "ChatUser",
    nullptr,
    "A user on a chat platform.",
    sizeof(b::Boxed<chat::ChatUser>),
    nullptr,
    b::dealloc_boxed<chat::ChatUser>,
    {},
    {
        b::member<&chat::ChatUser::id>("id"),
        b::member<&chat::ChatUser::name>("name"),
        b::member<&chat::ChatUser::platform, platform_of>("platform"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(user_repr)}},
};

// --- Attachment ----------------------------------------------------------------
using chat::Attachment;

// Instances are made by attachments_of when a message's attachments are read. The empty slot list
// means there is no custom repr, unlike the other record classes.
const b::ClassDef kAttachment{
    kClassModule,
    "Attachment",
    nullptr,
    "A file attachment.",
    sizeof(b::Boxed<Attachment>),
    nullptr,
    b::dealloc_boxed<Attachment>,
    {},
    {
        b::member<&Attachment::filename>("filename"),
        b::member<&Attachment::mime_type>("mime_type"),
        b::member<&Attachment::url>("url"),
        b::member<&Attachment::size_bytes>("size_bytes"),
    },
    {},
};

// --- ChatMessage ---------------------------------------------------------------
using chat::ChatMessage;

// Builds a list and one Attachment object per element on every read of the property. A caller that
// walks the attachments repeatedly should keep the list, and changing that list does not change
// the message.
PyObject* attachments_of(const std::vector<Attachment>& list) {
  return b::list_of(list, [](const Attachment& a) { return b::make_instance(kAttachment, a); });
}
// The limit counts bytes, not characters, and the dots come on top of it. Content of exactly 50
// bytes prints whole, and 51 bytes or more is cut and gets the dots. Twenty 3-byte characters take
// 60 bytes, so at most 16 of them (48 bytes) remain before the dots; a 17th would end at byte 51.
PyObject* message_repr(PyObject* self) {
  return b::guard([&] {
    const auto& m = b::unbox<ChatMessage>(self);
    // Cut on a character boundary so a long multi-byte content still prints.
    std::string content = m.content.size() <= kReprContentBytes
                              ? m.content
                              : std::string(kavro::utf8::truncate(m.content, kReprContentBytes)) + "...";
    return b::to_python(fmt::format("ChatMessage(id='{}', channel='{}', content='{}')", m.id, m.channel_id, content));
  });
}

// Nested values name their converter: platform_of for the enum, user_of for the author,
// attachments_of for the list. raw_payload goes through bytes_member instead of member, so Python
// sees bytes and the payload is not put through a text conversion.
const b::ClassDef kChatMessage{
    kClassModule,
    "ChatMessage",
    nullptr,
    "A normalized chat message from any platform.",
    sizeof(b::Boxed<ChatMessage>),
    nullptr,
    b::dealloc_boxed<ChatMessage>,
    {},
    {
        b::member<&ChatMessage::id>("id"),
        b::member<&ChatMessage::platform, platform_of>("platform"),
        b::member<&ChatMessage::channel_id>("channel_id"),
        b::member<&ChatMessage::thread_id>("thread_id"),
        b::member<&ChatMessage::author, user_of>("author"),
        b::member<&ChatMessage::content>("content"),
        b::member<&ChatMessage::attachments, attachments_of>("attachments"),
        b::member<&ChatMessage::is_mention>("is_mention"),
        b::member<&ChatMessage::is_dm>("is_dm"),
        b::bytes_member<&ChatMessage::raw_payload>("raw_payload"),
        b::member<&ChatMessage::metadata>("metadata"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(message_repr)}},
};

// --- ChatEvent -----------------------------------------------------------------
// The properties of an event depend on its kind: each is None where the kind
// has no such field.
using chat::ChatEvent;

// The message of a Message or Mention event, else null.
const ChatMessage* event_message(const ChatEvent& e) {
  // get_if yields null unless the variant currently holds that kind, so at most one of the two
  // tests succeeds. The returned pointer refers into the event itself and is valid only while the
  // event lives; the getters below use it at once and keep nothing.
  if (const auto* m = std::get_if<chat::MessageEvent>(&e)) return &m->message;
  if (const auto* m = std::get_if<chat::MentionEvent>(&e)) return &m->message;
  return nullptr;
}

// The string field of an event of kind T, else None.
template <class T, std::string T::*Field>
PyObject* field_of(const ChatEvent& e) {
  // The kind and the field are template arguments, so each property in kChatEvent gets its own
  // plain function with no runtime lookup. None means the event is of another kind; an empty field
  // on the right kind still arrives as an empty str, so callers can tell the two apart with `is
  // None`.
  const T* p = std::get_if<T>(&e);
  return p == nullptr ? b::none() : b::to_python(p->*Field);
}

PyObject* event_event_type(const ChatEvent& e) { return str_of(chat::event_type(e)); }
// Each read makes a new ChatMessage from the one inside the event, including its payload and
// attachments, so code that needs several fields should read the property once.
PyObject* event_message_get(const ChatEvent& e) {
  const ChatMessage* m = event_message(e);
  return m == nullptr ? b::none() : b::make_instance(kChatMessage, *m);
}
// The message test comes first and covers both Message and Mention events. Kinds without a branch,
// such as url_verification, end in None. This is a chain of get_if tests and not an exhaustive
// visit, so the compiler will not point here when a kind is added to the variant: a new kind with
// a channel needs its own branch, or the property reads None for it.
PyObject* event_channel_id(const ChatEvent& e) {
  if (const ChatMessage* m = event_message(e)) return b::to_python(m->channel_id);
  if (const auto* r = std::get_if<chat::ReactionEvent>(&e)) return b::to_python(r->channel_id);
  if (const auto* s = std::get_if<chat::SlashCommandEvent>(&e)) return b::to_python(s->channel_id);
  if (const auto* a = std::get_if<chat::ActionEvent>(&e)) return b::to_python(a->channel_id);
  return b::none();
}
// Reaction and slash command events have no branch here, so their thread_id is None even though
// channel_id gives them a value.
PyObject* event_thread_id(const ChatEvent& e) {
  if (const ChatMessage* m = event_message(e)) return b::to_python(m->thread_id);
  if (const auto* a = std::get_if<chat::ActionEvent>(&e)) return b::to_python(a->thread_id);
  return b::none();
}
// For Message and Mention events the user is the message's author, so event.user and
// event.message.author carry the same data in separate Python objects. The other branches read the
// user stored in the event itself.
PyObject* event_user(const ChatEvent& e) {
  if (const ChatMessage* m = event_message(e)) return user_of(m->author);
  if (const auto* r = std::get_if<chat::ReactionEvent>(&e)) return user_of(r->user);
  if (const auto* s = std::get_if<chat::SlashCommandEvent>(&e)) return user_of(s->user);
  if (const auto* a = std::get_if<chat::ActionEvent>(&e)) return user_of(a->user);
  return b::none();
}
// Prints the kind alone, so logging an event does not write out its message content.
PyObject* event_repr(PyObject* self) {
  return b::guard(
      [&] { return b::to_python(fmt::format("ChatEvent(type='{}')", chat::event_type(b::unbox<ChatEvent>(self)))); });
}

// The boxed value is a variant without fixed fields to point at, which is why each property is a
// computed getter here and not a member as in the other records. Every property exists on every
// event; reading one that does not fit the kind gives None and not AttributeError.
const b::ClassDef kChatEvent{
    kClassModule,
    "ChatEvent",
    nullptr,
    "Normalized event from a chat platform.",
    sizeof(b::Boxed<ChatEvent>),
    nullptr,
    b::dealloc_boxed<ChatEvent>,
    {},
    {
        b::computed<event_event_type>(
            "event_type",
            "Event type: \"message\", \"mention\", \"reaction\", \"slash_command\", \"action\", \"url_verification\""),
        b::computed<event_message_get>("message",
                                       "The message (for Message and Mention events). None for other event types."),
        b::computed<event_channel_id>("channel_id", "Channel ID (if applicable)."),
        b::computed<event_thread_id>("thread_id", "Thread ID (if applicable)."),
        b::computed<event_user>("user", "User who triggered the event (if applicable)."),
        b::computed<field_of<chat::UrlVerificationEvent, &chat::UrlVerificationEvent::challenge>>(
            "challenge", "The challenge string (for url_verification events only)."),
        b::computed<field_of<chat::ReactionEvent, &chat::ReactionEvent::emoji>>(
            "emoji", "Emoji name (for reaction events only)."),
        b::computed<field_of<chat::SlashCommandEvent, &chat::SlashCommandEvent::command>>(
            "command", "Slash command name (for slash_command events only)."),
        b::computed<field_of<chat::SlashCommandEvent, &chat::SlashCommandEvent::args>>(
            "args", "Slash command arguments (for slash_command events only)."),
        b::computed<field_of<chat::ActionEvent, &chat::ActionEvent::action_id>>("action_id",
                                                                                "Action ID (for action events only)."),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(event_repr)}},
};

// --- PlatformRequest -------------------------------------------------------------
using chat::PlatformRequest;

// Shows the method and URL only, so printing a request leaves its headers and body out of the
// output.
PyObject* request_repr(PyObject* self) {
  return b::guard([&] {
    const auto& r = b::unbox<PlatformRequest>(self);
    return b::to_python(fmt::format("PlatformRequest({} {})", r.method, r.url));
  });
}

// The body is exposed as bytes, ready to be sent as it stands by the caller's HTTP client.
// Instances are made by built(), after a request builder has succeeded.
const b::ClassDef kPlatformRequest{
    kClassModule,
    "PlatformRequest",
    nullptr,
    "HTTP request specification built by the core and executed by the language SDK's HTTP client.",
    sizeof(b::Boxed<PlatformRequest>),
    nullptr,
    b::dealloc_boxed<PlatformRequest>,
    {},
    {
        b::member<&PlatformRequest::url>("url"),
        b::member<&PlatformRequest::method>("method"),
        b::member<&PlatformRequest::headers>("headers"),
        b::bytes_member<&PlatformRequest::body>("body"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(request_repr)}},
};

// --- StreamingMessageBuffer ------------------------------------------------------
// Every method runs with the GIL held from start to end and calls no Python
// code while it touches the buffer, so two uses of one buffer never overlap.
chat::StreamingMessageBuffer& buffer(PyObject* self) { return b::unbox<chat::StreamingMessageBuffer>(self); }

// The binding's integer conversion raises OverflowError with CPython's bare
// text; this submodule names the argument in every conversion error.
PyObject* name_overflow(const char* name) {
  // Must be called with an exception already set. Any other kind, such as a TypeError for a wrong
  // argument type, is left untouched, and the null result lets it propagate unchanged.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetch hands over the three references and clears the error indicator. The clearing is needed
  // because PyObject_Str must not be called while an exception is pending. Any of the three may be
  // null, hence the XDECREFs below.
  PyErr_Fetch(&type, &value, &tb);
  b::Ref text = b::Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // `why` points into the buffer cached by the str in `text`, so `text` has to stay alive until
  // the message has been formatted.
  const char* why = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  // Drops a secondary error from PyObject_Str or the UTF-8 conversion. In that case `why` is null
  // and the message falls back to "out of range", so the caller still gets an OverflowError that
  // names the argument.
  PyErr_Clear();
  b::raise(PyExc_OverflowError, fmt::format("argument '{}': {}", name, why != nullptr ? why : "out of range"));
  return nullptr;
}

// The default is written twice, here for the signature and in buffer_new as the initial value of
// the local; change both together. This object must stay above kStreamingMessageBuffer, whose
// initializer calls signature() on it: objects in one source file are initialized in the order of
// their definitions.
const b::Params kBufferNew("StreamingMessageBuffer", {"flush_interval_ms=500"});
// Runs as the type's constructor, which CPython calls with an argument tuple and a keyword dict,
// hence parse_tuple and not the vector form used by the methods. It creates the object from the
// `type` it was called with, not from kStreamingMessageBuffer, so the result has the type Python
// asked for.
PyObject* buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    uint64_t flush_interval_ms = 500;
    if (!b::parse_tuple(kBufferNew, args, kwargs, flush_interval_ms)) return name_overflow("flush_interval_ms");
    return b::make_instance(type, chat::StreamingMessageBuffer(flush_interval_ms));
  });
}

const b::Params kBufferPush("push", {"token"});
// The token is fully converted to a C++ string before the buffer is touched, so a bad argument
// leaves the buffer as it was.
PyObject* buffer_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string token;
    if (!b::parse(kBufferPush, args, nargs, kwnames, token)) return nullptr;
    buffer(self).push(token);
    return b::none();
  });
}
// Only answers a question: nothing is flushed here, and no timer runs in this binding. The usual
// cycle is push for each token, then flush and a message edit whenever this is True, and finalize
// once the stream has ended.
PyObject* buffer_should_flush(PyObject* self, PyObject*) {
  return b::guard([&] { return b::to_python(buffer(self).should_flush()); });
}
// Does not ask should_flush first, so the pace is up to the caller. A None result means there is
// nothing new to show, and the caller can skip the edit.
PyObject* buffer_flush(PyObject* self, PyObject*) {
  return b::guard([&] { return b::to_python(buffer(self).flush()); });
}
// Returns the raw text, while flush returns healed text, so the two can differ for the same
// tokens. The last edit of a message should use this result and not the last flushed one.
PyObject* buffer_finalize(PyObject* self, PyObject*) {
  return b::guard([&] { return b::to_python(buffer(self).finalize()); });
}
// Exposed as the property `len`, read as buf.len. No length slot is set on the class, so the
// built-in len(buf) does not work. The parameter hides the buffer() helper above, which is not
// needed because computed getters receive the unboxed value.
PyObject* buffer_len(const chat::StreamingMessageBuffer& buffer) { return b::to_python(buffer.len()); }
PyObject* buffer_is_empty(const chat::StreamingMessageBuffer& buffer) { return b::to_python(buffer.is_empty()); }

// The one class here with a constructor entry, and so the only one with a signature for its
// documentation.
const b::ClassDef kStreamingMessageBuffer{
    kClassModule,
    "StreamingMessageBuffer",
    kBufferNew.signature(),
    "Streaming message buffer with markdown healing.",
    sizeof(b::Boxed<chat::StreamingMessageBuffer>),
    buffer_new,
    b::dealloc_boxed<chat::StreamingMessageBuffer>,
    {
        b::fast_method(kBufferPush, buffer_push, "Push a new token into the buffer."),
        b::noargs_method("should_flush", buffer_should_flush, "Check whether enough time has passed to flush."),
        b::noargs_method("flush", buffer_flush,
                         "Flush the buffer, returning markdown-healed content (or None if no new content)."),
        b::noargs_method("finalize", buffer_finalize, "Finalize the buffer, returning complete raw content."),
    },
    {
        b::computed<buffer_len>("len", "Current accumulated content length."),
        b::computed<buffer_is_empty>("is_empty", "Check if buffer is empty."),
    },
    {},
};

// --- functions -------------------------------------------------------------------
// Loads a Platform argument: only instances of the Platform class are taken.
bool load_platform(PyObject* o, chat::Platform& out) {
  // The type check has to come before unbox, which treats the object's memory as a boxed Platform
  // without asking what it is. A plain str such as "slack" is refused, so callers convert it with
  // Platform.from_str first. `out` is written only on success.
  PyTypeObject* type = b::type_of(kPlatform);
  if (type == nullptr) return false;
  if (!PyObject_TypeCheck(o, type)) return b::detail::type_mismatch(o, "platform", "Platform");
  out = b::unbox<chat::Platform>(o);
  return true;
}

const b::Params kParseEvent("parse_event", {"platform", "body"});
// Takes no secret or headers and so cannot check the signature; a webhook handler calls
// verify_webhook on the same body first and goes on only if that returned True.
PyObject* parse_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* platform_obj = nullptr;
    b::Bytes body;
    chat::Platform platform{};
    // The order matters: parse fills platform_obj, and the || skips load_platform when parsing
    // failed, so it never sees the initial null pointer. Either failure returns null with its
    // exception already set.
    if (!b::parse(kParseEvent, args, nargs, kwnames, platform_obj, body) || !load_platform(platform_obj, platform))
      return nullptr;
    auto e = chat::parse_event(platform, body.data);
    if (!e) return value_error(e.error());
    // The event is moved into its Python object, which saves copying the message and its payload.
    return b::make_instance(kChatEvent, std::move(*e));
  });
}

const b::Params kVerifyWebhook("verify_webhook", {"platform", "secret", "headers", "body"});
// There are three outcomes: True, False for a signature that does not match, and ValueError when
// the check could not be made. The caller must test the returned value, since a call that does not
// raise has not yet accepted the request. The body has to be the bytes as received, because JSON
// that was parsed and written again may differ in spacing or key order and no longer match.
PyObject* verify_webhook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* platform_obj = nullptr;
    std::string secret;
    b::StrMap headers;
    b::Bytes body;
    chat::Platform platform{};
    if (!b::parse(kVerifyWebhook, args, nargs, kwnames, platform_obj, secret, headers, body) ||
        !load_platform(platform_obj, platform))
      return nullptr;
    // Copies the pairs into the map type the core expects. The keys go in with the spelling they
    // came with; nothing lower-cases them at this point.
    kavro::webhook::HeaderMap header_map(headers.begin(), headers.end());
    auto ok = chat::webhook::verify_webhook(platform, secret, header_map, body.data);
    // `!ok` asks whether the check itself failed, not whether the signature was wrong. The answer
    // is the bool inside, read with *ok below.
    if (!ok) return value_error(ok.error());
    return b::to_python(*ok);
  });
}

// Common last step of the four Slack builders: an error becomes ValueError, and a finished request
// is moved into a PlatformRequest. Taking the result by value is what allows the move.
PyObject* built(std::expected<chat::PlatformRequest, chat::RequestError> r) {
  if (!r) return value_error(r.error());
  return b::make_instance(kPlatformRequest, std::move(*r));
}

// None stays absent, while an empty string stays present but empty, so the core can tell them
// apart. The view points into the caller's string, which must outlive it; the builders keep
// thread_ts as a local until the core call has returned.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

const b::Params kSlackPostMessage("slack_post_message", {"token", "channel", "text", "thread_ts=None"});
// Nothing is sent: the result describes the HTTP call, which the caller's own client makes.
// Leaving out thread_ts passes no value to the core.
PyObject* slack_post_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string token, channel, text;
    std::optional<std::string> thread_ts;
    if (!b::parse(kSlackPostMessage, args, nargs, kwnames, token, channel, text, thread_ts)) return nullptr;
    return built(chat::slack_post_message(token, channel, text, view(thread_ts)));
  });
}

const b::Params kSlackPostEphemeral("slack_post_ephemeral", {"token", "channel", "user", "text", "thread_ts=None"});
// parse assigns by position, so the variables must follow the order of the names in
// kSlackPostEphemeral. Four of them are plain strings, so a swapped pair would still compile and
// would, for instance, send the user ID as the channel.
PyObject* slack_post_ephemeral(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string token, channel, user, text;
    std::optional<std::string> thread_ts;
    if (!b::parse(kSlackPostEphemeral, args, nargs, kwnames, token, channel, user, text, thread_ts)) return nullptr;
    return built(chat::slack_post_ephemeral(token, channel, user, text, view(thread_ts)));
  });
}

const b::Params kSlackUpdateMessage("slack_update_message", {"token", "channel", "message_ts", "text"});
// message_ts is taken as a string because Slack uses the timestamp as the message's identifier. As
// a float, "1700000000.000100" would come back as 1700000000.0001 and no longer be the same text.
PyObject* slack_update_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string token, channel, message_ts, text;
    if (!b::parse(kSlackUpdateMessage, args, nargs, kwnames, token, channel, message_ts, text)) return nullptr;
    return built(chat::slack_update_message(token, channel, message_ts, text));
  });
}

const b::Params kSlackAddReaction("slack_add_reaction", {"token", "channel", "message_ts", "emoji"});
PyObject* slack_add_reaction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string token, channel, message_ts, emoji;
    if (!b::parse(kSlackAddReaction, args, nargs, kwnames, token, channel, message_ts, emoji)) return nullptr;
    return built(chat::slack_add_reaction(token, channel, message_ts, emoji));
  });
}

// register_chat walks this table, so a new function becomes visible in Python only once it has an
// entry here. The Params objects that the entries use are defined above the table, which ensures
// they are initialized first.
const b::MethodDef kFunctions[] = {
    b::fast_function(kVerifyWebhook, verify_webhook,
                     "Verify a webhook signature for the given platform.\n\n"
                     "Returns True if valid, False if invalid signature.\n"
                     "Raises ValueError for unsupported platforms or missing headers.\n\n"
                     "The header keys must be lower-case, as HTTP/2 sends them: for Slack\n"
                     "\"x-slack-signature\" and \"x-slack-request-timestamp\". A framework that keeps\n"
                     "the spelling X-Slack-Signature needs {k.lower(): v for k, v in headers.items()}."),
    b::fast_function(kParseEvent, parse_event,
                     "Parse a raw webhook body into a normalized ChatEvent.\n\n"
                     "Raises ValueError for unsupported platforms or malformed payloads."),
    b::fast_function(kSlackPostMessage, slack_post_message, "Build a Slack chat.postMessage request."),
    b::fast_function(kSlackUpdateMessage, slack_update_message,
                     "Build a Slack chat.update request (for streaming post-then-edit)."),
    b::fast_function(kSlackPostEphemeral, slack_post_ephemeral, "Build a Slack chat.postEphemeral request."),
    b::fast_function(kSlackAddReaction, slack_add_reaction, "Build a Slack reactions.add request."),
};

}  // namespace

namespace kavro::python {

// Builds the submodule and attaches it to `module` as `chat` (and to __all__).
bool register_chat(PyObject* module) {
  // The Ref owns the submodule while it is being filled. Each early return below drops it, so a
  // failed registration leaves no half-built chat attribute on the parent module.
  b::Ref sub = b::Ref::steal(b::new_submodule(
      kModule,
      "Chat platforms (Platform): webhook verification and parsing into ChatEvent,\n"
      "builders of Slack API requests (PlatformRequest, sent by the caller's own\n"
      "HTTP client) and StreamingMessageBuffer for post-then-edit streaming of a\n"
      "reply."));
  if (!sub) return false;
  // The list holds pointers, so the definitions are not copied and add_class receives the same
  // objects that make_instance and type_of refer to elsewhere.
  for (const b::ClassDef* def : {&kPlatform, &kChatUser, &kAttachment, &kChatMessage, &kChatEvent, &kPlatformRequest,
                                 &kStreamingMessageBuffer}) {
    if (!b::add_class(sub.get(), *def)) return false;
  }
  for (const b::MethodDef& f : kFunctions) {
    if (!b::add_function(sub.get(), f)) return false;
  }
  // Attaching comes last, when all classes and functions are in place. release() gives up the
  // Ref's ownership, so the reference now belongs to add_submodule and `sub` must not be used
  // afterwards.
  return b::add_submodule(module, kModule, sub.release());
}

}  // namespace kavro::python
