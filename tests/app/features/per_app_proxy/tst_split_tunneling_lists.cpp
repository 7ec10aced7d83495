/*
 * Checks the split-tunnelling lists: the URL catalogue that merges the built-in asset file with
 * user entries and stored switches, the block list gated by its preference switch, and the program
 * list that merges user, installed and excluded programs. Each test gets a fresh temporary
 * directory in which the fixture builds preferences, an assets folder, both URL repositories, a
 * fake platform channel and the apps repository and service. Every repository shares the one
 * Preferences object, so a value written through prefs is what the repositories read back, and the
 * other way round. Catalogue results are compared as "url|name|isUsersUrl|isActive" strings so the
 * two flags take part in equality.
 */
#include "domain/error.h"
#include "core/preferences/preferences.h"
#include "core/utils/app_assets.h"
#include "features/black_list/black_list_repository.h"
#include "features/per_app_proxy/apps_repository.h"
#include "features/per_app_proxy/per_app_proxy_service.h"
#include "features/per_app_proxy/url_proxy_repository.h"
#include "fake_platform_channel.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

using namespace nimbra;
using test::await;
using test::readFile;
using test::writeFile;

namespace {

// Entries by url with their flags, for comparisons that include the flags.
QStringList describe(const UrlInfoSet &set) {
    QStringList out;
    for (const UrlInfo &info : set) {
        // The booleans go through the integer arg overload, so each flag prints as 0 or 1; a user
        // entry that is switched on reads "mysite.org|Mine|1|1".
        out.append(QStringLiteral("%1|%2|%3|%4").arg(info.url, info.name).arg(info.isUsersUrl).arg(info.isActive));
    }
    return out;
}

// Members are initialised in declaration order, so assetsDir and prefs must stay above the
// repositories built from them.
class ListsTest : public test::TempDirTest {
protected:
    // The catalogue file is written after the repositories are constructed and later tests
    // overwrite it, so the repositories must read it when asked, not when built.
    void SetUp() override {
        writeFile(assetsDir + "/json/urls.json",
                  R"({"urls":[{"name":"YouTube","url":"youtube.com"},{"name":"Telegram Web","url":"web.telegram.org"}]})");
    }

