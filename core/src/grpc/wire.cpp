/*
 * Checks a protobuf payload against rules taken from its message descriptor before libprotobuf
 * parses it, so that malformed input is refused with a WireDecodeError that names the kind of
 * fault and the path of fields leading to it. RulesRegistry builds one MessageRules per message
 * type, a table from field number to expected shape, and keeps it for the whole process.
 * check_fields reads the payload key by key: it checks declared fields by their shape, descends
 * into nested messages through check_nested, and skips undeclared fields with
 * skip_undeclared_field, while one budget bounds the nesting depth. decode_into runs this check
 * first and only then lets libprotobuf parse.
 */
#include "core/src/grpc/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"

namespace orvel::core::rpc {
namespace {

namespace pb = google::protobuf;

// How the bytes of one declared field are checked.
enum class FieldShape : std::uint8_t {
  // Marks the gaps in MessageRules::by_number, which are the field numbers the type does not
  // declare.
  kUndeclared,
  kVarint,   // int32, uint32, int64, uint64, sint*, bool, enum
  kFixed32,  // fixed32, sfixed32, float
  kFixed64,  // fixed64, sfixed64, double
  kString,   // valid UTF-8 required
  kBytes,
  kMessage,
  kPackedVarint,  // repeated varint kinds: one varint or a packed run
  kPackedFixed32,
  kPackedFixed64,
};

struct MessageRules;

struct FieldRule {
  FieldShape shape = FieldShape::kUndeclared;
  std::string name;
  // Set only for kMessage; it points into the registry, which never frees the rules it holds.
  const MessageRules* nested = nullptr;
};

struct MessageRules {
  std::string name;
  std::vector<FieldRule> by_number;  // index: field number

  // Null for numbers past the table and for gaps, which check_fields treats as undeclared and
  // skips.
  const FieldRule* find(std::uint32_t number) const {
    if (number >= by_number.size()) return nullptr;
    const FieldRule& f = by_number[number];
    return f.shape == FieldShape::kUndeclared ? nullptr : &f;
  }
};

FieldShape shape_of(const pb::FieldDescriptor& field) {
  using T = pb::FieldDescriptor;
  // Only numeric scalar kinds get a packed shape; repeated strings, bytes and messages send each
  // element as its own entry, so they get the same shape as a single field.
  const bool repeated = field.is_repeated();
  switch (field.type()) {
    case T::TYPE_STRING:
      return FieldShape::kString;
    case T::TYPE_BYTES:
      return FieldShape::kBytes;
    case T::TYPE_MESSAGE:
    case T::TYPE_GROUP:
      return FieldShape::kMessage;
    case T::TYPE_FIXED32:
    case T::TYPE_SFIXED32:
    case T::TYPE_FLOAT:
      return repeated ? FieldShape::kPackedFixed32 : FieldShape::kFixed32;
    case T::TYPE_FIXED64:
    case T::TYPE_SFIXED64:
    case T::TYPE_DOUBLE:
      return repeated ? FieldShape::kPackedFixed64 : FieldShape::kFixed64;
    default:
      return repeated ? FieldShape::kPackedVarint : FieldShape::kVarint;
  }
}

// Rules are built once per message type and live for the whole process.
class RulesRegistry {
 public:
  const MessageRules& rules_for(const pb::Descriptor& type) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = rules_.find(&type); it != rules_.end()) return *it->second;
    }
    // Another thread may have built the type between dropping the shared lock and taking this one,
    // so build looks in the map again before adding.
    std::unique_lock lock(mutex_);
    // The unique lock is held through the whole recursive build, so no other thread can see rules
    // that are still being filled in.
    return build(type);
  }

 private:
  MessageRules& build(const pb::Descriptor& type) {
    if (auto it = rules_.find(&type); it != rules_.end()) return *it->second;
    // Held through unique_ptr, so the rules keep their address whatever happens to the map; nested
    // pointers and returned references depend on this.
    auto owned = std::make_unique<MessageRules>();
    MessageRules& rules = *owned;
    rules_.emplace(&type, std::move(owned));  // before recursing: types may refer to themselves
    rules.name = type.name();
    int max_number = 0;
    for (int i = 0; i < type.field_count(); ++i)
      max_number = std::max(max_number, type.field(i)->number());
    // Indexed directly by field number, so a type with fields 1 and 5 gets six entries, with 0, 2,
    // 3 and 4 left kUndeclared.
    rules.by_number.resize(static_cast<std::size_t>(max_number) + 1);
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      FieldRule& rule = rules.by_number[static_cast<std::size_t>(field.number())];
      rule.shape = shape_of(field);
      rule.name = field.name();
      // A type that refers to itself finds its own entry here and gets a reference to these rules,
      // which are complete by the time the outer build returns.
      if (rule.shape == FieldShape::kMessage) rule.nested = &build(*field.message_type());
    }
    return rules;
  }

  std::shared_mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageRules>> rules_;
};

