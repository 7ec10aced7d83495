/*
 * Installs the rule-set assets exactly as the build produces them, then checks that they work
 * together. SrsFilesService copies them into a temporary base directory, and GeoSiteRepository
 * reads the category list back. Each category's .srs file is then decoded with the srs codec and
 * must match its own domain. The preset lists are decoded straight from the assets folder, and the
 * built-in URL catalogue is checked for plain hosts. Every test uses the ShippedTest fixture,
 * which keeps its base path and preferences under the test's temporary directory.
 */
#include "core/event_bus/event_bus.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/utils/app_assets.h"
#include "core/utils/utils.h"
#include "features/geosite/geo_site_repository.h"
#include "features/per_app_proxy/url_catalogue.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_paths.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <srs/codec.h>
#include <srs/matcher.h>

#include <QDir>
#include <QFile>

using namespace nimbra;
using test::await;

// The rule sets, index, metadata and URL catalogue exactly as the build ships them.
namespace {

// Reads the whole file and decodes it as one rule set. If the file cannot be opened, it throws
// with the path, so a missing asset fails with its name rather than with a decode error on empty
// bytes.
srs::RuleSet decodeFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing " + path.toStdString());
    const QByteArray bytes = file.readAll();
    return srs::decode(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

class ShippedTest : public test::TempDirTest {
protected:
    // NIMBRA_BUILT_ASSETS_DIR is a compile-time macro for the folder the build writes its assets
    // to, so these tests see the real shipped files.
    AppAssets assets{QStringLiteral(NIMBRA_BUILT_ASSETS_DIR)};
    QString base = path("base");
    // Preferences run on the real SystemClock, since nothing here depends on time.
    std::shared_ptr<Preferences> prefs = test::makePreferences(path("prefs"), std::make_shared<SystemClock>());
};

TEST_F(ShippedTest, EveryCategoryIsInstalledDescribedAndMatchesItsOwnDomain) {
    // The base path goes into the preferences first, because the repository built below on these
    // same preferences has to find the files the installer writes under it.
    await(prefs->setBasePath(base));
    SrsFilesService installer(std::make_shared<Logger>(), assets);
    const QString dir = await(installer.ensureSrsFiles(base));
    // ASSERT stops the test at once if the one-byte version marker is missing, since without it
    // nothing was installed and every later check would fail for that reason alone.
    ASSERT_EQ(QFile(dir + "/.srs_version").size(), 1);

    GeoSiteRepository repository(prefs, std::make_shared<EventBus>(), assets);
    const auto categories = await(repository.getCategories());
    // Sets a lower bound, not an exact count, so shipping more categories does not break the test.
    EXPECT_GE(categories.size(), 60);
    for (const GeoSiteCategory &category : categories) {
        // SCOPED_TRACE tags any failure in this iteration with the category id.
        SCOPED_TRACE(category.id.toStdString());
        EXPECT_TRUE(category.hasMetadata);
        EXPECT_FALSE(category.title.isEmpty());
        ASSERT_TRUE(category.domain);
        // The installed file name is built as geosite-<id>.srs inside the live directory, so a
        // category listed without a matching file throws from decodeFile.
        const srs::Matcher matcher(decodeFile(srs::liveDir(base) + "/geosite-" + category.id + ".srs"));
        EXPECT_TRUE(matcher.matches(category.domain->toStdString()));
        // The "cdn." prefix checks that the rule also covers subdomains, for example telegram.org
        // becomes cdn.telegram.org.
        EXPECT_TRUE(matcher.matches(("cdn." + *category.domain).toStdString()));
    }
}

TEST_F(ShippedTest, ThePresetListsCoverWhatTheirPresetsPromise) {
    // Reads from the assets folder itself, so no install step is needed here.
    const QString dir = assets.directory() + "/srs/rulessite/";
    const srs::Matcher ru(decodeFile(dir + "geosite-category-ru.srs"));
    // Covers a ministry-style subdomain, a host outside the .ru zone and an internationalized
    // domain in its ACE form, all of which the list must hold.
    for (const char *host : {"yandex.ru", "www.gosuslugi.ru", "vk.com", "xn--c1aapkosapc.xn--p1ai"}) {
        EXPECT_TRUE(ru.matches(host)) << host;
    }
    // The negative checks make sure that a matcher accepting everything cannot pass.
    EXPECT_FALSE(ru.matches("google.com"));
    const srs::Matcher whitelist(decodeFile(dir + "preset-whitelist.srs"));
    for (const char *host : {"online.sberbank.ru", "gosuslugi.ru", "ozon.ru"}) EXPECT_TRUE(whitelist.matches(host)) << host;
    EXPECT_FALSE(whitelist.matches("youtube.com"));
}

TEST_F(ShippedTest, TheBuiltInUrlCatalogueHoldsPlainHosts) {
    const UrlInfoSet urls = loadBuiltInUrls(assets);
    EXPECT_GE(urls.size(), 40);
    for (const UrlInfo &info : urls) {
        EXPECT_FALSE(info.name.isEmpty()) << info.url.toStdString();
        // extractHost giving back the input unchanged means the entry has no scheme, port-free
        // path or other extra parts around the host.
        EXPECT_EQ(Utils::extractHost(info.url), info.url) << "a host without scheme or path";
    }
}

}  // namespace
