/*
 * Checks that the main app configuration is built locally from environment-supplied build settings
 * and survives a JSON round trip. It also checks helper services that do no network work: region
 * lookup answers "Unknown" and logs, user initialisation is skipped and logged, and the decrypt
 * interceptor passes bodies through. Finally it checks that the auth interceptor picks its bearer
 * token from secure storage on each request.
 */
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "features/auth/auth_services.h"
#include "features/remote_config/remote_config_use_case.h"
#include "test_support.h"

using namespace nimbra;

TEST(RemoteConfigUseCase, TheBuiltInConfigurationUsesTheBuildSettings) {
    // ScopedEnv sets each variable only for this test's scope, and getMainConfig reads them when
    // called.
    const test::ScopedEnv chat("NIMBRA_SUPPORT_CHAT_URL", "https://t.me/nimbra_support");
    const test::ScopedEnv website("NIMBRA_WEBSITE_URL", "https://nimbra.example");
    const MainAppConfig config = RemoteConfigUseCase().getMainConfig();

    // The expected text fixes the key order, the referral switch being off, the upper-case
    // messenger type, and that both update flags are false, with the website address as updateUrl.
    EXPECT_EQ(dumpJson(config.toJson()),
              QStringLiteral(R"({"shareConfig":{"withReferralProgram":false},)"
                             R"("feedbackConfig":{"messengers":[{"type":"TELEGRAM","url":"https://t.me/nimbra_support"}]},)"
                             R"("updateRequiredConfig":{"isUpdateRequired":false,"forceUpdate":false,"updateUrl":"https://nimbra.example"}})"));
    EXPECT_EQ(MainAppConfig::fromJson(config.toJson()), config);
    // Two separate use cases yield equal configs, so the result depends only on the environment.
    EXPECT_EQ(RemoteConfigUseCase().getMainConfig(), RemoteConfigUseCase().getMainConfig());
    // An empty shareConfig lacks withReferralProgram, and fromJson rejects it rather than
    // defaulting.
    EXPECT_THROW(MainAppConfig::fromJson(Json::parse(R"({"shareConfig":{}})")), Error);

    MainAppConfig both = config;
    both.feedbackConfig = FeedbackConfig({Messenger{MessengerType::whatsapp, QStringLiteral("https://wa.me/1")},
                                          Messenger{MessengerType::telegram, QStringLiteral("https://t.me/x")}});
    // Each messenger type is written in upper case, and a config holding two messengers still
    // round-trips equal.
    EXPECT_TRUE(dumpJson(both.toJson()).contains(QStringLiteral(R"({"type":"WHATSAPP","url":"https://wa.me/1"})")));
    EXPECT_EQ(MainAppConfig::fromJson(both.toJson()), both);
}

TEST(ServiceHelpers, RegionLookupAndUserInitialisationDoNoNetworkWork) {
    auto logger = std::make_shared<Logger>();
    RegionService regions(logger);
    // An address and an empty string both get the same fixed result.
    for (const QString &ip : {QStringLiteral("1.2.3.4"), QString()}) {
        EXPECT_EQ(test::await(regions.getCountryCode(ip)), (RegionResult{"Unknown", "Unknown"}));
    }
    // Only the first call's log message is checked, so history must keep entries oldest first.
    EXPECT_EQ(logger->history().front().message,
              QStringLiteral("getCountryCode called for IP: 1.2.3.4 (API removed, returning Unknown)"));
    test::await(AuthUseCase(logger).initializeUserWithBackend());
    EXPECT_EQ(logger->history().back().message, QStringLiteral("User initialization skipped (API removed)"));
    // onResponse returns the body it was given, unchanged.
    EXPECT_EQ(DecryptInterceptor(std::make_shared<Decrypter>(), logger).onResponse("body"), QByteArray("body"));
}

TEST(AuthInterceptor, PrefersTheAccessTokenThenTheDeviceToken) {
    QTemporaryDir dir;
    auto storage = std::make_shared<SecureStorage>(dir.filePath(QStringLiteral("secure.bin")),
                                                   std::make_shared<InMemoryMasterKeyStore>());
    AuthInterceptor interceptor(storage);
    QNetworkRequest plain(QUrl(QStringLiteral("http://127.0.0.1/")));
    // With neither token stored, no Authorization header is added.
    EXPECT_FALSE(test::await(interceptor.onRequest(plain)).hasRawHeader("Authorization"));

    test::await(storage->write(QStringLiteral("deviceToken"), QStringLiteral("dev-1")));
    EXPECT_EQ(test::await(interceptor.onRequest(plain)).rawHeader("Authorization"), QByteArray("Bearer dev-1"));
    // Once both tokens exist, the access token wins over the device token, so storage is read on
    // each request.
    test::await(storage->write(QStringLiteral("accessToken"), QStringLiteral("acc-2")));
    EXPECT_EQ(test::await(interceptor.onRequest(plain)).rawHeader("Authorization"), QByteArray("Bearer acc-2"));
}