RulesRegistry& registry() {
  // A function-local static, so it is initialized exactly once even when several threads make the
  // first call at the same time.
  static RulesRegistry instance;
  return instance;
}

// context starts empty; check_fields adds the message and field names as the error travels back
// out.
std::unexpected<WireDecodeError> fail(WireErrorKind kind, std::uint64_t value = 0) {
  WireDecodeError e;
  e.kind = kind;
  e.value = value;
  return std::unexpected(std::move(e));
}

std::unexpected<WireDecodeError> wrong_wire_type(WireType received, WireType expected) {
  WireDecodeError e;
  e.kind = WireErrorKind::kWrongWireType;
  e.received = received;
  e.expected = expected;
  return std::unexpected(std::move(e));
}

std::expected<void, WireDecodeError> take_bytes(WireCursor& c, std::uint64_t n) {
  // n comes straight from a varint and can be any 64-bit value; comparing before moving keeps pos
  // inside the buffer.
  if (n > c.remaining()) return fail(WireErrorKind::kBufferUnderflow);
  c.pos += n;
  return {};
}

// A length prefix and the bytes it announces; gives the bytes' start.
std::expected<const std::uint8_t*, WireDecodeError> take_delimited(WireCursor& c) {
  auto len = read_varint(c);
  if (!len) return std::unexpected(std::move(len.error()));
  const std::uint8_t* start = c.pos;
  if (auto ok = take_bytes(c, *len); !ok) return std::unexpected(std::move(ok.error()));
  return start;
}

// A packed run: a length, then elements read one by one up to the run's end.
// The last element may reach past the end, which is the length-exceeded error.
template <typename ReadOne>
std::expected<void, WireDecodeError> check_packed_run(WireCursor& c, ReadOne read_one) {
  auto len = read_varint(c);
  if (!len) return std::unexpected(std::move(len.error()));
  // The run itself must fit in what is left of the buffer.
  if (*len > c.remaining()) return fail(WireErrorKind::kBufferUnderflow);
  const std::uint8_t* run_end = c.pos + *len;
  while (c.pos < run_end) {
    if (auto ok = read_one(c); !ok) return ok;
  }
  // Example for fixed32 elements: a length of 6 takes one 4-byte element, then a second that
  // reaches 2 bytes past the run's end, and the check fails here; if the buffer ends sooner,
  // take_bytes reports an underflow instead.
  if (c.pos != run_end) return fail(WireErrorKind::kLengthExceeded);
  return {};
}

std::expected<void, WireDecodeError> check_fields(const MessageRules& rules, WireCursor& c,
                                                  const std::uint8_t* limit, int budget);

std::expected<void, WireDecodeError> check_nested(const MessageRules& rules, WireType wt,
                                                  WireCursor& c, int budget) {
  if (wt != WireType::LengthDelimited) return wrong_wire_type(wt, WireType::LengthDelimited);
  // budget counts the nesting levels still allowed; at 0, one more nested message is refused.
  if (budget == 0) return fail(WireErrorKind::kRecursionLimit);
  auto len = read_varint(c);
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > c.remaining()) return fail(WireErrorKind::kBufferUnderflow);
  const std::uint8_t* nested_end = c.pos + *len;
  // The nested fields are read only up to nested_end; a field that straddles that end leaves pos
  // past it.
  if (auto ok = check_fields(rules, c, nested_end, budget - 1); !ok) return ok;
  if (c.pos != nested_end) return fail(WireErrorKind::kLengthExceeded);
  return {};
}

