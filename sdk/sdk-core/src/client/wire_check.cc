// The strict wire walk of what the coordinator sends (wire_check.h): the
// reader, the descriptor-driven walker and the refusal texts.
#include "client/wire_check.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "util/utf8.h"

namespace kavro::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Checks protobuf bytes against a message descriptor before the real parser sees them. The walker
// reads a field key, looks its number up in the descriptor, then either checks the value against
// the declared type or skips a number the message does not define; a nested message starts the
// same walk on its own slice, one level deeper. The first fault ends the walk, and each enclosing
// message adds its field to the text as the recursion unwinds. The decoder runs this walk first
// and parses only bytes that passed it.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A failure on its way out of the recursion; each level appends where it was.
struct WireError {
  std::string text;
};

// A forward-only cursor over bytes it does not own, so the buffer must outlive the reader and the
// views that take() returns.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // protobuf varints are at most ten bytes; anything longer is malformed even
  // when the extra bytes are zero continuation padding.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return std::nullopt;
      uint8_t b = *p_++;
      // Each byte carries seven bits, lowest group first: AC 02 gives 44, then 2 << 7 = 256,
      // together 300. The tenth byte is shifted by 63, so only its lowest bit lands in the value.
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> take(uint64_t n) {
    // The length comes from the wire and can be as large as 2^64 - 1, so it is compared with the
    // bytes left before the pointer moves. On failure the cursor stays where it was.
    if (n > left()) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The one wire type a single, unpacked value of the field may have. The default covers the varint
// types: the int, uint and sint families, bool and enum.
WireType expected_wire_type(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// The name a failure uses for a field: the oneof's name for a oneof case, so
// that a path reads "RuntimeServiceResponse.result".
std::string field_label(const FieldDescriptor& f) {
  // A proto3 `optional` field sits in a synthetic oneof, which real_containing_oneof() does not
  // return, so such a field keeps its own name here.
  const auto* oneof = f.real_containing_oneof();
  return fmt::format("{}.{}", f.containing_type()->name(), oneof ? oneof->name() : f.name());
}

// Pass a null `f` when the field is unknown or its name does not matter; the text then has only
// the number and the enclosing type.
std::string field_ref(uint64_t number, const Descriptor& type, const FieldDescriptor* f) {
  if (f == nullptr) return fmt::format("field {} of {}", number, type.name());
  return fmt::format("field {} ({})", number, field_label(*f));
}

// Holds no state: position lives in the Reader and nesting in the `depth` argument, so the methods
// can call each other recursively without anything to restore.
class Walker {
 public:
  // Walks one message body; `depth` is its level below the envelope.
  std::optional<WireError> message(std::string_view bytes, const Descriptor& type, int depth) {
    Reader in(bytes);
    while (!in.done()) {
      auto tag = in.varint();
      if (!tag) return WireError{fmt::format("truncated field key in {}", type.name())};
      // The key packs number and wire type: 0x12 is 18, so the number is 18 >> 3 = 2 and the wire
      // type 18 & 7 = 2.
      uint64_t number = *tag >> 3;
      auto wire = static_cast<uint32_t>(*tag & 7);
      if (number == 0) return WireError{fmt::format("field number 0 in {}", type.name())};
      // Must come before the cast to int below, since a key can hold a number far wider than an
      // int, and a truncated one could match a defined field.
      if (number > static_cast<uint64_t>(FieldDescriptor::kMaxNumber)) {
        return WireError{fmt::format("field number {} out of range in {}", number, type.name())};
      }
      const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        // An unknown field is still read for structure, because its end has to be found before the
        // next key can be read.
        if (auto err = skip(in, wire, number, type, depth)) return err;
        continue;
      }
      if (auto err = known(in, wire, number, type, *f, depth)) return err;
    }
    return std::nullopt;
  }

 private:
  std::optional<WireError> known(Reader& in, uint32_t wire, uint64_t number, const Descriptor& type,
                                 const FieldDescriptor& f, int depth) {
    WireType want = expected_wire_type(f);
    // Has to precede the mismatch test: a packed run of a repeated scalar arrives as kLen, which
    // differs from the element's wire type.
    if (wire == kLen && want != kLen && f.is_packable()) return packed(in, number, type, f, want);
    if (wire != want) {
      return WireError{fmt::format("wrong wire type {} for {}", wire, field_ref(number, type, &f))};
    }
    // A scalar only has to be complete, so skip() does the rest; the value itself is not looked
    // at. A group field also leaves here, through skip_group().
    if (want != kLen) return skip(in, wire, number, type, depth);

    auto len = in.varint();
    if (!len) return WireError{fmt::format("truncated length of {}", field_ref(number, type, &f))};
    auto body = in.take(*len);
    if (!body) return WireError{fmt::format("truncated record of {}", field_ref(number, type, &f))};

    // Only string fields are tested; a bytes field may hold any octets.
    if (f.type() == FieldDescriptor::TYPE_STRING && !utf8::is_valid(*body)) {
      return WireError{fmt::format("invalid UTF-8 in {}", field_ref(number, type, &f))};
    }
    if (f.type() != FieldDescriptor::TYPE_MESSAGE) return std::nullopt;
    // The envelope is level 0, so a body at level 100 is walked and one at level 101 is refused.
    // Testing before the call also bounds the recursion.
    if (depth + 1 > kMaxNestingDepth) {
      return WireError{fmt::format("nesting deeper than {} levels at {}", kMaxNestingDepth,
                                   field_ref(number, type, &f))};
    }
    // The nested walk gets only this record's slice, so a bad length inside it cannot reach into
    // the parent's next field.
    if (auto err = message(*body, *f.message_type(), depth + 1)) {
      err->text += fmt::format(" inside {}", field_label(f));
      return err;
    }
    return std::nullopt;
  }

  std::optional<WireError> packed(Reader& in, uint64_t number, const Descriptor& type,
                                  const FieldDescriptor& f, WireType element) {
    auto len = in.varint();
    if (!len) return WireError{fmt::format("truncated length of {}", field_ref(number, type, &f))};
    auto body = in.take(*len);
    if (!body) return WireError{fmt::format("truncated record of {}", field_ref(number, type, &f))};
    // Fixed-width elements need only a division: 12 bytes of fixed32 are three elements, while 10
    // leave a remainder of 2 and are refused. Width 0 means varints, which must be read one by
    // one. An empty run passes both ways.
    size_t width = element == kFixed64 ? 8 : element == kFixed32 ? 4 : 0;
    if (width != 0) {
      if (body->size() % width != 0) {
        return WireError{fmt::format("truncated packed element of {}", field_ref(number, type, &f))};
      }
      return std::nullopt;
    }
    Reader elements(*body);
    while (!elements.done()) {
      if (!elements.varint()) {
        return WireError{fmt::format("truncated packed element of {}", field_ref(number, type, &f))};
      }
    }
    return std::nullopt;
  }

  // Skips one value of a field whose layout is not checked further. Groups
  // (a legacy encoding nothing here defines) are skipped to their matching end.
  std::optional<WireError> skip(Reader& in, uint32_t wire, uint64_t number, const Descriptor& type,
                                int depth) {
    switch (wire) {
      case kVarint:
        if (!in.varint()) return WireError{fmt::format("truncated varint of {}", field_ref(number, type, nullptr))};
        return std::nullopt;
      case kFixed64:
        if (!in.take(8)) return WireError{fmt::format("truncated fixed64 of {}", field_ref(number, type, nullptr))};
        return std::nullopt;
      case kFixed32:
        if (!in.take(4)) return WireError{fmt::format("truncated fixed32 of {}", field_ref(number, type, nullptr))};
        return std::nullopt;
      case kLen: {
        auto len = in.varint();
        if (!len || !in.take(*len)) {
          return WireError{fmt::format("truncated record of {}", field_ref(number, type, nullptr))};
        }
        return std::nullopt;
      }
      case kStartGroup:
        return skip_group(in, number, type, depth);
      case kEndGroup:
        // skip_group() consumes the end keys of groups it opened, so one that arrives here closes
        // nothing.
        return WireError{fmt::format("unmatched end of group {} in {}", number, type.name())};
      default:
        return WireError{fmt::format("invalid wire type {} for {}", wire, field_ref(number, type, nullptr))};
    }
  }

  // Called with the start key already consumed. A group has no length prefix, so its end is found
  // by reading field after field until the end key with the same number. Groups count against the
  // same depth limit as messages.
  std::optional<WireError> skip_group(Reader& in, uint64_t number, const Descriptor& type, int depth) {
    if (depth + 1 > kMaxNestingDepth) {
      return WireError{fmt::format("nesting deeper than {} levels at group {} of {}", kMaxNestingDepth,
                                   number, type.name())};
    }
    while (true) {
      auto tag = in.varint();
      // Running out of input lands here too, since a group may end only at its end key.
      if (!tag) return WireError{fmt::format("truncated group {} of {}", number, type.name())};
      uint64_t inner = *tag >> 3;
      auto wire = static_cast<uint32_t>(*tag & 7);
      if (inner == 0) return WireError{fmt::format("field number 0 in group {} of {}", number, type.name())};
      if (wire == kEndGroup) {
        if (inner != number) {
          return WireError{fmt::format("mismatched end of group {} in {}", number, type.name())};
        }
        return std::nullopt;
      }
      if (wire == kStartGroup) {
        if (auto err = skip_group(in, inner, type, depth + 1)) return err;
        continue;
      }
      // Fields inside the group are not looked up in a descriptor; `type` is still the enclosing
      // message and serves only the error text.
      if (auto err = skip(in, wire, inner, type, depth + 1)) return err;
    }
  }
};

}  // namespace

// Empty input passes, as a message with no fields set is encoded as zero bytes.
Status check_wire_format(std::string_view bytes, const google::protobuf::Descriptor& type) {
  if (auto err = Walker().message(bytes, type, 0)) {
    return fail(SdkError::InvalidMessage(fmt::format("Failed to decode {}: {}", type.name(), err->text)));
  }
  return {};
}

Result<api::v1::RuntimeMessage> decode_runtime_message(std::string_view bytes) {
  if (auto ok = check_wire_format(bytes, *api::v1::RuntimeMessage::descriptor()); !ok) {
    return fail(ok.error());
  }
  api::v1::RuntimeMessage msg;
  // ParseFromArray takes an int length, so the size test must stay first; the || then keeps an
  // oversized length from being cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(SdkError::InvalidMessage("Failed to decode RuntimeMessage: malformed protobuf encoding"));
  }
  return msg;
}

}  // namespace kavro::client