    QString assetsDir = path("assets");
    std::shared_ptr<Preferences> prefs = test::makePreferences(path("prefs"), std::make_shared<SystemClock>());
    UrlProxyRepository urls{prefs, AppAssets(assetsDir)};
    BlackListRepository blackList{prefs, AppAssets(assetsDir)};
    std::shared_ptr<test::FakePlatformChannel> channel = std::make_shared<test::FakePlatformChannel>();
    std::shared_ptr<AppsRepository> apps = std::make_shared<AppsRepository>(channel);
    PerAppProxyService perApp{prefs, apps};
};

// Built-in rows come first, in file order, with their asset names, then user rows. A stored switch
// lights only a row it matches: mysite.org becomes 1|1, while the stored name and off switch for
// the second built-in url are ignored. The user's duplicate of the first built-in url does not add
// a second row, yet getUserUrls still returns both user entries with their own flags.
TEST_F(ListsTest, TheUrlCatalogueListsBuiltInThenUserEntriesWithTheStoredSwitches) {
    await(prefs->setUserSplitTunnelingUrls(UrlInfoSet{{"mysite.org", "Mine", true, false}, {"youtube.com", "My YT", true, false}}));
    await(prefs->setSplitTunnelingUrls(UrlInfoSet{{"mysite.org", "Mine", true, true}, {"web.telegram.org", "TG", false, false}}));
    EXPECT_EQ(describe(await(urls.getUrls())),
              (QStringList{"youtube.com|YouTube|0|0", "web.telegram.org|Telegram Web|0|0", "mysite.org|Mine|1|1"}));
    EXPECT_EQ(describe(await(urls.getUserUrls())), (QStringList{"mysite.org|Mine|1|0", "youtube.com|My YT|1|0"}));
}

// With nothing stored, one switch writes every built-in row, and only that url is on. Removing
// also accepts urls that are not listed and ignores them.
TEST_F(ListsTest, SwitchingOnANeverStoredBuiltInUrlStoresTheWholeCatalogueWithOnlyItActive) {
    await(urls.addExcludeUrls({"web.telegram.org"}));
    EXPECT_EQ(describe(await(prefs->splitTunnelingUrls())),
              (QStringList{"youtube.com|YouTube|0|0", "web.telegram.org|Telegram Web|0|1"}));
    EXPECT_EQ(await(urls.currentExcludeUrls()), QStringList{"web.telegram.org"});

    await(urls.removeExcludeUrls({"web.telegram.org", "not-in-the-list.com"}));
    EXPECT_EQ(describe(await(prefs->splitTunnelingUrls())),
              (QStringList{"youtube.com|YouTube|0|0", "web.telegram.org|Telegram Web|0|0"}));
}

// Switching off against an empty store must not create the stored list.
TEST_F(ListsTest, SwitchingOffAUrlThatIsNotListedChangesNothing) {
    await(urls.removeExcludeUrls({"youtube.com"}));
    EXPECT_TRUE(await(prefs->splitTunnelingUrls()).isEmpty());
}

TEST_F(ListsTest, QuickSwitchesInARowAllLand) {
    // Both start before either has written: each one rebuilds the list inside its own
    // transaction, so neither overwrites the other.
    auto first = urls.addExcludeUrls({"youtube.com"});
    auto second = urls.addExcludeUrls({"web.telegram.org"});
    await(std::move(first));
    await(std::move(second));
    // Both urls end up switched on; neither call lost the other's write.
    EXPECT_EQ(await(urls.currentExcludeUrls()), (QStringList{"youtube.com", "web.telegram.org"}));
}

TEST_F(ListsTest, ActiveHostsDropSchemeAndPathAndKeepWww) {
    await(prefs->setSplitTunnelingUrls(UrlInfoSet{{"https://www.example.com/some/path?q=1", "", true, true},
                                                  {"http://plain.org", "", true, true},
                                                  {"bare.net", "", true, true},
                                                  {"off.com", "", true, false}}));
    EXPECT_EQ(await(urls.currentSplitTunnelingHosts()), (QStringList{"www.example.com", "plain.org", "bare.net"}));
}

// Blocked urls are recorded while the switch is off, but currentBlockedHosts stays empty until
// setEnableBlackList(true). addBlacklistedUrl adds a user row named "Ads", which then shows as
// user and active. The removed built-in row stays in the catalogue, switched off.
TEST_F(ListsTest, TheBlockListSwitchGatesTheBlockedHosts) {
    await(blackList.addBlockedUrls({"youtube.com"}));
    await(prefs->addBlacklistedUrl("Ads", "ads.example.com"));
    await(blackList.addBlockedUrls({"ads.example.com"}));
    EXPECT_EQ(await(blackList.currentBlockedUrls()), (QStringList{"youtube.com", "ads.example.com"}));
    EXPECT_EQ(await(blackList.currentBlockedHosts()), QStringList());

    await(prefs->setEnableBlackList(true));
    EXPECT_EQ(await(blackList.currentBlockedHosts()), (QStringList{"youtube.com", "ads.example.com"}));
    await(blackList.removeBlockedUrls({"youtube.com"}));
    EXPECT_EQ(await(blackList.currentBlockedHosts()), QStringList{"ads.example.com"});
    const QStringList catalogue = describe(await(blackList.getUrls()));
    EXPECT_EQ(catalogue.first(), QStringLiteral("youtube.com|YouTube|0|0"));
    EXPECT_TRUE(catalogue.contains(QStringLiteral("ads.example.com|Ads|1|1")));
}

TEST_F(ListsTest, AMissingOrMalformedBuiltInCatalogueFailsTheCatalogue) {
    // The three texts are plain text, an entry whose name is a number and with no url, and a
    // top-level array instead of an object. Both repositories read the same asset file, so each
    // must fail.
    for (const QByteArray &text : {QByteArray("not json"), QByteArray(R"({"urls":[{"name":1}]})"), QByteArray("[]")}) {
        SCOPED_TRACE(text.toStdString());
        writeFile(assetsDir + "/json/urls.json", text);
        EXPECT_THROW(await(urls.getUrls()), Error);
        EXPECT_THROW(await(blackList.getUrls()), Error);
    }
    // A missing file fails as well, not only a malformed one.
    QFile::remove(assetsDir + "/json/urls.json");
    EXPECT_THROW(await(urls.getUrls()), Error);
}

// Adding skips exact duplicates only: "C:\\a\\A.EXE" differs by case from "C:\\A\\a.exe" and is
// kept. Removal is exact and case-sensitive too, so "c:\\b\\b.exe" leaves "C:\\B\\b.exe" in place
// while "C:\\A\\a.exe" goes.
TEST_F(ListsTest, TheApplicationListAddsOnceAndRemovesExactly) {
    await(perApp.addExcludeApps({"C:\\A\\a.exe", "C:\\B\\b.exe"}));
    await(perApp.addExcludeApps({"C:\\A\\a.exe", "C:\\a\\A.EXE"}));
    EXPECT_EQ(await(perApp.currentApps()), (QStringList{"C:\\A\\a.exe", "C:\\B\\b.exe", "C:\\a\\A.EXE"}));
    await(perApp.removeExcludeApps({"c:\\b\\b.exe", "C:\\A\\a.exe"}));
    EXPECT_EQ(await(perApp.currentApps()), (QStringList{"C:\\B\\b.exe", "C:\\a\\A.EXE"}));
}

// Merging ignores case. The user's game keeps its own name, has its fourth field true and hides
// the installed "c:\\games\\game.exe". The excluded lower-case explorer path folds into the
// installed system row. The excluded paths that nobody lists come last, in stored order, named
// after the file without its extension: "Gone.EXE" gives "Gone" and "/usr/bin/tool" gives "tool".
TEST_F(ListsTest, TheProgramListMergesUserInstalledAndListedProgramsIgnoringCase) {
    await(prefs->addUserSplitTunnelingApp("My Game", "C:\\Games\\Game.exe"));
    channel->answer("get_installed_packages",
                    QString(R"json([{"package-name":"c:\\games\\game.exe","name":"Game (running)","is-system-app":false},)json"
                            R"({"package-name":"C:\\Windows\\explorer.exe","name":"Explorer","is-system-app":true}])"));
    await(perApp.addExcludeApps({"C:\\Old\\Gone.EXE", "c:\\windows\\EXPLORER.exe", "/usr/bin/tool"}));

    const auto list = await(perApp.getApps());
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[0], (InstalledPackageInfo{"C:\\Games\\Game.exe", "My Game", false, true}));
    EXPECT_EQ(list[1], (InstalledPackageInfo{"C:\\Windows\\explorer.exe", "Explorer", true, false}));
    EXPECT_EQ(list[2], (InstalledPackageInfo{"C:\\Old\\Gone.EXE", "Gone", false, false}));
    EXPECT_EQ(list[3], (InstalledPackageInfo{"/usr/bin/tool", "tool", false, false}));
}