std::expected<void, WireDecodeError> check_declared(const FieldRule& field, WireType wt,
                                                    WireCursor& c, int budget) {
  auto fixed = [](std::size_t width) {
    return [width](WireCursor& cur) { return take_bytes(cur, width); };
  };
  auto varint = [](WireCursor& cur) -> std::expected<void, WireDecodeError> {
    if (auto v = read_varint(cur); !v) return std::unexpected(std::move(v.error()));
    return {};
  };
  switch (field.shape) {
    case FieldShape::kVarint:
      if (wt != WireType::Varint) return wrong_wire_type(wt, WireType::Varint);
      return varint(c);
    case FieldShape::kFixed32:
      if (wt != WireType::ThirtyTwoBit) return wrong_wire_type(wt, WireType::ThirtyTwoBit);
      return take_bytes(c, 4);
    case FieldShape::kFixed64:
      if (wt != WireType::SixtyFourBit) return wrong_wire_type(wt, WireType::SixtyFourBit);
      return take_bytes(c, 8);
    case FieldShape::kString:
    case FieldShape::kBytes: {
      if (wt != WireType::LengthDelimited) return wrong_wire_type(wt, WireType::LengthDelimited);
      auto start = take_delimited(c);
      if (!start) return std::unexpected(std::move(start.error()));
      if (field.shape == FieldShape::kString &&
          !base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(*start),
                                                static_cast<std::size_t>(c.pos - *start)))) {
        return fail(WireErrorKind::kInvalidString);
      }
      return {};
    }
    case FieldShape::kMessage:
      return check_nested(*field.nested, wt, c, budget);
    case FieldShape::kPackedVarint:
      if (wt == WireType::Varint) return varint(c);
      if (wt == WireType::LengthDelimited) return check_packed_run(c, varint);
      // A mismatched wire type is reported with the element's wire type as the expected one, not
      // LengthDelimited.
      return wrong_wire_type(wt, WireType::Varint);
    case FieldShape::kPackedFixed32:
      if (wt == WireType::ThirtyTwoBit) return take_bytes(c, 4);
      if (wt == WireType::LengthDelimited) return check_packed_run(c, fixed(4));
      return wrong_wire_type(wt, WireType::ThirtyTwoBit);
    case FieldShape::kPackedFixed64:
      if (wt == WireType::SixtyFourBit) return take_bytes(c, 8);
      if (wt == WireType::LengthDelimited) return check_packed_run(c, fixed(8));
      return wrong_wire_type(wt, WireType::SixtyFourBit);
    // Never reached through find, which gives null for undeclared numbers.
    case FieldShape::kUndeclared:
      break;
  }
  return {};
}

std::expected<void, WireDecodeError> check_fields(const MessageRules& rules, WireCursor& c,
                                                  const std::uint8_t* limit, int budget) {
  // Reads fields until pos reaches limit; a field that runs past limit is caught by the caller,
  // which compares pos with its end.
  while (c.pos < limit) {
    auto key = read_field_key(c);
    if (!key) return std::unexpected(std::move(key.error()));
    const FieldRule* field = rules.find(key->number);
    if (field == nullptr) {
      // An error from a skipped field gets no context entry for that field, because it has no name
      // here.
      if (auto ok = skip_undeclared_field(key->wire_type, key->number, c, budget); !ok) return ok;
      continue;
    }
    if (auto ok = check_declared(*field, key->wire_type, c, budget); !ok) {
      // Entries are added on the way out, so the innermost field comes first: a bad varint in
      // Inner.b inside Outer.a gives Inner.b, then Outer.a.
      ok.error().context.emplace_back(rules.name, field->name);
      return ok;
    }
  }
  return {};
}

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a value outside the enum; read_field_key refuses wire types 6 and 7.
  return "?";
}

std::string decode_error_text(const WireDecodeError& error) {
  std::string out = "failed to decode Protobuf message: ";
  // Entries follow context order, innermost first: "failed to decode Protobuf message: Inner.b:
  // Outer.a: invalid varint".
  for (const auto& [message, field] : error.context) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  switch (error.kind) {
    case WireErrorKind::kInvalidVarint:
      out += "invalid varint";
      break;
    case WireErrorKind::kRecursionLimit:
      out += "recursion limit reached";
      break;
    case WireErrorKind::kInvalidWireTypeValue:
      out += "invalid wire type value: " + std::to_string(error.value);
      break;
    case WireErrorKind::kInvalidKey:
      out += "invalid key value: " + std::to_string(error.value);
      break;
    case WireErrorKind::kInvalidFieldNumber:
      out += "invalid tag value: 0";
      break;
    case WireErrorKind::kWrongWireType:
      out += "invalid wire type: ";
      out += wire_type_name(error.received);
      out += " (expected ";
      out += wire_type_name(error.expected);
      out += ")";
      break;
    case WireErrorKind::kBufferUnderflow:
      out += "buffer underflow";
      break;
    case WireErrorKind::kLengthExceeded:
      out += "delimited length exceeded";
      break;
    case WireErrorKind::kStrayEndGroup:
      out += "unexpected end group tag";
      break;
    case WireErrorKind::kInvalidString:
      out += "invalid string value: data is not UTF-8 encoded";
      break;
  }
  return out;
}

