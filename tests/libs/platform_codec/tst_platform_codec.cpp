// The platform channel's codec. Built twice: natively, and with MinGW-w64 to run under
// Wine, as both hosts and the application speak it.
#include "platform_codec/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace nimbra::host;

namespace {

// Encodes and then decodes, so any asymmetry between the two directions shows up as a mismatch.
EncodableValue roundTrip(const EncodableValue &v) { return StandardMessageCodec::decode(StandardMessageCodec::encode(v)); }

}  // namespace

TEST(StandardCodec, EveryValueKindRoundTrips) {
    EncodableMap map{{EncodableValue("a"), EncodableValue(1)}, {EncodableValue(7), EncodableValue("seven")}};
    // The values cover every kind plus boundaries: the smallest int32, the largest int64, negative
    // zero, infinity, an empty text, non-ASCII text, and texts long enough to need the wider size
    // fields.
    const std::vector<EncodableValue> values = {
        EncodableValue(),
        true,
        false,
        std::int32_t{-5},
        std::numeric_limits<std::int32_t>::min(),
        std::int64_t{1} << 40,
        std::numeric_limits<std::int64_t>::max(),
        3.25,
        -0.0,
        std::numeric_limits<double>::infinity(),
        std::string(),
        std::string("Привет, \"мир\"\t\n"),
        std::string(300, 'x'),       // 16-bit size
        std::string(70000, 'y'),     // 32-bit size
        EncodableBytes{0, 1, 254, 255},
        EncodableList{EncodableValue(), 1.5, std::string("x"), EncodableList{true}},
        map,
        EncodableMap{{EncodableValue("nested"), EncodableValue(map)}},
    };
    for (const EncodableValue &v : values) {
        const EncodableValue back = roundTrip(v);
        // index() is the variant's alternative, so a failure names the kind involved.
        EXPECT_EQ(back, v) << "kind " << v.index();
        EXPECT_EQ(back.index(), v.index()) << "an int32 must not come back as int64 or the reverse";
    }
    // NaN is checked on its own because it never compares equal to itself, so EXPECT_EQ would
    // always fail.
    const EncodableValue nan = roundTrip(std::nan(""));
    EXPECT_TRUE(std::isnan(nan.as<double>()));
}

TEST(StandardCodec, DoublesAreAlignedToEightBytes) {
    const EncodableBytes bytes = StandardMessageCodec::encode(EncodableList{2.5});
    // list tag, count, double tag, then padding up to offset 8.
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 12);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 6);
    // The five zero bytes after the three header bytes place the double's eight bytes at offset 8,
    // giving 16 bytes in total.
    for (int i = 3; i < 8; ++i) EXPECT_EQ(bytes[i], 0);
}

TEST(StandardCodec, MalformedMessagesAreErrorsNotCrashes) {
    const std::vector<EncodableBytes> bad = {
        {3, 1, 2},                 // int32 cut short
        {7, 5, 'a'},               // text longer than the message
        {12, 255, 255, 255, 255, 127},  // list claiming four billion items
        {13, 2, 0},                // map with a missing value
        {99},                      // unknown type
        {0, 0},                    // trailing byte
        {7, 254, 1},               // 16-bit size cut short
    };
    // Every entry must be rejected with CodecError, never with a crash or a partly decoded value.
    for (const auto &b : bad) EXPECT_THROW(StandardMessageCodec::decode(b), CodecError);
    // A thousand nested one-item lists with one final byte; decoding must fail with CodecError
    // instead of descending without limit.
    EncodableBytes deepList;
    for (int i = 0; i < 1000; ++i) {
        deepList.push_back(12);
        deepList.push_back(1);
    }
    deepList.push_back(0);
    EXPECT_THROW(StandardMessageCodec::decode(deepList), CodecError);
}

TEST(StandardMethodCodec, CallsAndEveryReplyKindRoundTrip) {
    const MethodCall call{"set_system_proxy", EncodableMap{{EncodableValue("server"), EncodableValue("127.0.0.1:1")}}};
    const EncodableBytes callBytes = StandardMethodCodec::encodeMethodCall(call);
    // The call must decode to the same method name and the same argument map.
    const MethodCall back = StandardMethodCodec::decodeMethodCall(callBytes.data(), callBytes.size());
    EXPECT_EQ(back.method, call.method);
    EXPECT_EQ(back.arguments, call.arguments);

    const auto decode = [](const MethodResult &r) {
        const EncodableBytes b = StandardMethodCodec::encodeResult(r);
        return StandardMethodCodec::decodeResult(b.data(), b.size());
    };
    const MethodResult ok = decode(MethodResult::success(EncodableList{1, 2}));
    EXPECT_EQ(ok.kind, MethodResult::Kind::Success);
    EXPECT_EQ(ok.value, EncodableValue(EncodableList{1, 2}));

    // An error reply must keep its code, its message and its details.
    const MethodResult err = decode(MethodResult::error("PROXY_ERROR", "Invalid server", EncodableValue(42)));
    EXPECT_EQ(err.kind, MethodResult::Kind::Error);
    EXPECT_EQ(err.errorCode, "PROXY_ERROR");
    EXPECT_EQ(err.errorMessage, "Invalid server");
    EXPECT_EQ(err.errorDetails, EncodableValue(42));

    // A not-implemented reply encodes to no bytes, and decoding those no bytes must give
    // NotImplemented back.
    EXPECT_TRUE(StandardMethodCodec::encodeResult(MethodResult::notImplemented()).empty());
    EXPECT_EQ(decode(MethodResult::notImplemented()).kind, MethodResult::Kind::NotImplemented);

    // A message that decodes as a value but does not start with a method name must still fail as a
    // call.
    const EncodableBytes noName = StandardMessageCodec::encode(EncodableValue(5));
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(noName.data(), noName.size()), CodecError);
    // A two-byte envelope that is not a valid reply must throw instead of producing a result.
    const std::uint8_t badEnvelope[] = {2, 0};
    EXPECT_THROW(StandardMethodCodec::decodeResult(badEnvelope, 2), CodecError);
}
