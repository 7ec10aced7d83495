// Known answers for the core's crypto backend: the same tables run against OpenSSL on
// Linux and against CNG and libsodium under Wine, so the two backends agree with the
// published vectors and with each other.
#include "crypto.h"
#include "quic_initial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nimbra::ostrel::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns a string of hex digit pairs into bytes, two digits per byte, so "0388" gives {0x03, 0x88};
// the loop stops once fewer than two characters remain, so an odd final digit is ignored.
Bytes hex(const std::string &text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Takes each character of the text as one byte, with no terminator, for vectors whose plaintext is
// given as readable text.
Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Both ends are included: range(0x80, 0x9f) gives the 32 bytes 0x80 through 0x9f, a ChaCha20 key,
// and range(0x00, 0x0c) gives 13 bytes.
Bytes range(int first, int last) {
    Bytes out;
    for (int value = first; value <= last; ++value) out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

// One AEAD known answer: the cipher, its key, nonce, associated data and plaintext, and the exact
// bytes sealing must produce.
struct AeadVector {
    const char *name;
    AeadCipher cipher;
    Bytes key, nonce, associated, plain, sealed;  // sealed: ciphertext then tag
};

// Builds the table fresh on each call, so a test may change a copy of any vector without affecting
// later uses.
std::vector<AeadVector> aeadVectors() {
    const Bytes gcmKey = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes gcmNonce = hex("cafebabefacedbaddecaf888");
    const Bytes gcmAad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes gcmPlain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
                               "b16aedf5aa0de657ba637b39");
    // The 32-byte key of case 16 is the 16-byte key of case 4 written twice, so gcmKey is appended
    // to a copy of itself.
    Bytes gcm256Key = gcmKey;
    gcm256Key.insert(gcm256Key.end(), gcmKey.begin(), gcmKey.end());
    return {
        // The published AES-GCM test vectors, cases 2, 4, 13, 14 and 16.
        {"gcm-tc2", AeadCipher::Aes128Gcm, Bytes(16, 0), Bytes(12, 0), {}, Bytes(16, 0),
         hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")},
        {"gcm-tc4", AeadCipher::Aes128Gcm, gcmKey, gcmNonce, gcmAad, gcmPlain,
         hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
             "5bc94fbc3221a5db94fae95ae7121a47")},
        {"gcm-tc13", AeadCipher::Aes256Gcm, Bytes(32, 0), Bytes(12, 0), {}, {}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"gcm-tc14", AeadCipher::Aes256Gcm, Bytes(32, 0), Bytes(12, 0), {}, Bytes(16, 0),
         hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
        {"gcm-tc16", AeadCipher::Aes256Gcm, gcm256Key, gcmNonce, gcmAad, gcmPlain,
         hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
             "76fc6ece0f4e1768cddf8853bb2d551b")},
        // RFC 8439, 2.8.2.
        {"rfc8439", AeadCipher::Chacha20Poly1305, range(0x80, 0x9f), hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"),
         bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."),
         hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67e"
             "cd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
             "1ae10b594f09e26a7e902ecbd0600691")},
    };
}

