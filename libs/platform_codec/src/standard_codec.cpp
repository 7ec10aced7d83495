/*
 * Encodes EncodableValue trees into the channel's byte format and decodes them back, and wraps
 * method calls and replies around that format. Writer appends to a byte vector owned by the
 * caller. Reader walks a borrowed buffer with a position. Both recurse through nested lists and
 * maps with a depth counter. Each public function builds one Writer or Reader per message, so
 * double alignment is measured from the start of the whole message, including any envelope byte or
 * method name before the value. Every decoder must consume the input exactly and throws CodecError
 * otherwise.
 */
#include "platform_codec/standard_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace nimbra::host {

namespace {

// The Writer picks one of these type bytes per variant alternative, and the Reader's switch maps
// each one back. Any other byte is refused on decode.
enum Type : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kList = 12,
    kMap = 13,
};

// Deep nesting is refused rather than recursed into without end.
constexpr int kMaxDepth = 64;

// The Writer keeps a reference to the output vector, so that vector must outlive it. Every member
// only appends to it.
class Writer {
public:
    explicit Writer(EncodableBytes &out) : out_(out) {}

    void byte(std::uint8_t b) { out_.push_back(b); }
    // Copies the value's object bytes instead of casting pointers, so any trivially copyable T,
    // double included, goes through the same path. For example, int32 1 is written as 01 00 00 00.
    template <typename T>
    void raw(T value) {
        std::uint8_t buf[sizeof(T)];
        std::memcpy(buf, &value, sizeof(T));
        // The wire is little-endian whatever the host's order is.
        if constexpr (std::endian::native == std::endian::big) std::reverse(buf, buf + sizeof(T));
        out_.insert(out_.end(), buf, buf + sizeof(T));
    }
    // For example, 10 is written as the single byte 10. 300 becomes 254 then 2C 01. 70000 becomes
    // 255 then four bytes. A size beyond 32 bits throws before any size byte is written.
    void size(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) throw CodecError("value too large for the channel");
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            raw(static_cast<std::uint32_t>(n));
        }
    }
    // Pads with zero bytes until the output length is a multiple of to. The count runs from the
    // vector's start, which is the message start because each message gets a fresh vector.
    void align(std::size_t to) {
        while (out_.size() % to != 0) byte(0);
    }

    // Depth is 0 at the top and rises by one per list or map level. Any value deeper than
    // kMaxDepth throws, so at most 65 levels are written. Alternatives not matched by the earlier
    // branches fall through to the final branch and are written as a map.
    void value(const EncodableValue &v, int depth) {
        if (depth > kMaxDepth) throw CodecError("value nested too deeply");
        std::visit(
            [&](const auto &x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(kNull);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? kTrue : kFalse);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(kInt32);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(kInt64);
                    raw(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(kFloat64);
                    // The type byte comes first, then the padding. For a top-level 1.5, the type
                    // byte sits at offset 0, seven zero bytes follow, and the double fills offsets
                    // 8 to 15: 16 bytes in all.
                    align(8);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(kString);
                    size(x.size());
                    // The text's bytes are written with no terminator, and the size counts bytes,
                    // not characters.
                    out_.insert(out_.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, EncodableBytes>) {
                    byte(kUint8List);
                    size(x.size());
                    out_.insert(out_.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, EncodableList>) {
                    byte(kList);
                    size(x.size());
                    for (const auto &item : x) value(item, depth + 1);
                } else {
                    byte(kMap);
                    size(x.size());
                    // Entries go out in the map's own iteration order, each key immediately before
                    // its value.
                    for (const auto &[key, item] : x) {
                        value(key, depth + 1);
                        value(item, depth + 1);
                    }
                }
            },
            v.variant());
    }

private:
    EncodableBytes &out_;
};

