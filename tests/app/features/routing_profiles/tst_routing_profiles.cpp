/*
 * Checks routing profiles: the RoutingProfile JSON form and its defaults, the preset rule and
 * domain rows, and the repository that keeps profiles in Preferences. The repository seeds four
 * presets from existing settings, tracks an active profile, and copies profiles to and from the
 * flat split-tunnelling preferences. applyToPrefs and setActive write the same preference keys
 * that the other screens edit, and syncProfileFromPrefs reads those keys back into a stored
 * profile. Without ensureSeeded nothing is stored, so there is no active profile.
 */
#include "domain/error.h"
#include "core/preferences/preferences.h"
#include "features/routing_profiles/routing_profile.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <QUuid>

using namespace nimbra;
using test::await;

namespace {

}  // namespace

namespace nimbra {
// Readable failures.
void PrintTo(const RoutingProfile &profile, std::ostream *out) { *out << dumpJson(profile.toJson()).toStdString(); }
}  // namespace nimbra

namespace {

// Collects ids in list order so tests can compare the repository's ordering.
QStringList ids(const QList<RoutingProfile> &profiles) {
    QStringList out;
    for (const auto &p : profiles) out.append(p.id);
    return out;
}

// Changes the routing fields so a round trip or an apply and sync must carry each one; name,
// description and includesRuDirectRuleSet stay as the profile had them.
RoutingProfile edited(RoutingProfile profile) {
    profile.serverPreset = ServerPreset::allVpn;
    profile.geoSiteIds = {"youtube", "telegram"};
    profile.includesWhitelistRuleSet = true;
    profile.urls = {UrlInfo{"a.com", "A", true, true}, UrlInfo{"b.com", "B", false, false}};
    profile.urlsMode = PerAppProxyMode::include;
    profile.appPackages = {"C:\\x.exe"};
    profile.appsMode = PerAppProxyMode::include;
    profile.defaultMode = RoutingDefaultMode::bypassVpn;
    return profile;
}

TEST(RoutingProfileModel, JsonKeepsFieldOrderAndReadsDefaults) {
    // user() trims the name and description; the third argument is not used here because the name
    // is not blank.
    RoutingProfile profile = edited(RoutingProfile::user("  Work  ", " office ", "unused"));
    const Json json = profile.toJson();
    std::vector<std::string> keys;
    // Keys are collected in the order the Json object iterates them, so the check pins the order
    // fields are written in.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "isPreset", "serverPreset", "name", "description", "geoSiteIds",
                                              "includesWhitelistRuleSet", "includesRuDirectRuleSet", "urls", "urlsMode",
                                              "appPackages", "appsMode", "defaultMode"}));
    EXPECT_EQ(RoutingProfile::fromJson(json), profile);
    EXPECT_EQ(profile.name, "Work");
    EXPECT_EQ(profile.description, "office");
    EXPECT_FALSE(QUuid::fromString(profile.id).isNull());
    // Ids of user profiles are random UUIDs, so two profiles with the same name still differ.
    EXPECT_EQ(QUuid::fromString(profile.id).version(), QUuid::Random);
    // A name that is only whitespace falls back to the third argument.
    EXPECT_EQ(RoutingProfile::user("   ", "", "My profile").name, "My profile");

    // Only id, isPreset and serverPreset are required. The modes default to exclude and the
    // default route to throughVpn, and without a name hasCustomName is false.
    const auto minimal = RoutingProfile::fromJson(Json::parse(R"({"id":"x","isPreset":false,"serverPreset":"ruDirect"})"));
    EXPECT_EQ(minimal.urlsMode, PerAppProxyMode::exclude);
    EXPECT_EQ(minimal.appsMode, PerAppProxyMode::exclude);
    EXPECT_EQ(minimal.defaultMode, RoutingDefaultMode::throughVpn);
    EXPECT_TRUE(minimal.urls.isEmpty());
    EXPECT_FALSE(minimal.hasCustomName());

    // The rejected inputs are a missing id, a missing isPreset, an unknown preset, an unknown
    // urlsMode, a geo site that is not a string, and a top level that is not an object.
    for (const char *bad : {R"({"isPreset":false,"serverPreset":"standard"})", R"({"id":"x","serverPreset":"standard"})",
                            R"({"id":"x","isPreset":false,"serverPreset":"nope"})",
                            R"({"id":"x","isPreset":false,"serverPreset":"standard","urlsMode":"sideways"})",
                            R"({"id":"x","isPreset":false,"serverPreset":"standard","geoSiteIds":[1]})", "[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RoutingProfile::fromJson(Json::parse(bad)), Error);
    }
}