// Every vector goes through three checks in order: sealing must reproduce the published bytes,
// opening must give back the plaintext, and each single altered input must make opening fail.
TEST(CryptoAead, SealsAndOpensThePublishedVectorsAndRefusesAnyChangedByte) {
    for (const AeadVector &v : aeadVectors()) {
        SCOPED_TRACE(v.name);
        AeadKey key(v.cipher, v.key);
        const AeadData associated{v.associated.data(), v.associated.size()};
        // Room for the ciphertext plus a tag of kAeadTagSize bytes; seal is told only the
        // plaintext length and writes the tag right after the ciphertext, so this size must equal
        // the published sealed length.
        Bytes sealed(v.plain.size() + kAeadTagSize);
        key.seal(v.nonce.data(), v.plain.data(), v.plain.size(), sealed.data(), associated);
        EXPECT_EQ(sealed, v.sealed);

        // The same key opens what it sealed, any number of times with its nonce.
        for (int round = 0; round < 2; ++round) {
            Bytes plain(v.plain.size());
            // open is given the plaintext length, as seal was, and reads the tag from just after
            // that many ciphertext bytes; ASSERT stops this vector at the first refusal, since the
            // comparison below would be meaningless.
            ASSERT_TRUE(key.open(v.nonce.data(), v.sealed.data(), v.plain.size(), plain.data(), associated));
            EXPECT_EQ(plain, v.plain);
        }

        // A flipped bit in the ciphertext, the tag, the nonce or the associated data.
        Bytes plain(v.plain.size() + 1);
        // Flips the first and the last sealed byte; for gcm-tc13, whose plaintext is empty, the
        // sealed bytes are the 16-byte tag alone, so both flips land in the tag.
        for (std::size_t at : {std::size_t(0), v.sealed.size() - 1}) {
            Bytes changed = v.sealed;
            changed[at] ^= 0x01;
            EXPECT_FALSE(key.open(v.nonce.data(), changed.data(), v.plain.size(), plain.data(), associated)) << "byte " << at;
        }
        Bytes otherNonce = v.nonce;
        // Every nonce here is 12 bytes, so index 11 is the last byte; flipping its top bit changes
        // the nonce while keeping its length valid.
        otherNonce[11] ^= 0x80;
        EXPECT_FALSE(key.open(otherNonce.data(), v.sealed.data(), v.plain.size(), plain.data(), associated));
        // A one-byte associated data differs from that of every vector, whether theirs is empty or
        // longer, so a key that ignored associated data would wrongly open.
        const Bytes otherAad = hex("01");
        EXPECT_FALSE(key.open(v.nonce.data(), v.sealed.data(), v.plain.size(), plain.data(), {otherAad.data(), otherAad.size()}));
    }
}

// A key of the wrong size is refused when the AeadKey is made, not when it is first used: 32 bytes
// for AES-128-GCM, and 16 bytes for both AES-256-GCM and ChaCha20-Poly1305.
TEST(CryptoAead, RefusesKeysOfTheWrongSize) {
    EXPECT_THROW(AeadKey(AeadCipher::Aes128Gcm, Bytes(32, 1)), std::runtime_error);
    EXPECT_THROW(AeadKey(AeadCipher::Aes256Gcm, Bytes(16, 1)), std::runtime_error);
    EXPECT_THROW(AeadKey(AeadCipher::Chacha20Poly1305, Bytes(16, 1)), std::runtime_error);
}