std::expected<std::uint64_t, WireDecodeError> read_varint(WireCursor& c) {
  std::uint64_t value = 0;
  // A varint has at most 10 bytes, or fewer when the buffer ends sooner.
  const std::size_t n = std::min<std::size_t>(10, c.remaining());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t byte = c.pos[i];
    // Each byte gives seven bits, lowest group first: bytes 0xAC 0x02 give 0x2C, then 2 << 7 =
    // 256, for a total of 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte starts at bit 63, so only its lowest bit fits in 64 bits; anything more
      // would overflow.
      if (i == 9 && byte > 1) return fail(WireErrorKind::kInvalidVarint);
      c.pos += i + 1;
      return value;
    }
  }
  // No terminating byte was found within 10 bytes or before the buffer's end; both cases count as
  // an invalid varint, not as an underflow.
  return fail(WireErrorKind::kInvalidVarint);
}

std::expected<FieldKey, WireDecodeError> read_field_key(WireCursor& c) {
  auto key = read_varint(c);
  if (!key) return std::unexpected(std::move(key.error()));
  // A key beyond 32 bits is refused, and its value is reported.
  if (*key > 0xFFFFFFFFull) return fail(WireErrorKind::kInvalidKey, *key);
  // The low three bits are the wire type and the rest is the field number: key 0x0A gives field 1
  // with wire type 2 (length-delimited).
  const std::uint64_t wt = *key & 7;
  if (wt > 5) return fail(WireErrorKind::kInvalidWireTypeValue, wt);
  const auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return fail(WireErrorKind::kInvalidFieldNumber);
  return FieldKey{number, static_cast<WireType>(wt)};
}

std::expected<void, WireDecodeError> skip_undeclared_field(WireType wire_type, std::uint32_t number,
                                                           WireCursor& c, int budget) {
  // Checked before looking at the wire type, so undeclared fields count against the same nesting
  // budget as declared messages.
  if (budget == 0) return fail(WireErrorKind::kRecursionLimit);
  switch (wire_type) {
    case WireType::Varint:
      if (auto v = read_varint(c); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::SixtyFourBit:
      return take_bytes(c, 8);
    case WireType::ThirtyTwoBit:
      return take_bytes(c, 4);
    case WireType::LengthDelimited: {
      auto len = read_varint(c);
      if (!len) return std::unexpected(std::move(len.error()));
      // Undeclared length-delimited content is skipped unread; it is not checked as a message or
      // as UTF-8.
      return take_bytes(c, *len);
    }
    case WireType::StartGroup:
      // Groups nest; the budget bounds how deep.
      for (;;) {
        auto key = read_field_key(c);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->wire_type == WireType::EndGroup) {
          // A group must be closed by an end tag with its own field number.
          if (key->number != number) return fail(WireErrorKind::kStrayEndGroup);
          return {};
        }
        if (auto ok = skip_undeclared_field(key->wire_type, key->number, c, budget - 1); !ok)
          return ok;
      }
    case WireType::EndGroup:
      return fail(WireErrorKind::kStrayEndGroup);
  }
  return {};
}

std::expected<void, WireDecodeError> check_wire(const pb::Descriptor& type,
                                                std::string_view payload) {
  const MessageRules& rules = registry().rules_for(type);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(payload.data());
  WireCursor c{begin, begin + payload.size()};
  // The whole payload is one message, so its fields run to the buffer's end.
  return check_fields(rules, c, c.end, kRecursionBudget);
}

std::expected<void, WireDecodeError> decode_into(pb::Message& message, std::string_view payload) {
  // Cleared first, so a payload that fails the check leaves the message empty instead of holding
  // an earlier request.
  message.Clear();
  if (auto ok = check_wire(*message.GetDescriptor(), payload); !ok) return ok;
  pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                 static_cast<int>(payload.size()));
  // The check above already bounded the nesting; the parser must not refuse
  // what it accepted.
  input.SetRecursionLimit(INT_MAX);
  // Both must hold: the parse succeeded, and it read up to the end of the payload.
  if (!message.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    // Unreachable for payloads that passed the check; refuse rather than
    // hand a half-parsed request to a handler.
    message.Clear();
    return fail(WireErrorKind::kLengthExceeded);
  }
  // Undeclared fields were checked and skipped; dropping them means handlers see only the declared
  // fields.
  message.DiscardUnknownFields();
  return {};
}

}  // namespace orvel::core::rpc
