/*
 * Tests how geosite rule sets are installed, updated and listed. SrsFilesService copies the
 * shipped assets into base/srs on the first start and then writes a version marker.
 * SrsUpdateService fetches a zip bundle from a local HTTP server at most once a week, then stages
 * and validates it before applying it to the live folder. Applying rewrites the index and fires
 * GeoSiteIndexUpdated, and GeoSiteRepository then drops its cached category list. The SrsTest
 * fixture writes a small assets tree and serves the `archive` bytes with `status` and, when set,
 * an ETag. It uses a ManualScheduler clock, so throttle intervals and stored times are exact. Each
 * test sets archive, status, etag or vpnStatus before it calls checkForUpdate.
 */
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_status.h"
#include "features/srs_files/srs_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/utils/app_assets.h"
#include "domain/json.h"
#include "features/geosite/geo_site_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_paths.h"
#include "features/srs_files/srs_update_service.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "rule_set_bytes.h"
#include "test_support.h"
#include "zip_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <srs/codec.h>

#include <algorithm>

using namespace nimbra;
using test::await;
using test::readFile;
using test::ruleSetFor;
using test::writeFile;

namespace {

// kNowMs is the virtual start time for the clock and preferences, and kDayMs is 86,400,000 ms.
constexpr qint64 kNowMs = 1'800'000'000'000;
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

QString fixtureDir() {
    return qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/../shared/fixtures/sing-geosite-rule-set");
}

// The 1,525 real files of the public bundle, by name.
const QList<QPair<QString, QByteArray>> &realFiles() {
    // Loaded once per process by the static initializer and sorted by file name. A file that fails
    // to open is skipped without notice, and the count assertion in the real-bundle test catches
    // that.
    static const QList<QPair<QString, QByteArray>> files = [] {
        QList<QPair<QString, QByteArray>> list;
        const QDir dir(fixtureDir());
        for (const QString &name : dir.entryList({QStringLiteral("*.srs")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly)) list.append({name, file.readAll()});
        }
        return list;
    }();
    return files;
}

// Maps bundle file names to category ids and drops names that yield no id. The result is sorted so
// it can be compared directly with a decoded index.
QStringList idsOf(const QStringList &fileNames) {
    QStringList ids;
    for (const QString &name : fileNames) {
        if (auto id = srs::geoSiteIdOfFileName(name)) ids.append(*id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

QByteArray idsJson(const QStringList &ids) { return dumpJson(toJsonArray(ids)).toUtf8(); }

// Lists plain files only, sorted by name, so list comparisons do not depend on directory order.
QStringList fileNames(const QString &dir) { return QDir(dir).entryList(QDir::Files, QDir::Name); }

// A small archive of `count` category files under the bundle's top folder.
QList<QPair<QString, QByteArray>> syntheticEntries(int count, const QString &prefix = QStringLiteral("cat")) {
    QList<QPair<QString, QByteArray>> entries;
    for (int i = 0; i < count; ++i) {
        // Pads the number to three digits, for example prefix "cat" and i = 7 give "cat007", so
        // name order matches numeric order.
        const QString id = QStringLiteral("%1%2").arg(prefix).arg(i, 3, 10, QLatin1Char('0'));
        // Each entry holds a real encoded rule set for "<id>.example", so it passes the per-file
        // decode check on apply.
        entries.append({QStringLiteral("sing-geosite-rule-set/geosite-%1.srs").arg(id), ruleSetFor(id + QStringLiteral(".example"))});
    }
    return entries;
}

class SrsTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The base path is stored before anything else, because the repository and updater built
        // on these preferences find the live files through it.
        await(prefs->setBasePath(base));
        // The shipped assets: two categories, the two preset files, index and metadata.
        writeFile(assetsDir + "/srs/rulessite/geosite-telegram.srs", "SRS\x01telegram");
        writeFile(assetsDir + "/srs/rulessite/geosite-category-ru.srs", "SRS\x01ru");
        writeFile(assetsDir + "/srs/rulessite/preset-whitelist.srs", "SRS\x01white");
        // The shipped index lists two ids, while the metadata covers telegram and youtube but not
        // category-ru. The category tests below rely on that mismatch.
        writeFile(assetsDir + "/srs/geosite_index.json", R"(["category-ru","telegram"])");
        writeFile(assetsDir + "/srs/geosite_meta.json",
                  R"({"telegram":{"title":"Telegram","domain":"telegram.org","global":90,"ru":95},)"
                  R"("youtube":{"title":"YouTube","domain":"youtube.com","global":99,"ru":97}})");
        // An empty URL catalogue, so the assets tree is complete for AppAssets.
        writeFile(assetsDir + "/json/urls.json", R"({"urls":[]})");
        // Answers 304 only when an ETag is set and the request repeats it in If-None-Match.
        // Otherwise it sends the current status and archive, adding the ETag header when one is
        // set.
        server.handle(SrsUpdateService::kBundlePath, [this](const test::LocalHttpServer::Request &request) {
            if (!etag.isEmpty() && request.headers.value("if-none-match") == etag) {
                return test::LocalHttpServer::Response{304, {}, {}, false};
            }
            QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/zip"}};
            if (!etag.isEmpty()) headers.append({"ETag", etag});
            return test::LocalHttpServer::Response{status, headers, archive, false};
        });
    }

    // Builds a fresh updater for each check. The status lambda captures `this`, so a change to
    // vpnStatus is seen at the moment of the check. Default-constructed limits are used unless a
    // test passes tighter ones.
    std::unique_ptr<SrsUpdateService> updater(SrsArchiveLimits limits = {}) {
        return std::make_unique<SrsUpdateService>(
            prefs, [this] { return vpnStatus; }, bus, logger, clock, AppAssets(assetsDir),
            SrsUpdateService::Options{server.url(QLatin1String(SrsUpdateService::kBundlePath)), limits, {}});
    }

    // ASSERT_EQ fails the calling test on a wrong directory, but does not stop it, because this is
    // a helper.
    void install() {
        SrsFilesService service(logger, AppAssets(assetsDir));
        ASSERT_EQ(await(service.ensureSrsFiles(base)), base + "/srs");
    }

    // Needs an exact message match. loggedStartingWith returns the first message with the prefix,
    // or nullopt if there is none.
    bool logged(const QString &text) const {
        const auto history = logger->history();
        return std::any_of(history.begin(), history.end(), [&](const LogRecord &r) { return r.message == text; });
    }
    std::optional<QString> loggedStartingWith(const QString &prefix) const {
        for (const auto &r : logger->history()) {
            if (r.message.startsWith(prefix)) return r.message;
        }
        return std::nullopt;
    }
    // Counts every bundle request the server has seen since the fixture was set up, so tests
    // compare differences or totals.
    int bundleRequests() const {
        return static_cast<int>(std::count_if(server.requests().begin(), server.requests().end(), [](const auto &r) {
            return r.path == SrsUpdateService::kBundlePath;
        }));
    }

    QString base = path("base");
    QString assetsDir = path("assets");
    // Computed once from base when the fixture is constructed.
    QString live = srs::liveDir(base);
    // One manual clock is shared by the preferences and every updater, so moving it changes both
    // the throttle and the stored check times.
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(kNowMs);
    std::shared_ptr<Preferences> prefs = test::makePreferences(path("prefs"), clock);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    ConnectionStatus vpnStatus = ConnectionStatus::Disconnected;
    test::LocalHttpServer server;
    QByteArray archive;
    QByteArray etag;
    int status = 200;
};

// The marker content "2" stands as the version, and the second install finds it and copies
// nothing.
TEST_F(SrsTest, FirstStartCopiesTheShippedFilesAndTheSecondCopiesNothing) {
    install();
    EXPECT_EQ(fileNames(live), (QStringList{"geosite-category-ru.srs", "geosite-telegram.srs", "preset-whitelist.srs"}));
    EXPECT_EQ(readFile(live + "/geosite-telegram.srs"), QByteArray("SRS\x01telegram"));
    EXPECT_EQ(readFile(srs::indexFile(base)), QByteArray(R"(["category-ru","telegram"])"));
    EXPECT_EQ(readFile(srs::versionFile(base)), QByteArray("2"));
    EXPECT_TRUE(logged("Found 3 SRS files to copy"));
    EXPECT_TRUE(logged("SRS files copied successfully (3 files)"));

    // Simulates a later update of a live file, which the second install must leave as it is.
    writeFile(live + "/geosite-telegram.srs", "changed by an update");
    logger->clearHistory();
    install();
    EXPECT_EQ(readFile(live + "/geosite-telegram.srs"), QByteArray("changed by an update"));
    EXPECT_TRUE(logged("SRS files already up to date (v2)"));
    EXPECT_FALSE(loggedStartingWith("Copying SRS files"));
}

TEST_F(SrsTest, AFailedInstallLeavesTheMarkerUnwrittenSoTheNextStartCopiesAgain) {
    // Without the index asset the copy throws, so the marker must stay unwritten and the next
    // start tries again.
    QFile::remove(assetsDir + "/srs/geosite_index.json");
    install();
    EXPECT_FALSE(QFile::exists(srs::versionFile(base)));
    const auto history = logger->history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().message, QStringLiteral("Failed to copy SRS files"));
    // The failure record carries the missing file's name in its error text.
    EXPECT_TRUE(history.back().error.value_or(QString()).contains("geosite_index.json"));

    writeFile(assetsDir + "/srs/geosite_index.json", R"(["category-ru","telegram"])");
    install();
    EXPECT_EQ(readFile(srs::versionFile(base)), QByteArray("2"));
}

TEST_F(SrsTest, AnUnknownBaseDirectoryNeverInstallsAtTheFileSystemRoot) {
    SrsFilesService service(logger, AppAssets(assetsDir));
    // An empty base must throw Error instead of resolving to a directory at the root.
    EXPECT_THROW(await(service.ensureSrsFiles(QString())), Error) << "no rule-set directory at the root is handed out";
    EXPECT_TRUE(logged("Failed to copy SRS files"));
    // Every path helper refuses an empty base in the same way.
    for (const auto &at : {srs::ruleSetDir, srs::liveDir, srs::indexFile, srs::versionFile, srs::stagingDir}) {
        EXPECT_THROW(at(QString()), Error);
    }
}

TEST_F(SrsTest, ChecksAreThrottledToOncePerWeek) {
    install();
    archive = test::buildZip(syntheticEntries(2));
    struct Case {
        qint64 sinceLastMs;
        bool runs;
    };
    // Six days and one millisecond short of seven days are skipped, while exactly seven days runs.
    // The log shows whole hours: 6 days gives 144h and 7 days minus 1 ms gives 167h.
    for (const Case c : {Case{6 * kDayMs, false}, Case{7 * kDayMs - 1, false}, Case{7 * kDayMs, true}}) {
        SCOPED_TRACE(c.sinceLastMs);
        // Reset before each case, because a check that runs moves the stored time to kNowMs.
        await(prefs->setSrsRuleSetCheckedAt(kNowMs - c.sinceLastMs));
        const int before = bundleRequests();
        logger->clearHistory();
        await(updater()->checkForUpdate());
        EXPECT_EQ(bundleRequests() - before, c.runs ? 1 : 0);
        if (!c.runs) {
            EXPECT_TRUE(logged(QStringLiteral("SRS update check skipped: last checked %1h ago").arg(c.sinceLastMs / 3'600'000)));
        }
    }
}

// With no ETag configured the 304 carries no tag, so only the check time is stored.
TEST_F(SrsTest, NotModifiedStoresTheCheckTimeButNoTagAndTheNextLaunchSkips) {
    install();
    status = 304;
    await(updater()->checkForUpdate());
    EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), kNowMs);
    EXPECT_EQ(await(prefs->srsRuleSetEtag()), std::nullopt);
    EXPECT_TRUE(logged("SRS update: Response: HTTP 304"));
    EXPECT_TRUE(logged("SRS rule-set unchanged upstream"));
    EXPECT_FALSE(QFile::exists(srs::stagingDir(base)));

    // One day later is inside the week, so the second check sends no request and the total stays
    // at one.
    clock->setNow(kNowMs + kDayMs);
    await(updater()->checkForUpdate());
    EXPECT_EQ(bundleRequests(), 1);
}