TEST(CryptoDigests, Md5AndHkdfSha1MatchTheirRfcs) {
    struct Md5Case {
        std::string input;
        const char *digest;
    };
    // RFC 1321, A.5.
    for (const Md5Case &c : std::vector<Md5Case>{
             {"", "d41d8cd98f00b204e9800998ecf8427e"},
             {"abc", "900150983cd24fb0d6963f7d28e17f72"},
             {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
             {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
         }) {
        // md5 takes a pointer and a length, so the empty input is hashed with length 0; the
        // fixed-size result is copied into Bytes to compare with the decoded expectation.
        const auto digest = md5(reinterpret_cast<const std::uint8_t *>(c.input.data()), c.input.size());
        EXPECT_EQ(Bytes(digest.begin(), digest.end()), hex(c.digest)) << '"' << c.input << '"';
    }

    // key is the input keying material; the expected output's length also sets how many bytes are
    // asked for.
    struct HkdfCase {
        const char *name;
        Bytes key, salt, info;
        const char *okm;
    };
    // RFC 5869, test cases 4 to 7 (HMAC-SHA1); 6 and 7 have an empty and an absent salt.
    for (const HkdfCase &c : std::vector<HkdfCase>{
             {"tc4", Bytes(11, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
              "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
             {"tc5", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
              "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea37ce3d397ed034c7f9dfeb15c5e"
              "927336d0441f4c4300e2cff0d0900b52d3b4"},
             {"tc6", Bytes(22, 0x0b), {}, {}, "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
             {"tc7", Bytes(22, 0x0c), {}, {}, "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
         }) {
        // The length requested is that of the expected output, so 84 hex digits ask for 42 bytes.
        const Bytes expected = hex(c.okm);
        EXPECT_EQ(hkdfSha1(c.key, c.salt.data(), c.salt.size(), c.info.data(), c.info.size(), expected.size()), expected) << c.name;
    }
}

TEST(CryptoDigests, HkdfSha256AndAesBlocksMatchTheirRfcs) {
    // RFC 5869, test case 1, step by step.
    const Bytes key(22, 0x0b), salt = range(0x00, 0x0c), info = range(0xf0, 0xf9);
    // The extract step takes the salt before the input key, the reverse of hkdfSha1's argument
    // order, and yields a 32-byte pseudorandom key.
    const auto prk = hkdfSha256Extract(salt.data(), salt.size(), key.data(), key.size());
    EXPECT_EQ(Bytes(prk.begin(), prk.end()), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    // The expand step on its own, from that pseudorandom key and the info, to the 42 bytes of the
    // published case.
    EXPECT_EQ(hkdfSha256Expand(prk.data(), prk.size(), info.data(), info.size(), 42),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    // Test case 3: no salt and no info.
    const auto prk3 = hkdfSha256Extract(nullptr, 0, key.data(), key.size());
    EXPECT_EQ(Bytes(prk3.begin(), prk3.end()), hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"));
    EXPECT_EQ(hkdfSha256Expand(prk3.data(), prk3.size(), nullptr, 0, 42),
              hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    // Expansion is limited to 255 blocks of the 32-byte hash, 8160 bytes, so asking for 8161 must
    // throw rather than return a shorter result.
    EXPECT_THROW(hkdfSha256Expand(prk.data(), prk.size(), nullptr, 0, 255 * 32 + 1), std::runtime_error);

    // FIPS-197, appendix C.1.
    const Bytes aesKey = range(0x00, 0x0f), plain = hex("00112233445566778899aabbccddeeff");
    // One raw AES-128 block encryption with no mode or padding: a 16-byte key and a 16-byte block
    // in, 16 bytes out.
    const auto block = aes128EncryptBlock(aesKey.data(), plain.data());
    EXPECT_EQ(Bytes(block.begin(), block.end()), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(CryptoDigests, QuicInitialKeysMatchTheirRfcs) {
    // RFC 9001, appendix A.1, and RFC 9369, appendix A.1, for the same connection ID.
    const Bytes dcid = hex("8394c8f03e515708");
    const Bytes salt = hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    // The initial secret is an HKDF extract with the version's salt over the destination
    // connection ID.
    const auto initial = hkdfSha256Extract(salt.data(), salt.size(), dcid.data(), dcid.size());
    EXPECT_EQ(Bytes(initial.begin(), initial.end()), hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
    const Bytes clientIn = hex("00200f746c73313320636c69656e7420696e00");  // HkdfLabel of "client in"
    // Expanding the initial secret with that label to 32 bytes gives the client's initial secret.
    EXPECT_EQ(hkdfSha256Expand(initial.data(), initial.size(), clientIn.data(), clientIn.size(), 32),
              hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));

    struct KeysCase {
        std::uint32_t version;
        const char *key, *iv, *hp;
    };
    // The same connection ID must yield different keys for each version, so clientInitialKeys has
    // to pick its derivation by the version number it is given.
    for (const KeysCase &c : std::vector<KeysCase>{
             {nimbra::ostrel::quic::kVersion1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
             {nimbra::ostrel::quic::kVersion2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
         }) {
        // The hex strings fix the sizes: a 16-byte key, a 12-byte IV and a 16-byte
        // header-protection key.
        const auto keys = nimbra::ostrel::quic::clientInitialKeys(c.version, dcid);
        EXPECT_EQ(Bytes(keys.key.begin(), keys.key.end()), hex(c.key)) << c.version;
        EXPECT_EQ(Bytes(keys.iv.begin(), keys.iv.end()), hex(c.iv)) << c.version;
        EXPECT_EQ(Bytes(keys.hp.begin(), keys.hp.end()), hex(c.hp)) << c.version;
    }

    // The header-protection mask of the sample Initial (RFC 9001, A.2).
    const auto v1 = nimbra::ostrel::quic::clientInitialKeys(nimbra::ostrel::quic::kVersion1, dcid);
    const Bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
    // The mask is the AES-128 encryption of the 16-byte packet sample under the hp key; only its
    // first five bytes are compared, since header protection uses one byte for the first header
    // byte and up to four for the packet number.
    const auto mask = aes128EncryptBlock(v1.hp.data(), sample.data());
    EXPECT_EQ(Bytes(mask.begin(), mask.begin() + 5), hex("437b9aec36"));
}

// Two 32-byte draws must differ from each other and from all zeros; by chance they collide with
// probability 2^-256, so a failure means the source repeats or fills nothing.
TEST(CryptoRandom, FillsEveryRequestWithFreshBytes) {
    Bytes first(32), second(32);
    randomBytes(first.data(), first.size());
    randomBytes(second.data(), second.size());
    EXPECT_NE(first, second);
    EXPECT_NE(first, Bytes(32, 0));
}

}  // namespace
