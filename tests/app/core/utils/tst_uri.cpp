/*
 * Checks Uri::parse, percentDecode and the Utils host and domain helpers against fixed inputs. The
 * tests cover which parts a URI splits into and how they are normalised, and which authorities are
 * refused, shown by parse giving an empty result. They also cover how the helpers fall back when
 * parsing fails or finds no host. Each test only calls the code and compares its output, so the
 * cases themselves hold the expected behaviour.
 */
#include "core/utils/uri.h"
#include "core/utils/utils.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(Uri, SplitsTheParts) {
    // Scheme and host come back lower-cased while the user info keeps its case. The bare key after
    // & stays in the query text as it was written.
    const auto uri = Uri::parse(QStringLiteral("HTTPS://User:Pw@WWW.Example.COM:8443/a/b?q=1&r#frag"));
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, QStringLiteral("https"));
    EXPECT_EQ(uri->userInfo, QStringLiteral("User:Pw"));
    EXPECT_EQ(uri->host, QStringLiteral("www.example.com"));
    EXPECT_EQ(uri->port, 8443);
    EXPECT_EQ(uri->path, QStringLiteral("/a/b"));
    EXPECT_EQ(uri->query, QStringLiteral("q=1&r"));
    EXPECT_EQ(uri->fragment, QStringLiteral("frag"));

    // The square brackets around an IPv6 host are stripped, and the colon after the closing
    // bracket starts the port.
    const auto v6 = Uri::parse(QStringLiteral("udp://[2606:4700::1111]:53"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, QStringLiteral("2606:4700::1111"));
    EXPECT_EQ(v6->port, 53);

    const auto unicode = Uri::parse(QStringLiteral("http://ПРИМЕР.рф/путь"));
    ASSERT_TRUE(unicode);
    EXPECT_EQ(unicode->host, QStringLiteral("ПРИМЕР.рф")) << "only ASCII letters are lower-cased";

    // The %65 escape is decoded inside the host, so the escaped and plain spellings give the same
    // host.
    const auto escaped = Uri::parse(QStringLiteral("http://%65xample.com"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->host, QStringLiteral("example.com"));
}

TEST(Uri, RejectsWhatCannotBeAnAuthority) {
    // Each text breaks one rule: a port with a letter or above 65535, an unclosed or non-IPv6
    // bracket, text after the bracket, a space or < in the host, a bad or cut-off escape, a scheme
    // starting with a digit, or an empty scheme.
    for (const char *text : {"http://example.com:80a", "http://example.com:65536", "http://[::1", "http://[not-v6]/",
                             "http://[::1]x", "http://exa mple.com", "http://exa<mple.com", "http://ex%zzample.com",
                             "http://ex%", "1http://example.com", "://x"}) {
        EXPECT_FALSE(Uri::parse(QString::fromUtf8(text))) << text;
    }
    // An empty port and a text with no scheme at all are both accepted.
    EXPECT_TRUE(Uri::parse(QStringLiteral("http://example.com:")));  // empty port: the scheme's default
    EXPECT_TRUE(Uri::parse(QStringLiteral("relative/path?x")));
}

TEST(Uri, PercentDecodeFailsOnMalformedEscapes) {
    // %D0%BF is a two-byte UTF-8 sequence decoded to one character. A short escape, a non-hex
    // digit or bytes that are not valid UTF-8 make the whole result nullopt, never a partly
    // decoded text.
    EXPECT_EQ(percentDecode(QStringLiteral("a%20b%D0%BF")), QStringLiteral("a bп"));
    EXPECT_EQ(percentDecode(QStringLiteral("%2")), std::nullopt);
    EXPECT_EQ(percentDecode(QStringLiteral("%g0")), std::nullopt);
    EXPECT_EQ(percentDecode(QStringLiteral("%FF")), std::nullopt) << "not UTF-8";
}

TEST(Utils, ExtractHostAndDomain) {
    struct Case {
        const char *text;
        const char *host;
        const char *domain;
    };
    const Case cases[] = {
        {"", "", ""},
        {"example.com", "example.com", "example.com"},
        {"www.Example.com/path?x=1", "www.example.com", "example.com"},
        {"https://www.example.com:8443/a", "www.example.com", "example.com"},
        {"http://sub.www.example.com", "sub.www.example.com", "sub.www.example.com"},
        {"ftp://example.com", "ftp", "ftp"},  // "http://" is put in front of anything else
        {"/only/a/path", "/only/a/path", ""},  // empty host: extractHost gives the text back
        {"https://www.bad host.com/x", "", "www.bad host.com/x"},  // parse failure
        {"bad host.com", "", "www.bad host.com"},
        {"http://[::1]:8080/", "::1", "::1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Utils::extractHost(QString::fromUtf8(c.text)), QString::fromUtf8(c.host)) << c.text;
        EXPECT_EQ(Utils::extractDomain(QString::fromUtf8(c.text)), QString::fromUtf8(c.domain)) << c.text;
    }
}
