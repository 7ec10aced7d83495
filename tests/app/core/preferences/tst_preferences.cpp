/*
 * Tests Preferences, the typed layer over a KeyValueStore, a SecureStorage and a clock. Each test
 * builds all four over a fresh temporary directory, with an in-memory master key store and a
 * ManualScheduler fixed at a start time, so logged timestamps are exact. The tests cover the
 * defaults of an empty store, the key and JSON encoding each setter writes, strict or lenient
 * decoding of lists stored as JSON text, and the cross-updates between URL catalogue, URL list and
 * routing profiles. They also cover DNS selection fallbacks, the bounded security log, migration
 * of account values into secure storage, and overlapping read-modify-writes. raw and seed reach
 * past Preferences to read or plant values in the store directly.
 */
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "test_support.h"

using namespace nimbra;
using test::await;

namespace {

// Returns only the code text, without the message, since these tests compare codes alone.
QString errorCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return errorCodeText(e);
    }
    return QStringLiteral("<no error>");
}

// Collects urls in iteration order, so comparisons check order as well as content.
QStringList urlsOf(const UrlInfoSet &set) {
    QStringList urls;
    for (const auto &info : set) urls << info.url;
    return urls;
}

// Two stored routing profiles: a user one with URLs and applications, and a preset.
const char *kProfiles = R"([
  {"id":"p1","isPreset":false,"serverPreset":"standard","name":"Mine","description":"d",
   "urls":[{"url":"https://www.example.com/a","name":"Ex","isUsersUrl":true,"isActive":true},
           {"url":"other.org","name":"O","isUsersUrl":true,"isActive":false}],
   "urlsMode":"include","appPackages":["C:\\Apps\\Tool.exe","D:\\b.exe"],"appsMode":"exclude","defaultMode":"throughVpn"},
  {"id":"preset_standard","isPreset":true,"serverPreset":"standard","urls":[],"appPackages":[]}
])";

// Members are initialised in declaration order, so prefs receives a store, secure storage and
// clock that already exist.
class PreferencesTest : public test::TempDirTest {
protected:
    std::shared_ptr<KeyValueStore> store = std::make_shared<KeyValueStore>(path(QStringLiteral("preferences.json")));
    std::shared_ptr<InMemoryMasterKeyStore> keys = std::make_shared<InMemoryMasterKeyStore>();
    std::shared_ptr<SecureStorage> secure = std::make_shared<SecureStorage>(path(QStringLiteral("secure.bin")), keys);
    // The clock starts at 1'700'000'000'000 ms and moves only through advance().
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(1'700'000'000'000);
    Preferences prefs{store, secure, clock};

    Json raw() { return await(store->readAll()); }
    // Merges values into the stored map in one update: named keys are replaced and all other keys
    // stay.
    void seed(const Json &values) {
        await(store->update([values](Json &map) {
            for (auto it = values.begin(); it != values.end(); ++it) map[it.key()] = it.value();
        }));
    }
    // The JSON stored as text under a key, decoded.
    Json storedText(const char *key) { return Json::parse(raw().at(key).get<std::string>()); }
};

}  // namespace

// Every getter must answer from an empty store without writing anything, and the last check
// confirms this through the file's absence.
TEST_F(PreferencesTest, AnEmptyStoreGivesTheDefaults) {
    EXPECT_EQ(await(prefs.serverPreset()), ServerPreset::standard);
    EXPECT_EQ(await(prefs.routingDefaultMode()), RoutingDefaultMode::bypassVpn);
    EXPECT_EQ(await(prefs.appsSplitTunnelingMode()), PerAppProxyMode::exclude);
    EXPECT_EQ(await(prefs.urlsSplitTunnelingMode()), PerAppProxyMode::exclude);
    EXPECT_TRUE(await(prefs.allowLocalNetwork()));
    // The default is the cloudflare DoH preset: encrypted, with its bare IP.
    EXPECT_EQ(await(prefs.activeDns()), (ActiveDns{QStringLiteral("https://1.1.1.1/dns-query"), true, QStringLiteral("1.1.1.1")}));

    EXPECT_EQ(await(prefs.getServerSort()), ServerSortOption::byDefault);
    EXPECT_EQ(await(prefs.launchCount()), 0);
    EXPECT_EQ(await(prefs.securityUrlsCheckedCount()), 0);
    EXPECT_TRUE(await(prefs.securityTipsEnabled()));
    EXPECT_FALSE(await(prefs.windowMaximized()));
    EXPECT_FALSE(await(prefs.hideSystemApps()));
    EXPECT_FALSE(await(prefs.isHomeOnboardingCompleted()));
    EXPECT_FALSE(await(prefs.activeProfileIsCustom()));
    EXPECT_EQ(await(prefs.basePath()), QString());
    EXPECT_EQ(await(prefs.currentProtocol()), std::nullopt);
    EXPECT_EQ(await(prefs.currentTunnelMode()), std::nullopt);
    EXPECT_EQ(await(prefs.autoConnect()), std::nullopt);
    EXPECT_EQ(await(prefs.windowBounds()), std::nullopt);
    EXPECT_EQ(await(prefs.subscriptionUrl()), std::nullopt);
    EXPECT_TRUE(await(prefs.getFavoriteVpnConfigs()).isEmpty());
    EXPECT_TRUE(await(prefs.customDnsServers()).isEmpty());
    EXPECT_TRUE(await(prefs.userSplitTunnelingApps()).isEmpty());
    EXPECT_TRUE(await(prefs.blacklistedUrls()).isEmpty());
    EXPECT_TRUE(await(prefs.routingProfiles()).empty());
    EXPECT_TRUE(await(prefs.cachedServerDescriptions()).isEmpty());
    EXPECT_TRUE(await(prefs.securityEventsLog()).isEmpty());
    EXPECT_FALSE(QFile::exists(store->filePath())) << "reading defaults writes nothing";
}