// With 100 known ids the minimum is 50, so 40 and 49 staged files are refused and 50 is applied.
TEST_F(SrsTest, TooFewFilesAgainstTheKnownIdsDiscardTheBundle) {
    install();
    QStringList known;
    for (int i = 0; i < 100; ++i) known.append(QStringLiteral("known%1").arg(i));
    writeFile(srs::indexFile(base), idsJson(known));
    struct Case {
        int staged;
        bool applied;
    };
    for (const Case c : {Case{40, false}, Case{49, false}, Case{50, true}}) {
        SCOPED_TRACE(c.staged);
        // Eight days back clears the weekly throttle for every case.
        await(prefs->setSrsRuleSetCheckedAt(kNowMs - 8 * kDayMs));
        // Rewritten before each case, so every case validates against the same 100 ids.
        writeFile(srs::indexFile(base), idsJson(known));
        archive = test::buildZip(syntheticEntries(c.staged));
        logger->clearHistory();
        await(updater()->checkForUpdate());
        EXPECT_FALSE(QFile::exists(srs::stagingDir(base)));
        if (c.applied) {
            EXPECT_TRUE(logged("SRS rule-set updated: 50 geosite file(s) applied"));
            EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), kNowMs);
            EXPECT_EQ(srs::decodeIdList(readFile(srs::indexFile(base)))->size(), 50);
        } else {
            EXPECT_TRUE(logged(QStringLiteral("SRS update aborted: archive had only %1 file(s), expected at least 50 — "
                                              "treating as corrupt/incomplete")
                                   .arg(c.staged)));
            // An aborted bundle leaves the check time unchanged, so the next launch tries again.
            EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), kNowMs - 8 * kDayMs);
            EXPECT_EQ(srs::decodeIdList(readFile(srs::indexFile(base))), known);
        }
    }
}