// Profiles that differ only in one url's isActive flag are unequal.
TEST(RoutingProfileModel, EqualityCountsTheUrlFlags) {
    RoutingProfile a = RoutingProfile::preset(ServerPreset::standard);
    RoutingProfile b = a;
    a.urls = {UrlInfo{"a.com", "A", false, true}};
    b.urls = {UrlInfo{"a.com", "A", false, false}};
    EXPECT_NE(a, b);
}

TEST(RoutingProfileModel, PresetRows) {
    // The lambda stands in for translation, so the second field shows the title key was passed
    // through it.
    const auto standard = presetRuleRows(ServerPreset::standard, [](const QString &key) { return "T:" + key; });
    ASSERT_EQ(standard.size(), 2);
    EXPECT_EQ(standard[0], (PresetRuleInfo{"preset_rule_whitelist_title", "T:preset_rule_whitelist_title", "whitelist",
                                           std::nullopt, ServerPreset::whitelist, true}));
    EXPECT_EQ(standard[1].ruleId, "category-ru");
    EXPECT_EQ(standard[1].preset, ServerPreset::ruDirect);
    // Called without a translator, whitelist yields one row that goes direct and is not automatic;
    // allVpn yields none.
    const auto whitelist = presetRuleRows(ServerPreset::whitelist);
    ASSERT_EQ(whitelist.size(), 1);
    EXPECT_EQ(whitelist[0].goesDirect, true);
    EXPECT_FALSE(whitelist[0].isAuto);
    EXPECT_EQ(presetRuleRows(ServerPreset::ruDirect).value(0).ruleId, "category-ru");
    EXPECT_TRUE(presetRuleRows(ServerPreset::allVpn).isEmpty());

    struct Case {
        bool isCustom;
        ServerPreset preset;
        int rows;
        bool isAuto;
    };
    // A non-custom standard profile gets two automatic rows. A custom one gets none, unless its
    // preset is whitelist, which gives two rows that are not automatic. ruDirect gives two and
    // allVpn none. No row ever goes direct.
    for (const Case c : {Case{false, ServerPreset::standard, 2, true}, Case{true, ServerPreset::standard, 0, false},
                         Case{true, ServerPreset::whitelist, 2, false}, Case{false, ServerPreset::ruDirect, 2, false},
                         Case{false, ServerPreset::allVpn, 0, false}}) {
        const auto rows = presetDomainRows(c.isCustom, c.preset);
        ASSERT_EQ(rows.size(), c.rows);
        for (const auto &row : rows) {
            EXPECT_FALSE(row.goesDirect);
            EXPECT_EQ(row.isAuto, c.isAuto);
        }
        if (c.rows) {
            EXPECT_NE(rows[0].domain, rows[1].domain);
        }
    }
}

class ProfilesTest : public test::TempDirTest {
protected:
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), std::make_shared<SystemClock>());
    RoutingProfilesRepository repository{prefs};

    // Saves a new user profile and returns it so the test knows its generated id.
    RoutingProfile addUserProfile(const QString &name) {
        RoutingProfile profile = RoutingProfile::user(name, "", "default");
        await(repository.saveProfile(profile));
        return profile;
    }
};

// Seeding turns the flat settings into the active profile. The preset matching the stored
// serverPreset becomes active and takes the geo sites and all three urls. The two rows flagged as
// the user's are copied into the user catalogue with their switch cleared, including the one
// already off, while the built-in row is not. The other presets, for example standard, stay as
// built.
TEST_F(ProfilesTest, FirstSeedingKeepsWhatTheUserHadSetUp) {
    await(prefs->setServerPreset(ServerPreset::ruDirect));
    await(prefs->setSplitTunnelingUrls(UrlInfoSet{{"one.example", "One", true, true},
                                                  {"youtube.com", "YouTube", false, true},
                                                  {"two.example", "Two", true, false}}));
    await(prefs->setSelectedGeoSites({"telegram"}));
    await(repository.ensureSeeded());

    const auto stored = await(repository.getProfiles());
    EXPECT_EQ(ids(stored), (QStringList{"preset_standard", "preset_whitelist", "preset_ru_direct", "preset_all_vpn"}));
    EXPECT_EQ(await(repository.getActiveId()), QStringLiteral("preset_ru_direct"));
    const auto active = await(repository.getActiveProfile());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->serverPreset, ServerPreset::ruDirect);
    EXPECT_TRUE(active->isPreset);
    EXPECT_EQ(active->geoSiteIds, QStringList{"telegram"});
    ASSERT_EQ(active->urls.size(), 3);
    EXPECT_TRUE(active->urls[0].sameFields(UrlInfo{"one.example", "One", true, true}));
    EXPECT_EQ(await(repository.getProfile("preset_standard")), RoutingProfile::preset(ServerPreset::standard));

    const UrlInfoSet catalogue = await(prefs->userSplitTunnelingUrls());
    ASSERT_EQ(catalogue.size(), 2);
    EXPECT_TRUE(catalogue.values()[0].sameFields(UrlInfo{"one.example", "One", true, false}));
    EXPECT_TRUE(catalogue.values()[1].sameFields(UrlInfo{"two.example", "Two", true, false}));

    // A second call changes nothing.
    await(prefs->setServerPreset(ServerPreset::allVpn));
    // The store is already seeded, so the new serverPreset is not picked up and the active id
    // stays put.
    await(repository.ensureSeeded());
    EXPECT_EQ(await(repository.getActiveId()), QStringLiteral("preset_ru_direct"));
    EXPECT_EQ(await(repository.getProfiles()).size(), 4);
}