// Each case calls one setter on the shared fixture and reads the raw map, so keys accumulate over
// the cases. Several keys differ from the setter names: for example, setCurrentDnsServer writes
// selectedDnsServerKey and setTimerStartTime writes currentTimerValue.
TEST_F(PreferencesTest, SettersWriteTheExactKeysAndEncodings) {
    struct Case {
        std::function<QCoro::Task<>()> set;
        const char *key;
        Json stored;
    };
    // cachedServerDescriptions is stored as a JSON string that holds encoded JSON, not as an
    // object. incrementSecurityUrlsCheckedCount on an absent key stores 1.
    const std::vector<Case> cases = {
        {[&] { return prefs.setCurrentServerId("srv"); }, "selectedServerId", "srv"},
        {[&] { return prefs.setServerSort(ServerSortOption::byPing); }, "serverSortBy", "by_ping"},
        {[&] { return prefs.setCurrentProtocol(Protocols::auto_); }, "currentProtocol", "auto"},
        {[&] { return prefs.setCurrentTheme(ThemeType::light); }, "currentTheme", "light"},
        {[&] { return prefs.setCurrentLanguage(Languages::russian); }, "currentLanguage", "russian"},
        {[&] { return prefs.setCurrentDnsServer(DnsServers::googleUdp); }, "selectedDnsServerKey", "googleUdp"},
        {[&] { return prefs.setEncryptDnsTraffic(true); }, "encryptDnsTraffic", true},
        {[&] { return prefs.setSelectedCustomDnsId("c1"); }, "selectedCustomDnsId", "c1"},
        {[&] { return prefs.setCurrentIpStrategy(IpStrategy::ipv6Only); }, "selectedIpStrategyKey", "ipv6Only"},
        {[&] { return prefs.setCurrentTunnelMode(TunnelMode::systemProxy); }, "selectedTunnelModeKey", "systemProxy"},
        {[&] { return prefs.setAllowLocalNetwork(false); }, "allowLocalNetwork", false},
        {[&] { return prefs.setAutoConnect(true); }, "autoConnect", true},
        {[&] { return prefs.setForceLandscapeOrientation(false); }, "forceLandscapeOrientation", false},
        {[&] { return prefs.setAppsSplitTunnelingMode(PerAppProxyMode::include); }, "appsSplitTunnelingMode", "include"},
        {[&] { return prefs.setUrlsSplitTunnelingMode(PerAppProxyMode::off); }, "urlsSplitTunnelingMode", "off"},
        {[&] { return prefs.setExcludePerProxyApps({"a.exe"}); }, "perAppProxyExcludeList", Json::array({"a.exe"})},
        {[&] { return prefs.setHideSystemApps(true); }, "hideSystemTunnelingApps", true},
        {[&] { return prefs.setSelectedGeoSites({"g1", "g2"}); }, "selectedGeoSites", Json::array({"g1", "g2"})},
        {[&] { return prefs.setEnableBlackList(true); }, "enableBlackList", true},
        {[&] { return prefs.setActiveRoutingProfileId("p1"); }, "activeRoutingProfileId", "p1"},
        {[&] { return prefs.setRoutingDefaultMode(RoutingDefaultMode::throughVpn); }, "routingDefaultMode", "throughVpn"},
        {[&] { return prefs.setServerPreset(ServerPreset::ruDirect); }, "serverPreset", "ruDirect"},
        {[&] { return prefs.setActiveProfileIsCustom(true); }, "activeProfileIsCustom", true},
        {[&] { return prefs.setActiveProfileIncludesWhitelist(true); }, "activeProfileIncludesWhitelist", true},
        {[&] { return prefs.setActiveProfileIncludesRuDirect(true); }, "activeProfileIncludesRuDirect", true},
        {[&] { return prefs.setSubscriptionPingUrl("http://p"); }, "subscriptionPingUrl", "http://p"},
        {[&] { return prefs.setSubscriptionAnnounce("hi"); }, "subscriptionAnnounce", "hi"},
        {[&] { return prefs.setSubscriptionExpireTimestamp(1'800'000'000); }, "subscriptionExpireTimestamp", 1'800'000'000},
        {[&] { return prefs.setTrafficLimitBytes(1LL << 40); }, "trafficLimitBytes", 1LL << 40},
        {[&] { return prefs.setTrafficUsedBytes(5); }, "trafficUsedBytes", 5},
        {[&] { return prefs.setCachedServerDescriptions({{"s", "d"}}); }, "cachedServerDescriptions", R"({"s":"d"})"},
        {[&] { return prefs.setBasePath("/data"); }, "basePath", "/data"},
        {[&] { return prefs.setSrsRuleSetEtag("\"e\""); }, "srsRuleSetEtag", "\"e\""},
        {[&] { return prefs.setSrsRuleSetCheckedAt(7); }, "srsRuleSetCheckedAt", 7},
        {[&] { return prefs.setTimerStartTime(8); }, "currentTimerValue", 8},
        {[&] { return prefs.setLaunchCount(3); }, "launchCount", 3},
        {[&] { return prefs.setHomeOnboardingCompleted(); }, "homeOnboardingCompleted", true},
        {[&] { return prefs.setUserEmail("a@b.c"); }, "userEmailFeedback", "a@b.c"},
        {[&] { return prefs.setUserName("Ann"); }, "userNameFeedback", "Ann"},
        {[&] { return prefs.setWindowMaximized(true); }, "windowMaximized", true},
        {[&] { return prefs.setDockedServerListFraction(0.4); }, "dockedServerListFraction", 0.4},
        {[&] { return prefs.setSecurityTipsEnabled(false); }, "security_tips_enabled", false},
        {[&] { return prefs.incrementSecurityUrlsCheckedCount(); }, "security_urls_checked_count", 1},
        {[&] { return prefs.setFirstLaunchCompleted(); }, "first_launch_completed", true},
    };
    for (const auto &c : cases) {
        await(c.set());
        const Json map = raw();
        ASSERT_TRUE(map.contains(c.key)) << c.key;
        EXPECT_EQ(map.at(c.key), c.stored) << c.key;
        // Integers must stay integers and doubles doubles (a signed or unsigned integer is the same).
        EXPECT_EQ(map.at(c.key).is_number_integer(), c.stored.is_number_integer()) << c.key;
        EXPECT_EQ(map.at(c.key).is_number_float(), c.stored.is_number_float()) << c.key;
    }
    // setWindowBounds stores doubles: even the whole value 1 for x is written as a JSON float.
    await(prefs.setWindowBounds(1, 2.5, 800, 600));
    EXPECT_EQ(raw()["windowY"], 2.5);
    EXPECT_TRUE(raw()["windowX"].is_number_float());
    // The three removers delete their keys instead of storing empty values.
    await(prefs.removeTimerStartTime());
    await(prefs.clearSubscriptionPingUrl());
    await(prefs.removeSelectedCustomDnsId());
    for (const char *removed : {"currentTimerValue", "subscriptionPingUrl", "selectedCustomDnsId"}) {
        EXPECT_FALSE(raw().contains(removed)) << removed;
    }
}

// Empty, unknown or mis-cased names read as nullopt for these getters; no default is put in their
// place.
TEST_F(PreferencesTest, EnumerationsAndTextsReadByName) {
    seed({{"currentProtocol", ""}, {"currentTheme", "sepia"}, {"currentLanguage", "english"},
          {"selectedTunnelModeKey", "both"}, {"selectedIpStrategyKey", "auto"}, {"selectedDnsServerKey", "Quad"}});
    EXPECT_EQ(await(prefs.currentProtocol()), std::nullopt) << "empty reads as absent";
    EXPECT_EQ(await(prefs.currentTheme()), std::nullopt) << "unknown names read as absent";
    EXPECT_EQ(await(prefs.currentLanguage()), Languages::english);
    EXPECT_EQ(await(prefs.currentTunnelMode()), TunnelMode::both);
    EXPECT_EQ(await(prefs.currentIpStrategy()), IpStrategy::auto_);
    EXPECT_EQ(await(prefs.currentDnsServer()), std::nullopt);

    // One text is seeded under three keys at once. Each getter accepts only its own names and
    // otherwise gives its default. For example, "throughVpn" gives the byDefault sort and the
    // standard preset but the throughVpn mode. "byName" is not a stored key, so the sort stays
    // byDefault.
    const std::vector<std::tuple<const char *, ServerSortOption, RoutingDefaultMode, ServerPreset>> texts = {
        {"by_name", ServerSortOption::byName, RoutingDefaultMode::bypassVpn, ServerPreset::standard},
        {"by_ping", ServerSortOption::byPing, RoutingDefaultMode::bypassVpn, ServerPreset::standard},
        {"throughVpn", ServerSortOption::byDefault, RoutingDefaultMode::throughVpn, ServerPreset::standard},
        {"whitelist", ServerSortOption::byDefault, RoutingDefaultMode::bypassVpn, ServerPreset::whitelist},
        {"ruDirect", ServerSortOption::byDefault, RoutingDefaultMode::bypassVpn, ServerPreset::ruDirect},
        {"allVpn", ServerSortOption::byDefault, RoutingDefaultMode::bypassVpn, ServerPreset::allVpn},
        {"byName", ServerSortOption::byDefault, RoutingDefaultMode::bypassVpn, ServerPreset::standard},
    };
    for (const auto &[text, sort, mode, preset] : texts) {
        seed({{"serverSortBy", text}, {"routingDefaultMode", text}, {"serverPreset", text}});
        EXPECT_EQ(await(prefs.getServerSort()), sort) << text;
        EXPECT_EQ(await(prefs.routingDefaultMode()), mode) << text;
        EXPECT_EQ(await(prefs.serverPreset()), preset) << text;
    }
}

// With only the older splitTunnelingMode key, both modes read it. Once the apps key is written, it
// takes precedence for apps only. A stored "off" reads as exclude, and an unparsable "INCLUDE"
// under the newer key gives exclude, not the older key's include.
TEST_F(PreferencesTest, SplitTunnellingModesFallBackToTheSharedOlderKey) {
    seed({{"splitTunnelingMode", "include"}});
    EXPECT_EQ(await(prefs.appsSplitTunnelingMode()), PerAppProxyMode::include);
    EXPECT_EQ(await(prefs.urlsSplitTunnelingMode()), PerAppProxyMode::include);
    await(prefs.setAppsSplitTunnelingMode(PerAppProxyMode::exclude));
    EXPECT_EQ(await(prefs.appsSplitTunnelingMode()), PerAppProxyMode::exclude);
    EXPECT_EQ(await(prefs.urlsSplitTunnelingMode()), PerAppProxyMode::include);

    await(prefs.setAppsSplitTunnelingMode(PerAppProxyMode::off));
    EXPECT_EQ(await(prefs.appsSplitTunnelingMode()), PerAppProxyMode::exclude) << "\"off\" reads as exclude";
    seed({{"urlsSplitTunnelingMode", "INCLUDE"}});
    EXPECT_EQ(await(prefs.urlsSplitTunnelingMode()), PerAppProxyMode::exclude);
}

TEST_F(PreferencesTest, AUrlIsKnownByItsDomainAcrossCatalogueListAndProfiles) {
    // Stores both profiles from kProfiles; p1 already lists the two URLs added next.
    await(prefs.setRoutingProfiles({Json::parse(kProfiles)[0], Json::parse(kProfiles)[1]}));
    await(prefs.addSplitTunnelingUrl(QStringLiteral("Ex"), QStringLiteral("https://www.example.com/a")));
    await(prefs.addSplitTunnelingUrl(QStringLiteral("Other"), QStringLiteral("other.org")));
    // The same domain with another scheme, without "www." and with a path adds nothing.
    await(prefs.addSplitTunnelingUrl(QStringLiteral("Again"), QStringLiteral("http://example.com/other/path")));

    const UrlInfoSet catalogue = await(prefs.userSplitTunnelingUrls());
    EXPECT_EQ(urlsOf(catalogue), (QStringList{"https://www.example.com/a", "other.org"}));
    // The catalogue entry keeps the url text as first given, with isUsersUrl true and isActive
    // false.
    EXPECT_TRUE(catalogue.values()[0].sameFields(UrlInfo{"https://www.example.com/a", "Ex", true, false}));
    // addSplitTunnelingUrl also fills the active list, with the same urls in the same order.
    EXPECT_EQ(urlsOf(await(prefs.splitTunnelingUrls())), urlsOf(catalogue));

    // Removing by the other form removes it from the catalogue, the list and every profile.
    await(prefs.removeSplitTunnelingUrl(QStringLiteral("example.com")));
    EXPECT_EQ(urlsOf(await(prefs.userSplitTunnelingUrls())), QStringList{"other.org"});
    EXPECT_EQ(urlsOf(await(prefs.splitTunnelingUrls())), QStringList{"other.org"});
    const auto profiles = await(prefs.routingProfiles());
    ASSERT_EQ(profiles.size(), 2u);
    // p1 with its first url erased must dump identically, which also checks the order of its keys.
    Json expected = Json::parse(kProfiles)[0];
    expected["urls"].erase(0);
    EXPECT_EQ(profiles[0].dump(), expected.dump()) << "other members and their order are kept";
    EXPECT_EQ(profiles[1].dump(), Json::parse(kProfiles)[1].dump());
}

// The catalogue and the active list are set separately, so each has its own flags. The update must
// change url and name in the catalogue, the list and the profile while keeping the isActive of
// each place.
TEST_F(PreferencesTest, UpdatingAUrlRepointsItEverywhereKeepingItsFlags) {
    await(prefs.setRoutingProfiles({Json::parse(kProfiles)[0]}));
    await(prefs.addSplitTunnelingUrl(QStringLiteral("O"), QStringLiteral("other.org")));
    await(prefs.setSplitTunnelingUrls({UrlInfo{"other.org", "O", true, true}, UrlInfo{"kept.net", "K", false, true}}));

    // Unlike removal, an update does not match a scheme-prefixed form of the old url, so nothing
    // changes.
    await(prefs.updateSplitTunnelingUrl(QStringLiteral("https://other.org"), QStringLiteral("X"), QStringLiteral("x.org")));
    EXPECT_EQ(urlsOf(await(prefs.userSplitTunnelingUrls())), QStringList{"other.org"}) << "old url must match exactly";

    await(prefs.updateSplitTunnelingUrl(QStringLiteral("other.org"), QStringLiteral("New"), QStringLiteral("new.org")));
    const auto catalogue = await(prefs.userSplitTunnelingUrls());
    ASSERT_EQ(catalogue.size(), 1);
    EXPECT_TRUE(catalogue.values()[0].sameFields(UrlInfo{"new.org", "New", true, false}));
    const auto list = await(prefs.splitTunnelingUrls());
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(list.values()[0].sameFields(UrlInfo{"new.org", "New", true, true}));
    EXPECT_TRUE(list.values()[1].sameFields(UrlInfo{"kept.net", "K", false, true}));
    const Json profileUrls = await(prefs.routingProfiles())[0]["urls"];
    // In the profile, the renamed entry keeps position 1 and the isActive false it had in
    // kProfiles.
    EXPECT_EQ(profileUrls[1].dump(), R"({"url":"new.org","name":"New","isUsersUrl":true,"isActive":false})");
    EXPECT_EQ(profileUrls[0]["url"], "https://www.example.com/a");

    // Writing the catalogue stores user URLs that are not active, whatever was given.
    await(prefs.setUserSplitTunnelingUrls({UrlInfo{"a.org", "A", false, true}}));
    EXPECT_EQ(storedText("userSplitTunnelingUrlsList").dump(), R"([{"url":"a.org","name":"A","isUsersUrl":true,"isActive":false}])");
}

// Application paths are compared without regard to case. The second add, in another casing, is a
// duplicate, and the update and removal below use lower- or upper-cased paths.
TEST_F(PreferencesTest, ApplicationsAreKnownByTheirPathIgnoringCase) {
    await(prefs.setRoutingProfiles({Json::parse(kProfiles)[0]}));
    // The exclude list holds a differently cased Tool path, which the update must replace in
    // place, keeping D:\b.exe second.
    await(prefs.setExcludePerProxyApps({QStringLiteral("c:\\apps\\TOOL.exe"), QStringLiteral("D:\\b.exe")}));
    await(prefs.addUserSplitTunnelingApp(QStringLiteral("Tool"), QStringLiteral("C:\\Apps\\Tool.exe")));
    await(prefs.addUserSplitTunnelingApp(QStringLiteral("Tool again"), QStringLiteral("C:\\APPS\\tool.EXE")));
    const auto apps = await(prefs.userSplitTunnelingApps());
    ASSERT_EQ(apps.size(), 1);
    // The two flags are not stored, so the app reads back with false and true.
    EXPECT_EQ(apps[0], (InstalledPackageInfo{"C:\\Apps\\Tool.exe", "Tool", false, true}));
    // The list is stored as a JSON string that holds an array of path and name objects.
    EXPECT_EQ(storedText("userSplitTunnelingAppsList").dump(), R"([{"path":"C:\\Apps\\Tool.exe","name":"Tool"}])");

    await(prefs.updateUserSplitTunnelingApp(QStringLiteral("c:\\apps\\tool.exe"), QStringLiteral("Tool 2"),
                                            QStringLiteral("E:\\Tool2.exe")));
    EXPECT_EQ(await(prefs.userSplitTunnelingApps())[0], (InstalledPackageInfo{"E:\\Tool2.exe", "Tool 2", false, true}));
    EXPECT_EQ(await(prefs.excludePerProxyApps()), (QStringList{"E:\\Tool2.exe", "D:\\b.exe"}));
    // The profile's appPackages entry is repointed as well, and the order is kept.
    EXPECT_EQ(await(prefs.routingProfiles())[0]["appPackages"], Json::parse(R"(["E:\\Tool2.exe","D:\\b.exe"])"));

    await(prefs.removeUserSplitTunnelingApp(QStringLiteral("e:\\TOOL2.EXE")));
    EXPECT_TRUE(await(prefs.userSplitTunnelingApps()).isEmpty());
    EXPECT_EQ(await(prefs.excludePerProxyApps()), QStringList{"D:\\b.exe"});
    const Json profile = await(prefs.routingProfiles())[0];
    EXPECT_EQ(profile["appPackages"], Json::parse(R"(["D:\\b.exe"])"));
    // Removing an app leaves the profile's urls untouched.
    EXPECT_EQ(profile["urls"], Json::parse(kProfiles)[0]["urls"]);

    // Reading skips what is not an application entry.
    seed({{"userSplitTunnelingAppsList", R"([1, {"path":""}, {"name":"no path"}, {"path":"p"}])"}});
    // Only the entry with path "p" survives; the number, the empty path and the entry with no path
    // are dropped without error.
    EXPECT_EQ(await(prefs.userSplitTunnelingApps()), (QList<InstalledPackageInfo>{{"p", "", false, true}}));
}

TEST_F(PreferencesTest, BlockListEntriesAreKeyedByTheirExactUrl) {
    await(prefs.addBlacklistedUrl(QStringLiteral("Ads"), QStringLiteral("ads.com")));
    await(prefs.addBlacklistedUrl(QStringLiteral("Ads 2"), QStringLiteral("ads.com")));
    await(prefs.addBlacklistedUrl(QStringLiteral("Ads www"), QStringLiteral("www.ads.com")));
    EXPECT_EQ(urlsOf(await(prefs.blacklistedUrls())), (QStringList{"ads.com", "www.ads.com"}));
    // setBlacklistedUrls replaces the whole list. The update then changes url and name and keeps
    // the flags of ads.com, true and true.
    await(prefs.setBlacklistedUrls({UrlInfo{"ads.com", "Ads", true, true}, UrlInfo{"www.ads.com", "W", true, false}}));
    await(prefs.updateBlacklistedUrl(QStringLiteral("ads.com"), QStringLiteral("Tracker"), QStringLiteral("track.com")));
    const auto list = await(prefs.blacklistedUrls());
    EXPECT_TRUE(list.values()[0].sameFields(UrlInfo{"track.com", "Tracker", true, true}));
    await(prefs.removeBlacklistedUrl(QStringLiteral("ads.com")));
    await(prefs.removeBlacklistedUrl(QStringLiteral("www.ads.com")));
    EXPECT_EQ(urlsOf(await(prefs.blacklistedUrls())), QStringList{"track.com"});
}

TEST_F(PreferencesTest, CustomDnsSelectionAndItsFallback) {
    const CustomDnsServer a{QStringLiteral("a"), QStringLiteral("dns.example"), DnsType::dot};
    const CustomDnsServer b{QStringLiteral("b"), QStringLiteral("9.9.9.10:53"), DnsType::plain};
    await(prefs.addCustomDns(a));
    await(prefs.addCustomDns(b));
    await(prefs.setCurrentDnsServer(DnsServers::googleUdp));
    await(prefs.setSelectedCustomDnsId(QStringLiteral("b")));
    EXPECT_EQ(await(prefs.activeDns()), (ActiveDns{"udp://9.9.9.10:53", false, "9.9.9.10"}));

    await(prefs.updateCustomDns(CustomDnsServer{"b", "[2606:4700::1111]:853", DnsType::dot}));
    // updateCustomDns replaces the entry with the same id; an unknown id adds nothing, so the
    // count stays at 2.
    await(prefs.updateCustomDns(CustomDnsServer{"zzz", "nowhere", DnsType::doh}));
    EXPECT_EQ(await(prefs.customDnsServers()).size(), 2);
    EXPECT_EQ(await(prefs.activeDns()), (ActiveDns{"tls://[2606:4700::1111]:853", true, "[2606:4700::1111]"}));

    // A selection whose server was deleted behind its back falls back to the preset.
    await(prefs.setCustomDnsServers({a}));
    // The fallback is the stored preset googleUdp, while the dangling id itself stays stored.
    EXPECT_EQ(await(prefs.activeDns()), (ActiveDns{"udp://8.8.8.8", false, "8.8.8.8"}));
    EXPECT_EQ(await(prefs.selectedCustomDnsId()), QStringLiteral("b"));

    // Removing another server keeps the selection; removing the selected one clears it.
    await(prefs.setSelectedCustomDnsId(QStringLiteral("a")));
    await(prefs.removeCustomDns(QStringLiteral("b")));
    EXPECT_EQ(await(prefs.selectedCustomDnsId()), QStringLiteral("a"));
    EXPECT_EQ(await(prefs.activeDns()), (ActiveDns{"tls://dns.example", true, "8.8.8.8"}));
    await(prefs.removeCustomDns(QStringLiteral("a")));
    // Removing the selected server also removes the selection.
    EXPECT_EQ(await(prefs.selectedCustomDnsId()), std::nullopt);
    EXPECT_TRUE(await(prefs.customDnsServers()).isEmpty());
}

TEST_F(PreferencesTest, PlainIpOfACustomResolver) {
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"1.2.3.4", "1.2.3.4"},
        {" 1.2.3.4:5353 ", "1.2.3.4"},
        {"2606:4700::1111", "[2606:4700::1111]"},
        {"[2606:4700::1111]", "[2606:4700::1111]"},
        {"[::1]:53", "[::1]"},
        {"[::1]:dns", "8.8.8.8"},
        {"[1.2.3.4]", "8.8.8.8"},
        {"dns.google", "8.8.8.8"},
        {"https://1.1.1.1/dns-query", "8.8.8.8"},
        {"tls://[::1]", "8.8.8.8"},
        {"1.2.3", "8.8.8.8"},
    };
    for (const auto &[address, ip] : cases) {
        // The list is rewritten under the same id x each round, so the selection always points at
        // the current address.
        await(prefs.setCustomDnsServers({CustomDnsServer{"x", address, DnsType::doh}}));
        await(prefs.setSelectedCustomDnsId(QStringLiteral("x")));
        EXPECT_EQ(await(prefs.activeDns()).plainIp, QString::fromLatin1(ip)) << address;
    }
}