// Half of the count, rounded up at .5: 101 gives 50.5 and so 51, 1 gives 0.5 and so 1, and 1525
// gives 762.5 and so 763.
TEST(SrsMinimum, HalfOfTheKnownIdsRoundedHalfAwayFromZero) {
    EXPECT_EQ(SrsUpdateService::minimumStaged(100), 50);
    EXPECT_EQ(SrsUpdateService::minimumStaged(101), 51);
    EXPECT_EQ(SrsUpdateService::minimumStaged(1), 1);
    EXPECT_EQ(SrsUpdateService::minimumStaged(1525), 763);
}

TEST(SrsBundleUrl, TheDownloadHostSettingPrefixesTheBundlePath) {
    // The host's trailing slash and the bundle path combine with no double slash. After the
    // variable is unset, only the path is checked, since the default host is not fixed here.
    test::ScopedEnv host("NIMBRA_SRS_DOWNLOAD_HOST", "http://127.0.0.1:8123/");
    EXPECT_EQ(SrsUpdateService::defaultBundleUrl(),
              QUrl("http://127.0.0.1:8123/SagerNet/sing-geosite/zip/refs/heads/rule-set"));
    host.set(std::nullopt);
    EXPECT_EQ(SrsUpdateService::defaultBundleUrl().path(), QStringLiteral("/SagerNet/sing-geosite/zip/refs/heads/rule-set"));
}

