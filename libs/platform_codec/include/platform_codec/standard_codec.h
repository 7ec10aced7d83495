#pragma once

#include "platform_codec/encodable_value.h"

#include <optional>
#include <stdexcept>

namespace nimbra::host {

// Thrown for bytes that are not a well-formed message.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The channel's binary format. A value is one type byte followed by its payload:
// 0 null, 1 true, 2 false, 3 int32 (4 bytes), 4 int64 (8 bytes), 6 double (aligned to 8
// from the start of the message, 8 bytes), 7 text (size, UTF-8), 8 byte array (size,
// bytes), 12 list (size, values), 13 map (size, key/value pairs). Sizes below 254 take
// one byte; 254 is followed by a 16-bit size, 255 by a 32-bit size. Numbers are
// little-endian.
class StandardMessageCodec {
public:
    static EncodableBytes encode(const EncodableValue &value);
    static EncodableValue decode(const EncodableBytes &bytes);
    static EncodableValue decode(const std::uint8_t *data, std::size_t size);
};

// Method calls and replies over the message codec. A call is the name (a text) and the
// argument value. A success reply is the byte 0 and the value; an error reply is the
// byte 1, the code, the message and the details; an empty reply means "not implemented".
class StandardMethodCodec {
public:
    static EncodableBytes encodeMethodCall(const MethodCall &call);
    static MethodCall decodeMethodCall(const std::uint8_t *data, std::size_t size);
    static EncodableBytes encodeResult(const MethodResult &result);
    static MethodResult decodeResult(const std::uint8_t *data, std::size_t size);
};

}  // namespace nimbra::host