// 201 events are logged one second apart, and the first, breachCheck at the start time, is the one
// that must be dropped. The log is newest first: front is the last event at start + 200 × 1000 ms,
// and back is the second event at start + 1000.
TEST_F(PreferencesTest, SecurityEventLogKeepsTheNewest200) {
    for (int i = 0; i < 201; ++i) {
        await(prefs.addSecurityEvent(i == 0 ? SecurityEventType::breachCheck : SecurityEventType::passgen));
        clock->advance(std::chrono::milliseconds(1000));
    }
    const auto log = await(prefs.securityEventsLog());
    ASSERT_EQ(log.size(), 200);
    EXPECT_EQ(log.front(), (SecurityEventRecord{SecurityEventType::passgen, 1'700'000'000'000 + 200'000}));
    EXPECT_EQ(log.back().timestamp, 1'700'000'000'000 + 1'000) << "the oldest record was dropped";
    for (const auto &record : log) EXPECT_NE(record.type, SecurityEventType::breachCheck);
    // On disk the log is JSON text with the newest record first.
    EXPECT_EQ(storedText("security_events_log")[0].dump(), R"({"type":"passgen","timestamp":1700000200000})");
}

// Within a valid array, records with an unknown type or a string timestamp, and elements that are
// not objects, are skipped one by one. When the stored value is not parsable text, is empty text,
// is JSON that is not an array, or is not text at all, the log reads as empty instead of failing.
TEST_F(PreferencesTest, ADamagedEventLogReadsAsEmptyAndInvalidRecordsAreSkipped) {
    seed({{"security_events_log",
           R"([{"type":"urlCheck","timestamp":5}, {"type":"nope","timestamp":4}, {"type":"passgen","timestamp":"3"},
               7, {"type":"threatBlocked","timestamp":2}])"}});
    EXPECT_EQ(await(prefs.securityEventsLog()),
              (QList<SecurityEventRecord>{{SecurityEventType::urlCheck, 5}, {SecurityEventType::threatBlocked, 2}}));
    for (const Json &damaged : {Json("not json"), Json(""), Json(R"({"type":"urlCheck"})"), Json(42)}) {
        seed({{"security_events_log", damaged}});
        EXPECT_TRUE(await(prefs.securityEventsLog()).isEmpty()) << damaged.dump();
    }
    // Adding after a damaged log starts a new log; the clock is still at its start value.
    await(prefs.addSecurityEvent(SecurityEventType::vaultAdded));
    EXPECT_EQ(await(prefs.securityEventsLog()),
              (QList<SecurityEventRecord>{{SecurityEventType::vaultAdded, 1'700'000'000'000}}));
}

// Unlike the event log, these five lists fail with JSON_DECODE in several cases: unparsable text,
// a non-array, an element of the wrong shape or type, or a profile whose isPreset is not a bool.
// An empty array decodes without error.
TEST_F(PreferencesTest, UndecodableListsFailTheirGetters) {
    const std::vector<std::pair<const char *, std::function<void()>>> getters = {
        {"customDnsServersList", [&] { await(prefs.customDnsServers()); }},
        {"splitTunnelingUrlsList", [&] { await(prefs.splitTunnelingUrls()); }},
        {"userSplitTunnelingUrlsList", [&] { await(prefs.userSplitTunnelingUrls()); }},
        {"blacklistedUrlsList", [&] { await(prefs.blacklistedUrls()); }},
        {"routingProfiles", [&] { await(prefs.routingProfiles()); }},
    };
    for (const auto &[key, getter] : getters) {
        for (const char *bad : {"[{", R"({"a":1})", R"([{"id":1}])", R"([1])", R"([{"id":"x","isPreset":1,"serverPreset":"standard"}])"}) {
            seed({{key, bad}});
            EXPECT_EQ(errorCode(getter), QStringLiteral("JSON_DECODE")) << key << " = " << bad;
        }
        seed({{key, "[]"}});
        EXPECT_EQ(errorCode(getter), QStringLiteral("<no error>")) << key;
    }
    // A list edit on a damaged list fails too, and leaves the stored text alone.
    seed({{"blacklistedUrlsList", "[{"}});
    EXPECT_EQ(errorCode([&] { await(prefs.addBlacklistedUrl("n", "u")); }), QStringLiteral("JSON_DECODE"));
    EXPECT_EQ(raw()["blacklistedUrlsList"], "[{");
}

// Every JSON value is kept as text: strings as they are, and other values, null included, as their
// compact JSON. A damaged text, a non-object or an empty string gives an empty map, not an error.
TEST_F(PreferencesTest, ServerDescriptionsAreLenient) {
    seed({{"cachedServerDescriptions", R"({"a":"text","b":5,"c":{"x":true},"d":null})"}});
    const QMap<QString, QString> expected{{"a", "text"}, {"b", "5"}, {"c", R"({"x":true})"}, {"d", "null"}};
    EXPECT_EQ(await(prefs.cachedServerDescriptions()), expected);
    for (const char *damaged : {"{", "[1]", ""}) {
        seed({{"cachedServerDescriptions", damaged}});
        EXPECT_TRUE(await(prefs.cachedServerDescriptions()).isEmpty()) << damaged;
    }
}

// Three of the four keys are not enough. Once the fourth arrives, integer and double values mix
// freely.
TEST_F(PreferencesTest, WindowBoundsNeedAllFourValues) {
    seed({{"windowX", 10}, {"windowY", 20.5}, {"windowWidth", 800.0}});
    EXPECT_EQ(await(prefs.windowBounds()), std::nullopt);
    seed({{"windowHeight", 600}});
    EXPECT_EQ(await(prefs.windowBounds()), (WindowBounds{10, 20.5, 800, 600}));
}

// When its key is missing, showEnabledApps stores false, so reading writes to the file. A value
// already present is returned and left as it is.
TEST_F(PreferencesTest, ListFiltersWriteFalseOnTheirFirstRead) {
    EXPECT_FALSE(await(prefs.showEnabledApps()));
    EXPECT_EQ(raw()["showEnabledTunnelingApps"], false);
    EXPECT_FALSE(raw().contains("showEnabledTunnelingUrls"));
    seed({{"showEnabledTunnelingUrls", true}});
    EXPECT_TRUE(await(prefs.showEnabledUrls()));
    EXPECT_EQ(raw()["showEnabledTunnelingUrls"], true);
}

// addFavoriteVpnConfig skips an id that is already present. Removal drops only the first
// occurrence when a seeded list holds duplicates.
TEST_F(PreferencesTest, FavouritesHoldEachServerOnce) {
    for (const char *id : {"a", "b", "a", "c"}) await(prefs.addFavoriteVpnConfig(QString::fromLatin1(id)));
    EXPECT_EQ(await(prefs.getFavoriteVpnConfigs()), (QStringList{"a", "b", "c"}));
    seed({{"favoriteVpnConfigs", Json::array({"a", "b", "a"})}});
    await(prefs.removeFavoriteVpnConfig(QStringLiteral("a")));
    EXPECT_EQ(await(prefs.getFavoriteVpnConfigs()), (QStringList{"b", "a"})) << "only the first occurrence goes";
    seed({{"closedServerSections", Json::array({"x"})}});
    EXPECT_EQ(await(prefs.getClosedServerSections()), QStringList{"x"});
}

// The legacy plain value takes precedence over a stale secure copy. The first read of each key
// moves it into secure storage and deletes it from the plain file, one key at a time.
TEST_F(PreferencesTest, AccountValuesMoveIntoTheSecureStorage) {
    seed({{"subscriptionUrl", "https://example.com/sub/legacy"}, {"cachedSubscriptionBody", "vless://old"}});
    await(secure->write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://stale")));

    EXPECT_EQ(await(prefs.subscriptionUrl()), QStringLiteral("https://example.com/sub/legacy"));
    EXPECT_FALSE(raw().contains("subscriptionUrl"));
    EXPECT_TRUE(raw().contains("cachedSubscriptionBody")) << "each value moves on its own first read";
    EXPECT_EQ(await(secure->read(QStringLiteral("subscriptionUrl"))), QStringLiteral("https://example.com/sub/legacy"));
    EXPECT_EQ(await(prefs.cachedSubscriptionBody()), QStringLiteral("vless://old"));
    EXPECT_FALSE(raw().contains("cachedSubscriptionBody"));

    // New writes go only to secure storage and never reach the plain file.
    await(prefs.setCachedSubscriptionBody(QStringLiteral("{\"outbounds\":[]}")));
    EXPECT_EQ(await(secure->read(QStringLiteral("cachedSubscriptionBody"))), QStringLiteral("{\"outbounds\":[]}"));
    EXPECT_FALSE(raw().contains("cachedSubscriptionBody"));
    await(prefs.removeSubscriptionUrl());
    EXPECT_EQ(await(prefs.subscriptionUrl()), std::nullopt);
    EXPECT_FALSE(await(secure->containsKey(QStringLiteral("subscriptionUrl"))));
    EXPECT_FALSE(QFile(store->filePath()).readAll().contains("example.com"));
}

// 250 tasks of five kinds, each a read-modify-write, are started before any await; the counts show
// that none overwrote another's result.
TEST_F(PreferencesTest, OverlappingReadModifyWritesLoseNothing) {
    // Nothing is awaited before everything has been started.
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(prefs.addFavoriteVpnConfig(QStringLiteral("server-%1").arg(i)));
        tasks.push_back(prefs.addSecurityEvent(SecurityEventType::urlCheck));
        tasks.push_back(prefs.incrementSecurityUrlsCheckedCount());
        tasks.push_back(prefs.addSplitTunnelingUrl(QStringLiteral("n%1").arg(i), QStringLiteral("site%1.com").arg(i)));
        tasks.push_back(prefs.addUserSplitTunnelingApp(QStringLiteral("app"), QStringLiteral("C:\\app%1.exe").arg(i)));
    }
    for (auto &task : tasks) await(std::move(task));
    const QStringList favourites = await(prefs.getFavoriteVpnConfigs());
    ASSERT_EQ(favourites.size(), 50);
    // The favourites keep issue order, so the adds took effect in the order they were started.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(favourites[i], QStringLiteral("server-%1").arg(i));
    EXPECT_EQ(await(prefs.securityEventsLog()).size(), 50);
    // Starting from an absent key, fifty increments must give exactly 50.
    EXPECT_EQ(await(prefs.securityUrlsCheckedCount()), 50);
    EXPECT_EQ(await(prefs.userSplitTunnelingUrls()).size(), 50);
    EXPECT_EQ(await(prefs.splitTunnelingUrls()).size(), 50);
    EXPECT_EQ(await(prefs.userSplitTunnelingApps()).size(), 50);
}
