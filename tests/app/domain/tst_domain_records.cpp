// The shared records on their own: the domain library links nothing but Qt Core.
#include "domain/error.h"
#include "domain/json.h"
#include "domain/subscription_info.h"
#include "domain/vpn_configuration.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Kept as a separate value so the expected JSON can insert it with arg, which shows the dump
// writes these characters as they are, not escaped.
const QString kGermanFlag = QString::fromUtf8("\U0001F1E9\U0001F1EA");

}  // namespace

TEST(SubscriptionUserinfoParsing, FieldsAndTheirEdgeCases) {
    struct Case {
        const char *header;
        SubscriptionUserinfo expected;
    };
    // The expected value holds expire, total and upload plus download in that order: the first row
    // gives 100 + 200 = 300, and expire=0 is kept as 0. Used traffic needs both upload and
    // download as valid numbers. Spaces around keys and values are ignored. A duplicate key takes
    // its last value, and a last value that is not a number leaves the field empty even after a
    // valid one.
    const Case cases[] = {
        {"upload=100; download=200; total=1000; expire=0", {0, 1000, 300}},
        {"upload=100; total=1000", {std::nullopt, 1000, std::nullopt}},
        {"expire=soon; total=5", {std::nullopt, 5, std::nullopt}},
        {"  upload=1 ;download= 2 ;Expire=99;  expire=7  ", {7, std::nullopt, 3}},
        {"expire=5; expire=later", {std::nullopt, std::nullopt, std::nullopt}},
        {"total=10; plan=gold; download=3; upload=4; total=20", {std::nullopt, 20, 7}},
        {"expire=; upload=x; download=1", {std::nullopt, std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parseSubscriptionUserinfo(QString::fromUtf8(c.header)), c.expected) << c.header;
    }
}

TEST(SubscriptionHttpDate, ReadsTheThreeHttpFormsAsUtc) {
    // All three accepted forms, including the two-digit year 94 and the asctime form with a
    // space-padded day, must give the same UTC instant.
    const QDateTime expected(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc());
    EXPECT_EQ(parseHttpDate(QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT")), expected);
    EXPECT_EQ(parseHttpDate(QStringLiteral("Sunday, 06-Nov-94 08:49:37 GMT")), expected);
    EXPECT_EQ(parseHttpDate(QStringLiteral("Sun Nov  6 08:49:37 1994")), expected);
    EXPECT_EQ(parseHttpDate(QStringLiteral("yesterday")), std::nullopt);
    EXPECT_EQ(parseHttpDate(QString()), std::nullopt);
}

TEST(VpnConfigurationJson, RoundTripsWithFieldOrderAndDiscriminator) {
    UserVpnConfiguration user;
    user.ip = QStringLiteral("946038529");
    user.region = {QStringLiteral("DE"), QString()};
    user.configurations = {{QStringLiteral("ss://x#y"), ProtocolType::ss}};
    user.title = QStringLiteral("Frankfurt");
    user.rawTitle = kGermanFlag + QStringLiteral(" Frankfurt");
    user.isFavorite = true;
    // The ping is set and the ping method left empty, so the JSON must write pingMethod as null.
    const PingedVpnConfiguration pinged{VpnConfiguration(user), QStringLiteral("42"), std::nullopt};

    // The expected text pins the key order. An unset countryName becomes null while an empty
    // description stays an empty string, and type user marks the variant.
    const QString text = dumpJson(pinged.toJson());
    EXPECT_EQ(text, QStringLiteral(R"({"configuration":{"ip":"946038529","region":{"countryCode":"DE","flagImage":""},)"
                                   R"("configurations":[{"url":"ss://x#y","protocol":"ss"}],"title":"Frankfurt",)"
                                   R"("rawTitle":"%1 Frankfurt","countryName":null,"description":"",)"
                                   R"("isFavorite":true,"type":"user"},"ping":"42","pingMethod":null})")
                        .arg(kGermanFlag));
    // Reading the dumped text back must give an equal object, so nothing is lost in the round
    // trip.
    EXPECT_EQ(PingedVpnConfiguration::fromJson(parseJson(text)), pinged);

    // With countryName set, the round trip is checked also for an optional field that holds a
    // value.
    user.countryName = QStringLiteral("Germany");
    EXPECT_EQ(VpnConfiguration::fromJson(VpnConfiguration(user).toJson()), VpnConfiguration(user));

    // A type changed to builtin and a protocol name outside ProtocolType must both make fromJson
    // throw Error.
    Json wrongType = VpnConfiguration(user).toJson();
    wrongType["type"] = "builtin";
    EXPECT_THROW(VpnConfiguration::fromJson(wrongType), Error);
    Json badProtocol = VpnConfiguration(user).toJson();
    badProtocol["configurations"][0]["protocol"] = "shadowsocks";
    EXPECT_THROW(VpnConfiguration::fromJson(badProtocol), Error);
}