TEST_F(SrsTest, TheRealBundleIsStagedCheckedAndApplied) {
    install();
    // A live category file that the bundle lacks must be gone after the apply.
    writeFile(live + "/geosite-vanished-upstream.srs", "old");
    int indexEvents = 0;
    // The subscription counts index events, and it has to stay alive until the final check.
    auto subscription = bus->on<GeoSiteIndexUpdated>([&](const GeoSiteIndexUpdated &) { ++indexEvents; });
    GeoSiteRepository repository(prefs, bus, AppAssets(assetsDir));
    // Fills the repository's cache from the two-id shipped index before the update.
    ASSERT_EQ(await(repository.getCategories()).size(), 2);  // cached before the update

    // The archive starts with a directory entry with no bytes, as a real zip has.
    QList<QPair<QString, QByteArray>> entries{{"sing-geosite-rule-set-rule-set/", {}}};
    QStringList names;
    for (const auto &[name, bytes] : realFiles()) {
        entries.append({"sing-geosite-rule-set-rule-set/" + name, bytes});
        names.append(name);
    }
    ASSERT_EQ(names.size(), 1525);
    // Entries that must never be staged: other files, nested or escaping names.
    entries.append({QStringLiteral("sing-geosite-rule-set-rule-set/README.md"), QByteArray("readme")});
    entries.append({QStringLiteral("sing-geosite-rule-set-rule-set/geosite-google.json"), QByteArray("{}")});
    entries.append({QStringLiteral("sing-geosite-rule-set-rule-set/sub/geosite-nested.srs"), QByteArray("x")});
    entries.append({QStringLiteral("sing-geosite-rule-set-rule-set/geosite-..escape.srs"), QByteArray("x")});
    entries.append({QStringLiteral("sing-geosite-rule-set-rule-set/geosite-back\\slash.srs"), QByteArray("x")});
    entries.append({QStringLiteral("geosite-no-folder.srs"), QByteArray("x")});
    // Total entries: 1 directory + 1525 files + 6 rejects = 1532, which matches the
    // decoded-entries log line below.
    archive = test::buildZip(entries);
    // Setting an ETag makes the server send it, and the updater then stores it.
    etag = "\"bundle-1\"";

    await(updater()->checkForUpdate());
    // Delivers the queued GeoSiteIndexUpdated event before the counter and the cache are checked.
    test::processEvents();

    const QStringList liveNames = fileNames(live);
    // All 1525 bundle files plus preset-whitelist.srs, which is kept because it is not a geosite
    // category. Geosite files missing from the bundle are removed.
    EXPECT_EQ(liveNames.size(), 1526);  // the bundle plus the preset that is not a category
    EXPECT_TRUE(liveNames.contains("preset-whitelist.srs"));
    EXPECT_FALSE(liveNames.contains("geosite-vanished-upstream.srs"));
    EXPECT_FALSE(liveNames.contains("geosite-nested.srs"));
    // The first fixture file by name must arrive byte for byte unchanged.
    EXPECT_EQ(readFile(live + "/geosite-0x0.srs"), realFiles().first().second);
    const QStringList expectedIds = idsOf(names);
    EXPECT_EQ(srs::decodeIdList(readFile(srs::indexFile(base))), expectedIds);
    // Neither the temporary index file nor the staging folder may remain after a successful apply.
    EXPECT_FALSE(QFile::exists(srs::indexFile(base) + ".tmp"));
    EXPECT_FALSE(QFile::exists(srs::stagingDir(base)));
    EXPECT_EQ(await(prefs->srsRuleSetEtag()), QStringLiteral("\"bundle-1\""));
    EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), kNowMs);
    EXPECT_EQ(indexEvents, 1);
    EXPECT_TRUE(logged("SRS update: Staged 1525 matching geosite file(s)"));
    EXPECT_TRUE(logged("SRS update: Decoded archive: 1532 entrie(s)"));
    EXPECT_TRUE(logged("SRS rule-set updated: 1525 geosite file(s) applied"));

    // The cached category list made way for the new index.
    const auto categories = await(repository.getCategories());
    EXPECT_EQ(categories.size(), 1525);
    EXPECT_TRUE(std::is_sorted(categories.begin(), categories.end(),
                               [](const GeoSiteCategory &a, const GeoSiteCategory &b) { return a.id < b.id; }));

    // A week later the stored tag makes the request conditional.
    clock->setNow(kNowMs + 7 * kDayMs);
    await(updater()->checkForUpdate());
    ASSERT_EQ(bundleRequests(), 2);
    EXPECT_EQ(server.requests().back().headers.value("if-none-match"), QByteArray("\"bundle-1\""));
    EXPECT_TRUE(logged(QStringLiteral("SRS update: Requesting %1 (If-None-Match: \"bundle-1\")")
                           .arg(server.url(QLatin1String(SrsUpdateService::kBundlePath)).toString())));
    // The 304 still advances the check time to the new clock value.
    EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), kNowMs + 7 * kDayMs);
}