// User profiles come before the four presets, in the order they were saved.
TEST_F(ProfilesTest, UserProfilesAreListedFirstWhateverTheStoredOrder) {
    await(repository.ensureSeeded());
    const auto work = addUserProfile("Work");
    const auto home = addUserProfile("Home");
    EXPECT_EQ(ids(await(repository.getProfiles())),
              (QStringList{work.id, home.id, "preset_standard", "preset_whitelist", "preset_ru_direct", "preset_all_vpn"}));
}

TEST_F(ProfilesTest, SettingAProfileActiveWritesItIntoThePreferences) {
    await(repository.ensureSeeded());
    const auto work = edited(addUserProfile("Work"));
    await(repository.saveProfile(work));
    // setActive applies every field to preferences. appPackages land in excludePerProxyApps even
    // in include mode, and includesRuDirect stays false because edited leaves it unset.
    await(repository.setActive(work.id));
    EXPECT_EQ(await(repository.getActiveId()), work.id);
    EXPECT_TRUE(await(prefs->activeProfileIsCustom()));
    EXPECT_EQ(await(prefs->serverPreset()), ServerPreset::allVpn);
    EXPECT_EQ(await(prefs->selectedGeoSites()), (QStringList{"youtube", "telegram"}));
    EXPECT_TRUE(await(prefs->activeProfileIncludesWhitelist()));
    EXPECT_FALSE(await(prefs->activeProfileIncludesRuDirect()));
    EXPECT_EQ(await(prefs->urlsSplitTunnelingMode()), PerAppProxyMode::include);
    EXPECT_EQ(await(prefs->excludePerProxyApps()), QStringList{"C:\\x.exe"});
    EXPECT_EQ(await(prefs->routingDefaultMode()), RoutingDefaultMode::bypassVpn);
    // What apply wrote, sync reads back unchanged.
    EXPECT_EQ(await(repository.syncProfileFromPrefs(work.id)), work);

    // An unknown id is ignored and the active profile stays.
    await(repository.setActive("no-such-profile"));
    EXPECT_EQ(await(repository.getActiveId()), work.id);
}

// applyToPrefs alone does not change the active id. Two syncs give the same profile, with the
// edited preferences stored and the name and isPreset kept. restoreActiveToPrefs then reapplies
// the standard preset that seeding an empty store made active, which clears the geo sites and
// resets the url mode.
TEST_F(ProfilesTest, EditingAnInactiveProfileLeavesThePreferencesOnTheActiveOne) {
    await(repository.ensureSeeded());
    const auto work = addUserProfile("Work");
    // The editor opens the profile, the split-tunnelling screens edit the preferences.
    await(repository.applyToPrefs(*await(repository.getProfile(work.id))));
    await(prefs->setSelectedGeoSites({"discord"}));
    await(prefs->setUrlsSplitTunnelingMode(PerAppProxyMode::include));
    await(repository.syncProfileFromPrefs(work.id));
    // Leaving the editor.
    await(repository.syncProfileFromPrefs(work.id));
    await(repository.restoreActiveToPrefs());

    const auto saved = await(repository.getProfile(work.id));
    EXPECT_EQ(saved->geoSiteIds, QStringList{"discord"});
    EXPECT_EQ(saved->urlsMode, PerAppProxyMode::include);
    EXPECT_EQ(saved->name, "Work");
    EXPECT_FALSE(saved->isPreset);
    EXPECT_EQ(await(repository.getActiveId()), QStringLiteral("preset_standard"));
    EXPECT_TRUE(await(prefs->selectedGeoSites()).isEmpty());
    EXPECT_EQ(await(prefs->urlsSplitTunnelingMode()), PerAppProxyMode::exclude);
    EXPECT_FALSE(await(prefs->activeProfileIsCustom()));
}