// No answer, text that is not JSON, an error reply or a host without the method all give an empty
// list. A list of objects decodes with empty defaults for missing fields. Anything else of the
// wrong shape throws Error.
TEST_F(ListsTest, InstalledProgramsDecodeLenientlyButRejectAnotherShape) {
    struct Case {
        const char *name;
        std::function<void()> script;
        int count;  // -1: the call fails
    };
    const Case cases[] = {
        {"no answer", [&] { channel->answer("get_installed_packages", QVariant()); }, 0},
        {"not JSON", [&] { channel->answer("get_installed_packages", QStringLiteral("<html>")); }, 0},
        {"error reply", [&] { channel->fail("get_installed_packages", "X", "boom"); }, 0},
        {"not implemented", [&] { channel = std::make_shared<test::FakePlatformChannel>(); }, 0},
        {"missing fields", [&] { channel->answer("get_installed_packages", QStringLiteral(R"([{}])")); }, 1},
        {"an object", [&] { channel->answer("get_installed_packages", QStringLiteral(R"({"a":1})")); }, -1},
        {"a number in the list", [&] { channel->answer("get_installed_packages", QStringLiteral("[1]")); }, -1},
        {"a name of another type", [&] { channel->answer("get_installed_packages", QString(R"([{"name":5}])")); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new channel, so an answer from the previous case cannot leak
        // into it.
        channel = std::make_shared<test::FakePlatformChannel>();
        c.script();
        // The repository is built after the script runs, so it takes whatever channel the script
        // left in the fixture.
        AppsRepository repository(channel);
        if (c.count < 0) {
            EXPECT_THROW(await(repository.getApps()), Error);
        } else {
            const auto list = await(repository.getApps());
            ASSERT_EQ(list.size(), c.count);
            if (c.count == 1) {
                EXPECT_EQ(list[0], (InstalledPackageInfo{"", "", false, false}));
            }
        }
    }
}

TEST_F(ListsTest, ResolvingAndPickingAProgramGiveAUserProgramOrNothing) {
    // The handler answers by the "path" argument. It returns the long path with a name, a path
    // without a name, or an empty path, and an empty QVariant for anything else.
    channel->handle("resolve_executable", [](const QVariant &arguments) -> QVariant {
        const QString path = arguments.toMap().value("path").toString();
        if (path == "C:\\short\\APP~1.EXE") return QString(R"({"path":"C:\\short\\Application.exe","name":"The App"})");
        if (path == "C:\\nameless.exe") return QString(R"({"path":"C:\\nameless.exe"})");
        if (path == "C:\\empty.exe") return QStringLiteral(R"({"path":""})");
        return QVariant();
    });
    // A resolved program comes back as a user entry, with the path the host returned rather than
    // the short path it was asked about.
    EXPECT_EQ(await(apps->resolveApp("C:\\short\\APP~1.EXE")),
              (InstalledPackageInfo{"C:\\short\\Application.exe", "The App", false, true}));
    EXPECT_EQ(await(apps->resolveApp("C:\\nameless.exe")), (InstalledPackageInfo{"C:\\nameless.exe", "", false, true}));
    // An empty resolved path counts the same as no answer: the result is nullopt.
    EXPECT_EQ(await(apps->resolveApp("C:\\empty.exe")), std::nullopt);
    EXPECT_EQ(await(apps->resolveApp("C:\\missing.exe")), std::nullopt);
    // The request is sent as a map holding only "path".
    EXPECT_EQ(channel->calls.first().second.toMap(), (QVariantMap{{"path", "C:\\short\\APP~1.EXE"}}));

    EXPECT_EQ(await(apps->pickApp()), std::nullopt);  // not implemented by this host
    // An empty answer means the pick was cancelled, which gives nullopt. A reply of the wrong
    // shape throws, and a valid object gives a user entry.
    channel->answer("pick_executable", QVariant());  // cancelled
    EXPECT_EQ(await(apps->pickApp()), std::nullopt);
    channel->answer("pick_executable", QStringLiteral("[1]"));
    EXPECT_THROW(await(apps->pickApp()), Error);
    channel->answer("pick_executable", QString(R"({"path":"D:\\x.exe","name":"X"})"));
    EXPECT_EQ(await(apps->pickApp()), (InstalledPackageInfo{"D:\\x.exe", "X", false, true}));
}

}  // namespace