TEST_F(SrsTest, WhileConnectedTheBundleIsDiscardedAndTheNextLaunchDownloadsAgain) {
    install();
    archive = test::buildZip(syntheticEntries(2));
    // Each of the three non-disconnected states defers the apply.
    for (ConnectionStatus busy : {ConnectionStatus::Connected, ConnectionStatus::Connecting, ConnectionStatus::Disconnecting}) {
        vpnStatus = busy;
        logger->clearHistory();
        await(updater()->checkForUpdate());
        EXPECT_TRUE(logged("SRS update deferred: VPN is active, retrying next launch"));
        EXPECT_FALSE(QFile::exists(srs::stagingDir(base)));
        // No check time is stored, so the next launch does not wait a week.
        EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), std::nullopt);
        EXPECT_TRUE(QFile::exists(live + "/geosite-telegram.srs"));
    }
    vpnStatus = ConnectionStatus::Disconnected;
    await(updater()->checkForUpdate());
    // Four requests in total: every busy check downloaded the bundle and then discarded it, and
    // the fourth check applied it.
    EXPECT_EQ(bundleRequests(), 4);
    EXPECT_TRUE(logged("SRS rule-set updated: 2 geosite file(s) applied"));
    // The baseline is the two shipped ids, so the minimum is 1 and two staged files pass.
    EXPECT_EQ(srs::decodeIdList(readFile(srs::indexFile(base))), (QStringList{"cat000", "cat001"}));
}

