#include "core/localization/app_localization.h"
#include "core/localization/country_names.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

using namespace nimbra;

namespace {
class LocalizationTest : public test::TempDirTest {
protected:
    void write(const QString &name, const QByteArray &bytes) {
        QFile f(temp.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    AppLocalization make() {
        LocaleMemory memory{[this]() -> QCoro::Task<std::optional<QString>> { co_return saved; },
                            [this](QString l) -> QCoro::Task<> {
                                saved = l;
                                co_return;
                            }};
        return AppLocalization(logger, AppLocalizationAssetLoader(logger, temp.path()), memory);
    }
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::optional<QString> saved;
};
}  // namespace

TEST_F(LocalizationTest, PicksTheRememberedLocaleAndFallsBackPerKey) {
    write("en-US.json", R"({"appTitle":"Nimbra VPN","hello":"Hello, {name}!","only_en":"English"})");
    write("ru-RU.json", R"({"hello":"Привет, {name}!"})");
    saved = QStringLiteral("ru-RU");
    auto l10n = make();
    test::await(l10n.initialize(QStringLiteral("en_US")));
    EXPECT_EQ(l10n.locale(), QStringLiteral("ru-RU"));
    EXPECT_EQ(l10n.tr(QStringLiteral("hello"), {{"name", "Аня"}}), QStringLiteral("Привет, Аня!"));
    EXPECT_EQ(l10n.tr(QStringLiteral("only_en")), QStringLiteral("English"));
    EXPECT_EQ(l10n.tr(QStringLiteral("missing_key")), QStringLiteral("missing_key"));

    test::await(l10n.setLocale(QStringLiteral("en-US")));
    EXPECT_EQ(saved, QStringLiteral("en-US"));
    EXPECT_EQ(l10n.tr(QStringLiteral("hello"), {{"name", "Ann"}}), QStringLiteral("Hello, Ann!"));
    EXPECT_THROW(test::await(l10n.setLocale(QStringLiteral("de-DE"))), Error);
}

TEST_F(LocalizationTest, SystemLocaleDecidesWithoutAMemoryAndBrokenFilesGiveEmptyTables) {
    write("en-US.json", R"({"appTitle":"Nimbra VPN"})");
    write("ru-RU.json", "{ not json");
    auto l10n = make();
    test::await(l10n.initialize(QStringLiteral("ru_BY")));
    EXPECT_EQ(l10n.locale(), QStringLiteral("ru-RU"));
    EXPECT_EQ(l10n.tr(QStringLiteral("appTitle")), QStringLiteral("Nimbra VPN"));
    QStringList messages;
    for (const auto &r : logger->history()) messages << r.message;
    EXPECT_TRUE(messages.contains(QStringLiteral("Load asset from assets/translations")));
    EXPECT_TRUE(messages.contains(QStringLiteral("App localization file is not found in assets/translations")));
}

// The shipped tables: both locales hold the same keys, with real texts.
TEST(ShippedTranslations, BothLocalesHaveTheSameKeysAndNoEmptyTexts) {
    const QString dir = qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets/translations");
    auto logger = std::make_shared<Logger>();
    AppLocalizationAssetLoader loader(logger, dir);
    const Json en = loader.load(QStringLiteral("en-US"));
    const Json ru = loader.load(QStringLiteral("ru-RU"));
    ASSERT_FALSE(en.empty());
    ASSERT_EQ(en.size(), ru.size());
    for (const auto &[key, value] : en.items()) {
        ASSERT_TRUE(ru.contains(key)) << key;
        EXPECT_FALSE(value.get<std::string>().empty()) << key;
        EXPECT_NE(ru[key].get<std::string>(), key) << "a key name is not a translation";
    }
}

TEST(CountryNames, ByCodeInEnglishOrRussian) {
    struct Case {
        const char *code;
        QString english, russian;
    };
    const Case cases[] = {
        {"US", QStringLiteral("United States"), QStringLiteral("США")},
        {" ru ", QStringLiteral("Russia"), QStringLiteral("Россия")},
        {"eu", QStringLiteral("European Union"), QStringLiteral("Европейский союз")},
        {"TR", QStringLiteral("Türkiye"), QStringLiteral("Турция")},
        {"AD", QStringLiteral("Andorra"), QStringLiteral("Андорра")},  // the first of the table
        {"ZW", QStringLiteral("Zimbabwe"), QStringLiteral("Зимбабве")},  // and the last
        {"ZZ", QString(), QString()},
        {"unknown", QString(), QString()},
        {"", QString(), QString()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(countryName(QLatin1String(c.code), QStringLiteral("en-US")), c.english) << c.code;
        EXPECT_EQ(countryName(QLatin1String(c.code), QStringLiteral("ru-RU")), c.russian) << c.code;
    }
    EXPECT_EQ(countryName(QStringLiteral("DE"), QStringLiteral("fr-FR")), QStringLiteral("Germany"))
        << "any other language reads English";
}
