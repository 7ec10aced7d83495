// The sniffer against the first bytes real clients send: TLS and HTTP over TCP, QUIC
// Initials over UDP (the published sample and one from a real client), and DNS queries
// over both. The Windows tree runs the same file, so QUIC's keys and header protection are
// checked against CNG there.
#include "quic_initial.h"
#include "sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace nimbra::ostrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns lowercase hex text into bytes, skipping spaces and newlines so that long constants can be
// laid out in groups. `high` holds the first digit of a pair, or -1 while none is pending, and the
// second digit completes the byte. Only 0-9 and a-f map to the right nibble, and an odd digit at
// the end is dropped. For example, "0a 1f" gives {0x0a, 0x1f}.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\n') continue;
        // Any character at or below '9' is taken as a decimal digit, and anything else as a
        // lowercase letter, so 'a' gives 10 and 'f' gives 15.
        const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(std::uint8_t(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// Copies the characters one by one, so control bytes written as escapes such as \x05 reach the
// sniffer as they are.
Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in order, and is used to lay frames side by side inside one packet or packets
// inside one datagram.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Prints a result as `protocol "domain"` or as "nothing", so one EXPECT_EQ checks the protocol and
// the domain together and a failure shows both. A result without a name prints as `quic ""`, which
// tells it apart from no result at all.
std::string describe(const std::optional<Sniffed> &found) {
    return found ? found->protocol + " \"" + found->domain + "\"" : "nothing";
}

// A minimal TLS ClientHello carrying one server name.
Bytes clientHello(const std::string &name) {
    // The extension is written from the outside in: the type, the extension length (the list
    // length + 2), the server name list length, name type 0, the name's own length, and then the
    // name. For a 17-byte name the list length is 20 and the extension length is 22.
    Bytes sni = {0, 0};  // extension type server_name
    // The list holds one entry: a 1-byte name type, a 2-byte name length and the name.
    const std::size_t listLength = 3 + name.size();
    sni.push_back(std::uint8_t((listLength + 2) >> 8));
    sni.push_back(std::uint8_t(listLength + 2));
    sni.push_back(std::uint8_t(listLength >> 8));
    sni.push_back(std::uint8_t(listLength));
    sni.push_back(0);
    sni.push_back(std::uint8_t(name.size() >> 8));
    sni.push_back(std::uint8_t(name.size()));
    sni.insert(sni.end(), name.begin(), name.end());
    // Legacy version 3,3, then `resize` fills the 32-byte random with 0x11, taking the body from 2
    // bytes to 34.
    Bytes body = {3, 3};
    body.resize(2 + 32, 0x11);
    body.push_back(0);                            // session id
    body.insert(body.end(), {0, 2, 0x13, 0x01});  // one cipher suite
    body.insert(body.end(), {1, 0});              // null compression
    // The extensions block is prefixed with its 2-byte length and holds only the server_name
    // extension.
    body.push_back(std::uint8_t(sni.size() >> 8));
    body.push_back(std::uint8_t(sni.size()));
    body.insert(body.end(), sni.begin(), sni.end());
    // Handshake type 1 with a 3-byte length whose top byte is always 0 here, so a body has to stay
    // below 65536 bytes.
    Bytes hello = {1, 0, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());
    // Record header: content type 0x16, record version 3,1 and a 2-byte length covering the whole
    // handshake message.
    Bytes record = {0x16, 3, 1, std::uint8_t(hello.size() >> 8), std::uint8_t(hello.size())};
    record.insert(record.end(), hello.begin(), hello.end());
    return record;
}

TEST(Sniff, ReadsTheTlsServerNameAndTheHttpHost) {
    // The name is sent in mixed case and has to come back in lowercase.
    const auto tls = sniff(clientHello("Video.Example.COM"));
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->protocol, "tls");
    EXPECT_EQ(tls->domain, "video.example.com");

    // The header name is lowercase "host" and the value carries a port, so the match ignores case
    // and ":8080" has to be dropped from the domain.
    const auto http = sniff(bytesOf("GET /x HTTP/1.1\r\nUser-Agent: t\r\nhost: Site.test:8080\r\n\r\n"));
    ASSERT_TRUE(http);
    EXPECT_EQ(http->protocol, "http");
    EXPECT_EQ(http->domain, "site.test");

    // Bytes that begin neither a TLS record nor an HTTP request give no result at all.
    EXPECT_FALSE(sniff(bytesOf("\x05\x01\x00")));
    const Bytes whole = clientHello("cut.example");
    // The last 5 bytes are cut off, which ends the record inside the name. Either no result or a
    // result without a name is accepted, because the test does not fix which one the sniffer
    // gives.
    const auto partial = sniff(Bytes(whole.begin(), whole.end() - 5));
    EXPECT_TRUE(!partial || partial->domain.empty());

    // A server name with bytes no host name has is no name to route by.
    const auto control = sniff(clientHello("bad\x01name.example"));
    // The hello still counts as TLS, so a result is required, but its domain has to be empty.
    ASSERT_TRUE(control);
    EXPECT_EQ(control->domain, "");

    // TLS and HTTP come over TCP only.
    EXPECT_FALSE(sniff(clientHello("video.example.com"), SniffTransport::Udp));
    EXPECT_FALSE(sniff(bytesOf("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), SniffTransport::Udp));
}

// RFC 9001, appendix A: the client's Destination Connection ID, the CRYPTO frame of its
// first Initial (a ClientHello for example.com), and that Initial as sent.
const Bytes kSampleDcid = hex("8394c8f03e515708");

// This frame's data begins 4 bytes in, after the frame type, the offset and the length. The
// reassembly test slices it there to get the bare hello.
const Bytes kSampleCryptoFrame = hex(
    "060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
    "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806 048000ffff");

// The full protected packet. sealedInitial has to reproduce it exactly, and the truncation and
// tampering cases cut and flip its bytes.
const Bytes kSampleInitial = hex(
    "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934");

// The same appendix's server Initial: QUIC, but protected with the server's keys.
const Bytes kSampleServerInitial = hex(
    "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee");

// The first datagram of a real client (ngtcp2 with GnuTLS, server name
// "Quic.Example.NET", ALPN h3): a 12-byte connection ID and a four-byte length field.
const Bytes kRealClientInitial = hex(
    "c0000000010c18d9d83a0a540f1ff1ec8d620899744b57ea5169290080000490d75e9c43d80fe4c7d6f3691658f1da74"
    "6c29b9597baae85cd6fc1514775c8858c8f000334fde35a195155174b35b3852ffdc6047bbb9eb6e1a02e9c7039bd29f"
    "e262fccd092a71f6489cc4247e97ad12072a592e37b2f401bfdc7fd9f6cbdbb75446b54a4d7d8f62f7923df4f8c05263"
    "958ed2ef45ba82e1e829f2d33ccca19034aa7f9ac8befb637e68c1e91e9ed36e616c449523f16317da51a29bf75af1a8"
    "a13b8d0be9197f53fb2e6a66508ab2f3247864e601c33b65ac71209e9b40ffbb080b2a6f2a6e47b25d8f56b105da5784"
    "285d6a27ce6f59e513d95c8202f3e79374e50d99378b635def235074ae4f73e7b0e8b015a113be88f55df6cf9e0e1e91"
    "b4cac35b7c6c6a828597c6f65a5fc933d80daa13b023202b8b8a6c0e2e61d840307c3fbf0c5955f4e87902a9701d6966"
    "80a4cd29ddc3f325c7c08fbfb25134da5b5f6d9ff6de66a637fcd7d6f446769a9a8cca56a65ca7b4c1706d1faedda258"
    "bff5499d071dbd9347cf01f527ec741ab324ceeb6ef9e0878f68a7c92b3a0b7323528acba8b19dbbe425e455f67fca95"
    "b5e82c890fa9892fc2d6c52eb70bbc2b724605846ce964bd743d8f21fe0bce3f72c37fdbc65b32492476eec4b413b5d4"
    "9d62f7223a1d3e3acd8ad4ff80ae5d8dccd7bb2a0004b1a5d26e8831024a24b29f270b8f9dde1bb285cc2224b4813005"
    "bee77af32357df43c072174ab6151b262088db0bd51f7a9e454240adb69eada6721104f8deeb430ddacfd3613676f942"
    "6a50b7097a70e55d0936ed17fb943d8aadf48209a057c8b33dada38f7a0e2470f3a03a054bdcaed913b670a2dff5ea9e"
    "30e6644705ff86a33c7a0f071f042ada65a204837ced80a896e8b89aa06ccb395dd33f3f11b89748435ca9d2e10708b0"
    "a11e3caf6634dd25a8071573408f32bffdde28961a07021ca7eb80a975b6f8743d7779901419e7fb13710a72b6ed0939"
    "75065e41cf38fefaf310271f4bd9037b9714d75c8813a738584ab6ee865cf670de8b47f0287b454fc48b8eafb2a46029"
    "22577730fc93a11c66472ffccc8b989f959b322932afb25bd6ac1950416136eb8157f3d5eab57da58430627761d99f57"
    "b231462bceb12563aba8216578e025c5c2205341ede81d1d77a4e5dc03a16dc21dab04855e9dfcad607047f0d4378c51"
    "d0087b3113aeeeedf4128264ba2118cae6375a952459ba13e864d4065d415da761e2e4b8519b5a86b05111352c1a7798"
    "4d621eee44d9d6d997dc399fcc5f183a0dad18946a4380ff06d38c54bbd668840a1a81fbcd6500c8f9ac188af540845a"
    "add6e397909f177709c79a247248c3e6b1ed72d04091644303314a5ea5d65cf59e958d3ded1822befc63596aee05d20d"
    "87098e7f95db7dd0c2d84900b61b1d5aa59694f5c7df2cc2fdb7252674787f15d3d395442ab51b1998cdb4d630ddc206"
    "e26703008e946c2c4aa39ade28c1886b0a7ca1cebba94e2dc7d1d9631cb3eeeb3e1efd8d7ee4850e49abcd49a023b6bd"
    "270f084f2e755120f074b476e75dd7ac39b0f7c742643ba0187fef73671a085d0df0575b4fb7e4375640e88794e2fa4e"
    "e0b469c61b1f77bc5749025e446a0678d6b3c1b2305aa124fa8c20dcda4e582eac054628e8294666c13dfea3cc68ed77");

// Pads the frames with zero bytes, which are PADDING frames, up to `size`. Longer input is
// returned unchanged. The default 1162 is the plaintext length at which the sealed sample frame
// equals kSampleInitial, as the byte-for-byte test checks.
Bytes padded(Bytes frames, std::size_t size = 1162) {
    if (frames.size() < size) frames.resize(size, 0x00);
    return frames;
}

// Writes a CRYPTO frame (type 0x06) whose offset and length are each a 2-byte variable-length
// integer. The 0x40 in the top bits marks the 2-byte form, so both values must stay below 16384.
// For example, offset 100 with 141 bytes starts 06 40 64 40 8d.
Bytes cryptoFrame(std::size_t offset, std::span<const std::uint8_t> data) {
    Bytes frame = {0x06, std::uint8_t(0x40 | offset >> 8), std::uint8_t(offset), std::uint8_t(0x40 | data.size() >> 8),
                   std::uint8_t(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Seals padded frames as a client Initial to the sample's Destination Connection ID, with the
// other header arguments fixed as the byte-for-byte test needs them. Only the version and the
// packet number length vary between cases.
Bytes sealedInitial(const Bytes &frames, std::uint32_t version = quic::kVersion1, int packetNumberLength = 4) {
    return quic::sealClientInitial(version, kSampleDcid, {}, 2, packetNumberLength, padded(frames));
}

TEST(SniffQuic, ReadsTheServerNameOfTheSampleAndOfARealClientInitial) {
    // Initials are read only when the transport is given as Udp.
    const auto sample = sniff(kSampleInitial, SniffTransport::Udp);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->protocol, "quic");
    EXPECT_EQ(sample->domain, "example.com");

    const auto real = sniff(kRealClientInitial, SniffTransport::Udp);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->protocol, "quic");
    EXPECT_EQ(real->domain, "quic.example.net");

    // Only a UDP datagram is an Initial.
    EXPECT_FALSE(sniff(kSampleInitial, SniffTransport::Tcp));
}

// The builder is checked first because every later QUIC case builds its packets with it.
// openClientInitial then has to undo the sealing and give back exactly the padded plaintext.
TEST(SniffQuic, SealsTheSampleInitialByteForByteAndReadsVersionTwo) {
    // The builder the other cases rely on reproduces the published packet exactly.
    EXPECT_EQ(sealedInitial(kSampleCryptoFrame), kSampleInitial);
    const auto frames = quic::openClientInitial(kSampleInitial);
    ASSERT_TRUE(frames);
    EXPECT_EQ(*frames, padded(kSampleCryptoFrame));

    // RFC 9369, appendix A.2: the same hello in a version 2 Initial starts thus.
    const Bytes v2 = sealedInitial(kSampleCryptoFrame, quic::kVersion2);
    // Only the first 32 bytes are compared: the header and the start of the protected payload.
    EXPECT_EQ(Bytes(v2.begin(), v2.begin() + 32), hex("d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485"));
    // The version 2 packet carries the same hello, so the sniffer has to know that version's keys
    // to find the name.
    const auto found = sniff(v2, SniffTransport::Udp);
    ASSERT_TRUE(found);
    EXPECT_EQ(describe(found), "quic \"example.com\"");
}

// Every cut, from empty to one byte short of the whole packet, has to give no result, not even
// QUIC without a name.
TEST(SniffQuic, TruncatedOrTamperedInitialsAreNotQuic) {
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(17), std::size_t(21), std::size_t(40),
                                   std::size_t(600), kSampleInitial.size() - 1}) {
        const Bytes cut(kSampleInitial.begin(), kSampleInitial.begin() + std::ptrdiff_t(size));
        EXPECT_FALSE(sniff(cut, SniffTransport::Udp)) << size << " bytes";
    }
    // The version, the connection ID, the length, the protected packet number, the
    // sample, the middle of the payload and the tag: each byte is covered.
    for (const std::size_t at : {std::size_t(4), std::size_t(9), std::size_t(17), std::size_t(19), std::size_t(30), std::size_t(600),
                                 kSampleInitial.size() - 1}) {
        // Flips the low bit of one byte. Since a refusal is expected at each listed position,
        // header protection and the AEAD tag have to catch a change anywhere, header included.
        Bytes changed = kSampleInitial;
        changed[at] ^= 0x01;
        EXPECT_FALSE(sniff(changed, SniffTransport::Udp)) << "byte " << at;
    }
    // The server's Initial carries no connection ID a client chose.
    EXPECT_FALSE(sniff(kSampleServerInitial, SniffTransport::Udp));
    // A client's first connection ID has at least 8 bytes.
    const Bytes shortId = quic::sealClientInitial(quic::kVersion1, hex("01020304"), {}, 0, 1, padded(kSampleCryptoFrame));
    EXPECT_FALSE(sniff(shortId, SniffTransport::Udp));
    // A version without known Initial keys.
    Bytes draft = kSampleInitial;
    // Changes only the version byte. Any version other than 1 and 2 has to be refused, even though
    // the rest of the packet is intact.
    draft[4] = 0x1d;  // draft-29
    EXPECT_FALSE(sniff(draft, SniffTransport::Udp));
}

TEST(SniffQuic, ReassemblesTheHelloFromCryptoFramesOfOnePacket) {
    // The hello is the sample frame's data, after its 4-byte frame header. Its 0xf1 = 241 bytes
    // are why every full range below ends at 241.
    const std::span<const std::uint8_t> hello(kSampleCryptoFrame.begin() + 4, kSampleCryptoFrame.end());
    ASSERT_EQ(hello.size(), 0xf1u);
    // part(from, to) wraps hello bytes [from, to) in a CRYPTO frame at offset `from`, so gaps,
    // overlaps and order can be built freely.
    const auto part = [&](std::size_t from, std::size_t to) { return cryptoFrame(from, hello.subspan(from, to - from)); };
    const Bytes ping = {0x01};
    const Bytes ack = hex("02 05 00 01 00 01 00");  // largest 5, one more range
    const Bytes stream = hex("08 00 01 61");         // STREAM: no Initial carries it

    struct Case {
        const char *name;
        Bytes frames;
        int packetNumberLength;
        const char *expected;
    };
    // Each case is sealed with its own packet number length and checked through describe, so an
    // empty name and no result at all read differently.
    const std::vector<Case> cases = {
        // Out of order and overlapping, with the name split between two frames.
        {"shuffled", concat({part(100, 241), ping, part(0, 50), part(40, 100)}), 4, "quic \"example.com\""},
        {"after ping and ack", concat({ping, ack, part(0, 241)}), 1, "quic \"example.com\""},
        // Only the hello's tail is here (its start went in another packet): QUIC, no name.
        {"tail only", part(120, 241), 2, "quic \"\""},
        {"gap before the name", concat({part(0, 30), part(80, 241)}), 4, "quic \"\""},
        {"stream frame first", concat({stream, part(0, 241)}), 4, "quic \"\""},
        {"frames after the hello are ignored", concat({part(0, 241), stream}), 4, "quic \"example.com\""},
        {"no hello at all", ping, 4, "quic \"\""},
    };
    // c.name is streamed into a failing assertion so the message says which case broke.
    for (const Case &c : cases) {
        EXPECT_EQ(describe(sniff(sealedInitial(c.frames, quic::kVersion1, c.packetNumberLength), SniffTransport::Udp)), c.expected)
            << c.name;
    }

    // A datagram may carry more packets after the Initial.
    const Bytes coalesced = concat({kSampleInitial, hex("e1000000010000")});
    EXPECT_EQ(describe(sniff(coalesced, SniffTransport::Udp)), "quic \"example.com\"");
}

// DNS queries as real resolvers send them: glibc's (with EDNS) over UDP and TCP, and
// c-ares' (Node.js) over UDP.
const Bytes kGlibcUdpQuery = hex("e0b40100000100000000000103446e73074578616d706c65034e455400000100010000290200000000000000");
const Bytes kGlibcTcpQuery = hex("002c7b290100000100000000000103446e73074578616d706c65034e455400000100010000290200000000000000");
const Bytes kCaresUdpQuery = hex("add601000001000000000000046d61696c076578616d706c65036f72670000010001");

TEST(SniffDns, ReadsTheQuestionOfQueriesOverUdpAndTcp) {
    // Over UDP the query is a bare message, and the question's name comes back in lowercase.
    EXPECT_EQ(describe(sniff(kGlibcUdpQuery, SniffTransport::Udp)), "dns \"dns.example.net\"");
    EXPECT_EQ(describe(sniff(kCaresUdpQuery, SniffTransport::Udp)), "dns \"mail.example.org\"");
    // The TCP form carries a 2-byte length prefix in front of the same message.
    EXPECT_EQ(describe(sniff(kGlibcTcpQuery, SniffTransport::Tcp)), "dns \"dns.example.net\"");

    // Over TCP the first segment may end early or carry the next query too.
    const Bytes cut(kGlibcTcpQuery.begin(), kGlibcTcpQuery.end() - 5);
    // With no transport given the sniffer reads the bytes as TCP, so the 2-byte prefix is
    // expected. A segment that ends early still names its question, and two queries back to back
    // give the first one's name.
    EXPECT_EQ(describe(sniff(cut)), "dns \"dns.example.net\"");
    EXPECT_EQ(describe(sniff(concat({kGlibcTcpQuery, kGlibcTcpQuery}))), "dns \"dns.example.net\"");
    // The length prefix belongs to TCP, the bare message to UDP.
    EXPECT_FALSE(sniff(kGlibcUdpQuery, SniffTransport::Tcp));
    EXPECT_FALSE(sniff(kGlibcTcpQuery, SniffTransport::Udp));

    // The root, and a label no host name has, are queries without a name.
    EXPECT_EQ(describe(sniff(hex("1234 0100 0001 0000 0000 0000 00 0002 0001"), SniffTransport::Udp)), "dns \"\"");
    EXPECT_EQ(describe(sniff(hex("1234 0100 0001 0000 0000 0000 03 612e62 00 0001 0001"), SniffTransport::Udp)), "dns \"\"");
}

TEST(SniffDns, RefusesResponsesOtherMessagesAndMalformedQueries) {
    // One query, then each field that a query must not have.
    const std::string query = "1234 0100 0001 0000 0000 0000 01 61 02 6262 00 0001 0001";
    ASSERT_EQ(describe(sniff(hex(query), SniffTransport::Udp)), "dns \"a.bb\"");
    struct Case {
        const char *name;
        const char *message;
    };
    for (const Case &c : std::vector<Case>{
             {"response", "1234 8180 0001 0001 0000 0000 01 61 02 6262 00 0001 0001 c00c 0001 0001 0000012c 0004 01020304"},
             {"response without answers", "1234 8180 0001 0000 0000 0000 01 61 02 6262 00 0001 0001"},
             {"update", "1234 2800 0001 0000 0000 0000 01 61 02 6262 00 0001 0001"},
             {"error code", "1234 0103 0001 0000 0000 0000 01 61 02 6262 00 0001 0001"},
             {"two questions", "1234 0100 0002 0000 0000 0000 01 61 02 6262 00 0001 0001 01 61 00 0001 0001"},
             {"no question", "1234 0100 0000 0000 0000 0000"},
             {"an answer", "1234 0100 0001 0001 0000 0000 01 61 02 6262 00 0001 0001"},
             {"authority", "1234 0100 0001 0000 0001 0000 01 61 02 6262 00 0001 0001"},
             {"two additionals", "1234 0100 0001 0000 0000 0002 01 61 02 6262 00 0001 0001"},
             {"missing additional", "1234 0100 0001 0000 0000 0001 01 61 02 6262 00 0001 0001"},
             {"trailing bytes", "1234 0100 0001 0000 0000 0000 01 61 02 6262 00 0001 0001 00"},
             {"cut question", "1234 0100 0001 0000 0000 0000 01 61 02 6262 00 0001"},
             {"cut label", "1234 0100 0001 0000 0000 0000 01 61 05 6262"},
             {"pointer in question", "1234 0100 0001 0000 0000 0000 c00c 0001 0001"},
             {"label too long", "1234 0100 0001 0000 0000 0000 40 61 00 0001 0001"},
             {"type zero", "1234 0100 0001 0000 0000 0000 01 61 00 0000 0001"},
             {"unknown class", "1234 0100 0001 0000 0000 0000 01 61 00 0001 0007"},
             {"header only", "1234 0100 0001 0000 0000 0000"},
         }) {
        // Unlike the root case above, each malformed or non-query message has to give no result at
        // all, not DNS without a name.
        EXPECT_FALSE(sniff(hex(c.message), SniffTransport::Udp)) << c.name;
    }
    // A name longer than 255 bytes.
    std::string longName = "1234 0100 0001 0000 0000 0000";
    // Five labels of 63 bytes take 5 × (1 + 63) + 1 = 321 bytes with the root, more than the 255
    // allowed.
    for (int i = 0; i < 5; ++i) longName += " 3f" + std::string(126, '6');  // 5 labels of 63 'f'
    EXPECT_FALSE(sniff(hex(longName + " 00 0001 0001"), SniffTransport::Udp));
}

// A fixed seed makes each run draw the same bytes. Only dns and quic results count as failures,
// because random bytes could still look like a TLS record or an HTTP request.
TEST(Sniff, RandomBytesAreNeitherDnsNorQuic) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(0, 1300);
    int named = 0;
    for (int round = 0; round < 5000; ++round) {
        Bytes bytes(size(random));
        for (auto &b : bytes) b = std::uint8_t(byte(random));
        // Half of them shaped like an Initial, to reach the decryption.
        if (round % 2 == 0 && bytes.size() > 14) {
            bytes[0] = 0xc0 | (bytes[0] & 0x0f);
            bytes[1] = bytes[2] = bytes[3] = 0;
            bytes[4] = 1;
            bytes[5] = 8;
        }
        // Every buffer is tried under both transports, so a UDP-only or TCP-only parser cannot let
        // one through.
        for (const auto transport : {SniffTransport::Tcp, SniffTransport::Udp}) {
            const auto found = sniff(bytes, transport);
            if (found && (found->protocol == "dns" || found->protocol == "quic")) ++named;
        }
    }
    EXPECT_EQ(named, 0);
}

}  // namespace