TEST_F(SrsTest, FailedChecksAreLoggedAndDoNotAdvanceTheThrottle) {
    install();
    // Tight limits make each failure reachable with small test data.
    SrsArchiveLimits tight;
    tight.maxEntries = 5;
    tight.maxInflatedPerFile = 1000;
    tight.maxInflatedTotal = 2500;
    tight.maxDownloadBytes = 64 * 1024;
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        const char *cause;
    };
    // big is 1001 bytes, one over the 1000-byte per-file limit. Three fits files total 2700 bytes,
    // over the 2500 total, although each is under the per-file limit.
    const QByteArray big(1001, 'x');
    const QByteArray fits(900, 'y');
    const Case cases[] = {
        {"server error", 500, "oops", "Unexpected HTTP status 500"},
        {"not a zip", 200, "this is not an archive", "Unable to decode the archive"},
        {"too many entries", 200, test::buildZip(syntheticEntries(6)), "The archive has 6 entries, more than 5"},
        {"file too large", 200, test::buildZip({{"top/geosite-big.srs", big}}), "inflates to more than 1000 bytes"},
        {"total too large", 200,
         test::buildZip({{"top/geosite-a.srs", fits}, {"top/geosite-b.srs", fits}, {"top/geosite-c.srs", fits}}),
         "inflates to more than the allowed total"},
        {"download too large", 200, QByteArray(65 * 1024, 'z'), "The response is larger than 64 KiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        status = c.status;
        archive = c.body;
        logger->clearHistory();
        await(updater(tight)->checkForUpdate());
        const auto failure = loggedStartingWith("SRS update check failed: ");
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->contains(QLatin1String(c.cause))) << failure->toStdString();
        // A failed check stores no check time and leaves the three installed files in place.
        EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), std::nullopt);
        EXPECT_EQ(fileNames(live).size(), 3);
    }
}

// Every file of a bundle is decoded before the bundle replaces anything: one that does
// not decode keeps the whole last good set (and the next start's configuration with it),
// and the next week's good bundle is taken as usual.
TEST_F(SrsTest, ABundleWithOneCorruptFileKeepsTheLastGoodSet) {
    install();
    QStringList before;
    // Records every live file as name=hex content, so any change to any byte shows up.
    for (const QString &name : fileNames(live)) before << name + QLatin1Char('=') + QString::fromLatin1(readFile(live + '/' + name).toHex());
    const QByteArray indexBefore = readFile(srs::indexFile(base));

    QByteArray broken = ruleSetFor(QStringLiteral("broken.example"));
    // Three bytes are cut off a valid rule set, so its compressed stream ends early.
    broken.chop(3);  // a truncated zlib stream
    for (const QByteArray &bad : {broken, QByteArray("SRS\x01not a rule set"), QByteArray("PK\x03\x04 not even srs")}) {
        SCOPED_TRACE(bad.toHex().toStdString());
        QList<QPair<QString, QByteArray>> entries = syntheticEntries(3);
        // The broken entry goes at position 1, between valid ones, so it is neither the first nor
        // the last file handled.
        entries.insert(1, {QStringLiteral("sing-geosite-rule-set/geosite-broken.srs"), bad});
        archive = test::buildZip(entries);
        logger->clearHistory();
        await(updater()->checkForUpdate());

        const auto failure = loggedStartingWith("SRS update check failed: ");
        ASSERT_TRUE(failure) << "the bundle must be refused";
        EXPECT_TRUE(failure->contains(QLatin1String("geosite-broken.srs"))) << failure->toStdString();
        QStringList after;
        for (const QString &name : fileNames(live)) after << name + QLatin1Char('=') + QString::fromLatin1(readFile(live + '/' + name).toHex());
        EXPECT_EQ(after, before) << "the live set is the last good one";
        EXPECT_EQ(readFile(srs::indexFile(base)), indexBefore);
        EXPECT_EQ(await(prefs->srsRuleSetCheckedAt()), std::nullopt) << "the next launch tries again";
    }

    // The next good bundle, with nothing corrupt, is applied as usual.
    archive = test::buildZip(syntheticEntries(3));
    await(updater()->checkForUpdate());
    EXPECT_TRUE(logged("SRS rule-set updated: 3 geosite file(s) applied"));
    EXPECT_EQ(srs::decodeIdList(readFile(srs::indexFile(base))), (QStringList{"cat000", "cat001", "cat002"}));
}

