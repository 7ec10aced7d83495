// Masking whole log texts before they leave the machine: each kind of secret goes, the
// text around it stays.
#include "core/logger/log_text_masking.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(LogTextMasker, MasksEachKindOfSecretAndKeepsTheRest) {
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"GET https://sub.nimbra.example/api/v1/sub/T0kEn123?x=1 200", "GET https://sub.nimbra.example/*** 200"},
        {"link vless://6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f@5.6.7.8:443?sid=ab#Paris",
         "link vless://***@5.6.7.8:443/***"},
        {"link ss://Y2hhY2hhMjA6cGFzcw==@9.9.9.9:8388", "link ss://***@9.9.9.9:8388"},
        {"link vmess://eyJhZGQiOiIxLjIuMy40In0=", "link vmess://***"},
        {"{\"password\":\"hunter22\",\"server\":\"1.2.3.4\"}", "{\"password\":\"***\",\"server\":\"1.2.3.4\"}"},
        {"pre_shared_key = 'abc def', next", "pre_shared_key = '***', next"},
        {"retry password=S3cret! now", "retry password=*** now"},
        {"\"secret\": \"\"", "\"secret\": \"\""},
        {"clashApiToken:tok-123 accessCode=ZZ99", "clashApiToken:*** accessCode=***"},
        {"Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: ***\nnext"},
        {"said bearer eyJhbGciOi.payload.sig!", "said bearer ***!"},
        {"key -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY----- done",
         "key -----BEGIN EC PRIVATE KEY-----***-----END EC PRIVATE KEY----- done"},
        {"tail -----BEGIN PRIVATE KEY-----\nMIIEvQ", "tail -----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----"},
        {"user 6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F in", "user 6F1C****-**** in"},
        {"connected to Amsterdam in 120 ms (code 0)", "connected to Amsterdam in 120 ms (code 0)"},
    };
    const LogTextMasker masker;
    for (const auto &c : cases) {
        EXPECT_EQ(masker.mask(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
    }
}

// An access code has no shape of its own: the known ones are masked wherever they stand,
// whatever their case; short ones would mask ordinary words and are left out.
TEST(LogTextMasker, MasksKnownSecretsWhereverTheyStand) {
    const LogTextMasker masker({QStringLiteral("Zq7AccessCode42"), QStringLiteral("abc"), QStringLiteral("Zq7Access")});
    EXPECT_EQ(masker.mask(QStringLiteral("code Zq7AccessCode42 / zq7accesscode42; abc")),
              QStringLiteral("code Zq***42 / Zq***42; abc"));
}