// Reads from a borrowed buffer that must stay valid while the Reader is in use. pos_ only moves
// forward and never passes size_, because every advance is preceded by need().
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool atEnd() const { return pos_ == size_; }
    std::uint8_t byte() {
        need(1);
        return data_[pos_++];
    }
    template <typename T>
    T raw() {
        need(sizeof(T));
        std::uint8_t buf[sizeof(T)];
        std::memcpy(buf, data_ + pos_, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) std::reverse(buf, buf + sizeof(T));
        pos_ += sizeof(T);
        T value;
        std::memcpy(&value, buf, sizeof(T));
        return value;
    }
    // Mirror of Writer::size. The shortest form is not required, so 254 05 00 is read as 5, the
    // same as the single byte 5.
    std::size_t size() {
        const std::uint8_t first = byte();
        if (first < 254) return first;
        if (first == 254) return raw<std::uint16_t>();
        return raw<std::uint32_t>();
    }
    // Skips to the next multiple of to, counted from the buffer start. For example, at position 1
    // with to 8 it needs 7 more bytes and lands on 8. The skipped bytes are not checked to be
    // zero.
    void align(std::size_t to) {
        const std::size_t mod = pos_ % to;
        if (mod != 0) {
            need(to - mod);
            pos_ += to - mod;
        }
    }

    // The depth check runs before the type byte is read, so a long chain of nested list headers
    // stops at depth 65 instead of recursing further.
    EncodableValue value(int depth) {
        if (depth > kMaxDepth) throw CodecError("message nested too deeply");
        switch (byte()) {
        case kNull: return {};
        case kTrue: return true;
        case kFalse: return false;
        case kInt32: return raw<std::int32_t>();
        case kInt64: return raw<std::int64_t>();
        case kFloat64:
            align(8);
            return raw<double>();
        case kString: {
            const std::size_t n = size();
            need(n);
            // The bytes are copied as they stand; whether they are valid UTF-8 is not checked.
            std::string text(reinterpret_cast<const char *>(data_ + pos_), n);
            pos_ += n;
            return text;
        }
        case kUint8List: {
            const std::size_t n = size();
            need(n);
            EncodableBytes bytes(data_ + pos_, data_ + pos_ + n);
            pos_ += n;
            return bytes;
        }
        case kList: {
            const std::size_t n = size();
            // Every element takes at least one byte: a count beyond the rest is a lie.
            need(n);
            EncodableList list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
            return list;
        }
        case kMap: {
            const std::size_t n = size();
            // Each pair takes at least two bytes. When n * 2 wraps around, the check falls back to
            // n.
            need(n * 2 > n ? n * 2 : n);
            EncodableMap map;
            for (std::size_t i = 0; i < n; ++i) {
                // The key is read in its own statement so that it is read before its value,
                // matching the order the Writer emits. If a key repeats, insert_or_assign keeps
                // the later value.
                EncodableValue key = value(depth + 1);
                map.insert_or_assign(std::move(key), value(depth + 1));
            }
            return map;
        }
        default: throw CodecError("unknown value type in message");
        }
    }

private:
    // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge n cannot wrap around.
    // Since pos_ <= size_, the subtraction cannot underflow.
    void need(std::size_t n) const {
        if (n > size_ - pos_) throw CodecError("message truncated");
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

EncodableBytes StandardMessageCodec::encode(const EncodableValue &value) {
    EncodableBytes out;
    Writer(out).value(value, 0);
    return out;
}

EncodableValue StandardMessageCodec::decode(const EncodableBytes &bytes) { return decode(bytes.data(), bytes.size()); }

EncodableValue StandardMessageCodec::decode(const std::uint8_t *data, std::size_t size) {
    // An empty buffer decodes to null instead of throwing as truncated.
    if (size == 0) return {};
    Reader reader(data, size);
    EncodableValue value = reader.value(0);
    if (!reader.atEnd()) throw CodecError("trailing bytes after the message");
    return value;
}

EncodableBytes StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    EncodableBytes out;
    Writer writer(out);
    // call.method is encoded as whatever value it holds. decodeMethodCall accepts only text in
    // that position.
    writer.value(call.method, 0);
    writer.value(call.arguments, 0);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const std::uint8_t *data, std::size_t size) {
    // Unlike decode, this gives an empty buffer no special case: reading the name throws "message
    // truncated".
    Reader reader(data, size);
    EncodableValue name = reader.value(0);
    if (!name.is<std::string>()) throw CodecError("method call without a method name");
    // Braced initialisation evaluates left to right, so the arguments are read after the name.
    MethodCall call{name.as<std::string>(), reader.value(0)};
    if (!reader.atEnd()) throw CodecError("trailing bytes after the method call");
    return call;
}

EncodableBytes StandardMethodCodec::encodeResult(const MethodResult &result) {
    EncodableBytes out;
    Writer writer(out);
    switch (result.kind) {
    // A not-implemented result leaves the output empty. decodeResult maps zero bytes back to
    // notImplemented.
    case MethodResult::Kind::NotImplemented: break;
    case MethodResult::Kind::Success:
        writer.byte(0);
        writer.value(result.value, 0);
        break;
    case MethodResult::Kind::Error:
        writer.byte(1);
        writer.value(result.errorCode, 0);
        writer.value(result.errorMessage, 0);
        writer.value(result.errorDetails, 0);
        break;
    }
    return out;
}

MethodResult StandardMethodCodec::decodeResult(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return MethodResult::notImplemented();
    Reader reader(data, size);
    // The first byte selects the reply kind: 0 for success, 1 for error. Any other value throws
    // below.
    const std::uint8_t envelope = reader.byte();
    MethodResult result;
    if (envelope == 0) {
        result = MethodResult::success(reader.value(0));
    } else if (envelope == 1) {
        // All three error fields are read before any is checked, so a malformed field throws as a
        // codec error first. A message that is not text becomes empty text, and the details are
        // kept as any value.
        EncodableValue code = reader.value(0);
        EncodableValue message = reader.value(0);
        EncodableValue details = reader.value(0);
        if (!code.is<std::string>()) throw CodecError("error reply without a code");
        result = MethodResult::error(code.as<std::string>(),
                                     message.is<std::string>() ? message.as<std::string>() : std::string(),
                                     std::move(details));
    } else {
        throw CodecError("unknown reply envelope");
    }
    // Runs for both envelopes, so a success reply followed by extra bytes is refused too.
    if (!reader.atEnd()) throw CodecError("trailing bytes after the reply");
    return result;
}

}  // namespace nimbra::host