TEST_F(SrsTest, WithoutABaselineIndexNothingIsDownloaded) {
    // Nothing is installed and the shipped index is not JSON, so there is no id list to check a
    // bundle against, and the check stops before requesting anything.
    writeFile(assetsDir + "/srs/geosite_index.json", "not json");
    await(updater()->checkForUpdate());
    EXPECT_TRUE(logged("SRS update check skipped: no baseline index to validate against"));
    EXPECT_EQ(bundleRequests(), 0);
}

TEST_F(SrsTest, AnApplyFailingHalfWayKeepsAnIndexThatMatchesTheFiles) {
    install();
    const QString staging = srs::stagingDir(base);
    // Staged files sit under a "rulessite" subfolder of the staging directory.
    writeFile(staging + "/rulessite/geosite-alpha.srs", "a");
    writeFile(staging + "/rulessite/geosite-beta.srs", "b");
    writeFile(staging + "/rulessite/geosite-gamma.srs", "c");
    // A live folder under the name of a staged file: the move cannot replace it.
    writeFile(live + "/geosite-beta.srs/blocker", "x");

    EXPECT_THROW(srs::applyStaged(base, staging), Error);
    const auto index = srs::decodeIdList(readFile(srs::indexFile(base)));
    ASSERT_TRUE(index);
    // After the failure the index lists exactly the ids of the live files: alpha moved in, beta
    // did not.
    EXPECT_EQ(*index, idsOf(fileNames(live)));
    EXPECT_TRUE(index->contains("alpha"));
    EXPECT_TRUE(index->contains("telegram"));  // nothing old was removed before the failure
    EXPECT_FALSE(index->contains("beta"));
}

TEST_F(SrsTest, CategoriesComeFromTheIndexWithMetadataAndFallBackToTheShippedIndex) {
    install();
    writeFile(srs::indexFile(base), R"(["youtube","no-meta","telegram"])");
    GeoSiteRepository repository(prefs, bus, AppAssets(assetsDir));
    const auto categories = await(repository.getCategories());
    ASSERT_EQ(categories.size(), 3);
    // A category without metadata uses its id as the title and has no domain.
    EXPECT_EQ(categories[0], (GeoSiteCategory{"no-meta", "no-meta", std::nullopt, false}));
    EXPECT_EQ(categories[1], (GeoSiteCategory{"telegram", "Telegram", QStringLiteral("telegram.org"), true}));
    // The result is sorted by id, whatever the order in the index.
    EXPECT_EQ(categories[2].id, QStringLiteral("youtube"));

    writeFile(srs::indexFile(base), "{broken");
    // The unreadable index is not read again until the update event clears the cache.
    EXPECT_EQ(await(repository.getCategories()).size(), 3);  // still cached
    bus->fire(GeoSiteIndexUpdated());
    test::processEvents();
    const auto fallback = await(repository.getCategories());
    // After the event the unreadable live index falls back to the shipped two-id index, where
    // category-ru has no metadata.
    ASSERT_EQ(fallback.size(), 2);
    EXPECT_EQ(fallback[0].id, QStringLiteral("category-ru"));
    EXPECT_FALSE(fallback[0].hasMetadata);
}

TEST_F(SrsTest, SelectionKeepsTheOrderOfFirstSelection) {
    GeoSiteRepository repository(prefs, bus, AppAssets(assetsDir));
    await(repository.setSelected("youtube", true));
    await(repository.setSelected("telegram", true));
    // Selecting an already selected id again keeps its first position.
    await(repository.setSelected("youtube", true));
    EXPECT_EQ(await(repository.getSelected()), (QStringList{"youtube", "telegram"}));
    await(repository.setSelected("youtube", false));
    // Deselecting an id that was never selected changes nothing.
    await(repository.setSelected("unknown", false));
    EXPECT_EQ(await(prefs->selectedGeoSites()), (QStringList{"telegram"}));
}

}  // namespace