TEST_F(ProfilesTest, DeletingTheActiveUserProfileFallsBackToStandard) {
    await(repository.ensureSeeded());
    const auto work = edited(addUserProfile("Work"));
    await(repository.saveProfile(work));
    await(repository.setActive(work.id));

    // Presets cannot be deleted: the four presets plus Work still make five.
    await(repository.deleteProfile("preset_whitelist"));
    EXPECT_EQ(await(repository.getProfiles()).size(), 5);

    // Deleting the active user profile makes standard active and applies it, which empties the
    // stored urls.
    await(repository.deleteProfile(work.id));
    EXPECT_EQ(await(repository.getProfile(work.id)), std::nullopt);
    EXPECT_EQ(await(repository.getActiveId()), QStringLiteral("preset_standard"));
    EXPECT_EQ(await(prefs->serverPreset()), ServerPreset::standard);
    EXPECT_FALSE(await(prefs->activeProfileIsCustom()));
    EXPECT_TRUE(await(prefs->splitTunnelingUrls()).isEmpty());
    // Seeding gave the standard preset the empty store's default route.
    EXPECT_EQ(await(prefs->routingDefaultMode()), RoutingDefaultMode::bypassVpn);
}

TEST_F(ProfilesTest, ResettingRestoresPresetsOnly) {
    await(repository.ensureSeeded());
    // The edit moves the profile to another preset: the reset still restores the
    // preset the profile's id stands for, never a second profile of another id.
    await(repository.saveProfile(edited(*await(repository.getProfile("preset_whitelist")))));
    // resetProfile returns the restored preset and stores it under the same id.
    const auto reset = await(repository.resetProfile("preset_whitelist"));
    EXPECT_EQ(reset, RoutingProfile::preset(ServerPreset::whitelist));
    EXPECT_EQ(await(repository.getProfile("preset_whitelist")), RoutingProfile::preset(ServerPreset::whitelist));

    const auto work = edited(addUserProfile("Work"));
    await(repository.saveProfile(work));
    // User and unknown ids cannot be reset: they return nullopt and nothing in the store changes.
    EXPECT_EQ(await(repository.resetProfile(work.id)), std::nullopt);
    EXPECT_EQ(await(repository.getProfile(work.id)), work);
    EXPECT_EQ(await(repository.resetProfile("unknown")), std::nullopt);
    EXPECT_EQ(ids(await(repository.getProfiles())),
              (QStringList{work.id, "preset_standard", "preset_whitelist", "preset_ru_direct", "preset_all_vpn"}));
}

// Rows with the same url collapse on apply, and the first one wins: "first" with its switch on.
TEST_F(ProfilesTest, ApplyCollapsesRepeatedUrls) {
    RoutingProfile profile = RoutingProfile::preset(ServerPreset::standard);
    profile.urls = {UrlInfo{"a.com", "first", false, true}, UrlInfo{"a.com", "second", false, false}};
    await(repository.applyToPrefs(profile));
    const UrlInfoSet stored = await(prefs->splitTunnelingUrls());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.values()[0].name, "first");
}

TEST_F(ProfilesTest, CatalogueRemovalsReachEveryProfile) {
    await(repository.ensureSeeded());
    await(prefs->addSplitTunnelingUrl("Mine", "www.mine.org"));
    await(prefs->addUserSplitTunnelingApp("Tool", "C:\\Tool.exe"));
    RoutingProfile work = addUserProfile("Work");
    work.urls = {UrlInfo{"mine.org", "Mine", true, true}, UrlInfo{"keep.org", "Keep", true, true}};
    work.appPackages = {"c:\\tool.EXE", "C:\\other.exe"};
    await(repository.saveProfile(work));

    await(prefs->removeSplitTunnelingUrl("www.mine.org"));
    await(prefs->removeUserSplitTunnelingApp("C:\\Tool.exe"));
    const auto after = await(repository.getProfile(work.id));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->urls.size(), 1);
    EXPECT_EQ(after->urls[0].url, "keep.org");
    EXPECT_EQ(after->appPackages, QStringList{"C:\\other.exe"});
}

// A stored entry lacking isPreset and serverPreset makes reading, seeding and deleting all throw,
// instead of skipping the entry.
TEST_F(ProfilesTest, AnUndecodableStoredListFailsEveryOperation) {
    await(prefs->setRoutingProfiles({Json::parse(R"({"id":"x"})")}));
    EXPECT_THROW(await(repository.getProfiles()), Error);
    EXPECT_THROW(await(repository.ensureSeeded()), Error);
    EXPECT_THROW(await(repository.deleteProfile("x")), Error);
}

// With nothing stored, restoreActiveToPrefs does nothing and does not throw, and syncing a preset
// id gives nullopt.
TEST_F(ProfilesTest, NothingStoredMeansNoActiveProfile) {
    EXPECT_EQ(await(repository.getActiveProfile()), std::nullopt);
    await(repository.restoreActiveToPrefs());
    EXPECT_EQ(await(repository.syncProfileFromPrefs("preset_standard")), std::nullopt);
}

}  // namespace
