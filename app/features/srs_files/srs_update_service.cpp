/*
 * Downloads the geosite rule-set ZIP bundle, checks it and swaps it in for the installed files.
 * checkForUpdate runs at most once per kMinCheckIntervalMs and needs a non-empty baseline index.
 * It then calls downloadAndStage, which sends the stored ETag, fetches the archive and has
 * stageArchive unpack and verify every geosite entry into the staging folder on a worker. The
 * staged set is applied through srs::applyStaged only when it holds at least half as many files as
 * the baseline and the VPN is disconnected. After that, GeoSiteIndexUpdated fires and the new ETag
 * and check time are stored; failures along the way are logged, not thrown.
 */
#include "features/srs_files/srs_update_service.h"

#include "core/async/clock.h"
#include "core/async/workers.h"
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_status.h"
#include "features/srs_files/srs_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/srs_files/srs_paths.h"
#include "features/srs_files/rule_set_check.h"

#include <QDir>
#include <QFile>

#include <zip.h>

#include <memory>

namespace nimbra {

namespace {

struct ZipDeleter {
    // zip_discard closes the archive without writing anything back, which suits an archive opened
    // read-only from memory.
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// The part of an entry name after its top folder, when it names a site-category file
// we accept; anything that could leave the staging folder is refused.
std::optional<QString> stagedName(const QString &entry) {
    // For "top/geosite-x.srs" the rest is "geosite-x.srs"; an entry without a folder gives
    // nothing, and so does "top/sub/geosite-x.srs", whose rest starts with "sub/".
    const qsizetype slash = entry.indexOf(QLatin1Char('/'));
    if (slash < 0) return std::nullopt;
    const QString rest = entry.mid(slash + 1);
    if (!rest.startsWith(QLatin1String("geosite-")) || !rest.endsWith(QLatin1String(".srs"))) return std::nullopt;
    // Separators and ".." are refused outright, so the result joins the staging folder as a single
    // file name.
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('\\')) || rest.contains(QLatin1String("..")))
        return std::nullopt;
    return rest;
}

// totalLeft is passed by reference across all entries of one archive, so the whole-archive budget
// shrinks as each entry inflates.
QByteArray readEntry(zip_t *archive, zip_uint64_t index, const QString &name, qint64 perFile, qint64 &totalLeft) {
    std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(archive, index, 0));
    if (!file) throw Error(QStringLiteral("Unable to open %1: %2").arg(name, QString::fromUtf8(zip_strerror(archive))));
    QByteArray bytes;
    char chunk[64 * 1024];
    // Sizes are counted as they inflate: the sizes a header declares may lie.
    for (;;) {
        const zip_int64_t read = zip_fread(file.get(), chunk, sizeof chunk);
        if (read < 0) {
            throw Error(QStringLiteral("Unable to inflate %1: %2").arg(name, QString::fromUtf8(zip_file_strerror(file.get()))));
        }
        if (read == 0) break;
        // Checked before appending: with the default 8 MiB cap, an entry already holding 8 MiB
        // throws on the next non-empty chunk.
        if (bytes.size() + read > perFile) {
            throw Error(QStringLiteral("Archive entry %1 inflates to more than %2 bytes").arg(name).arg(perFile));
        }
        totalLeft -= read;
        // With the default 64 MiB total, eight entries of 8 MiB use it up exactly, and one more
        // byte in any entry throws.
        if (totalLeft < 0) throw Error(QStringLiteral("The archive inflates to more than the allowed total"));
        bytes.append(chunk, static_cast<qsizetype>(read));
    }
    return bytes;
}

}  // namespace

int stageArchive(const QByteArray &zip, const QString &staging, const SrsArchiveLimits &limits, QStringList &steps) {
    const QString target = staging + QStringLiteral("/rulessite");
    // Emptying the folder first means no file from an earlier run is applied together with this
    // archive.
    QDir(target).removeRecursively();
    if (!QDir().mkpath(target)) throw Error(QStringLiteral("Unable to create %1").arg(target));

    zip_error_t error;
    zip_error_init(&error);
    // freep is 0, so libzip never frees the buffer; zip stays alive for the whole call because the
    // caller holds it.
    zip_source_t *source = zip_source_buffer_create(zip.constData(), static_cast<zip_uint64_t>(zip.size()), 0, &error);
    if (!source) {
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw Error(QStringLiteral("Unable to read the archive: %1").arg(message));
    }
    std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // The source is freed here only because opening failed; once opening succeeds the archive
        // owns it, and ZipDeleter releases both.
        zip_source_free(source);
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw Error(QStringLiteral("Unable to decode the archive: %1").arg(message));
    }
    zip_error_fini(&error);

    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    steps.append(QStringLiteral("Decoded archive: %1 entrie(s)").arg(entries));
    // The entry count is checked before any entry is read, so an archive with an oversized
    // directory costs no inflating.
    if (entries > limits.maxEntries) {
        throw Error(QStringLiteral("The archive has %1 entries, more than %2").arg(entries).arg(limits.maxEntries));
    }

    qint64 totalLeft = limits.maxInflatedTotal;
    QList<QPair<QString, QByteArray>> files;
    // Entries that are not geosite files directly under one top folder are skipped without being
    // inflated.
    for (zip_int64_t i = 0; i < entries; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        // An entry whose name libzip cannot return is skipped.
        if (!rawName) continue;
        const QString entry = QString::fromUtf8(rawName);
        if (entry.endsWith(QLatin1Char('/'))) continue;  // a folder
        const auto name = stagedName(entry);
        if (!name) continue;
        // All accepted entries are held in memory, within maxInflatedTotal, until every one of
        // them has passed the check.
        files.append({*name, readEntry(archive.get(), index, entry, limits.maxInflatedPerFile, totalLeft)});
    }
    // Every file decodes before any is staged: one the core could not read would refuse
    // its start, so a bundle with one keeps the whole last good set.
    for (const auto &[name, bytes] : files) checkRuleSetFile(name, bytes);
    steps.append(QStringLiteral("Decoded %1 rule-set file(s)").arg(files.size()));
    // Writing starts only after every file has passed, so a failed check leaves the freshly
    // emptied target folder empty.
    for (const auto &[name, bytes] : files) {
        QFile file(target + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
            throw Error(QStringLiteral("Unable to write %1: %2").arg(file.fileName(), file.errorString()));
        }
    }
    return static_cast<int>(files.size());
}

QUrl SrsUpdateService::defaultBundleUrl() {
    QString host = buildSetting(BuildSetting::srsDownloadHost);
    while (host.endsWith(QLatin1Char('/'))) host.chop(1);
    return QUrl(host + QLatin1String(kBundlePath));
}

SrsUpdateService::SrsUpdateService(std::shared_ptr<Preferences> preferences, VpnStatusSource vpnStatus,
                                   std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger,
                                   std::shared_ptr<const Clock> clock, AppAssets assets, Options options)
    : preferences_(std::move(preferences)),
      vpnStatus_(std::move(vpnStatus)),
      eventBus_(std::move(eventBus)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      assets_(std::move(assets)),
      options_(std::move(options)) {}

// Never lets a std::exception out: each one becomes result.error with changed false, so the caller
// tells a failure from "unchanged" by error alone.
QCoro::Task<SrsStageResult> SrsUpdateService::downloadAndStage(std::optional<QString> etag, QString staging) {
    SrsStageResult result;
    const QUrl url = options_.bundleUrl;
    const SrsArchiveLimits limits = options_.limits;
    SubscriptionHttpClient::Options http = options_.http;
    // With acceptAnyStatus set, the status is judged below: 200 stages the archive, 304 means
    // unchanged, and any other status throws into the catch.
    http.acceptAnyStatus = true;
    // The download size cap comes from the archive limits, and the bundle deadline replaces the
    // subscription deadline.
    http.maxBodyBytes = limits.maxDownloadBytes;
    http.deadline = options_.bundleDeadline;
    try {
        QString step = QStringLiteral("Requesting ") + url.toString();
        if (etag) step += QStringLiteral(" (If-None-Match: %1)").arg(*etag);
        result.steps.append(step);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (etag) headers.append({QByteArrayLiteral("If-None-Match"), etag->toUtf8()});
        // The transfer itself is asynchronous on this thread; the decoding and the disk
        // writes go to a worker below.
        const HttpResponse response = co_await SubscriptionHttpClient(http).get(url, headers);
        result.steps.append(QStringLiteral("Response: HTTP %1").arg(response.status));
        if (response.status != 200 && response.status != 304) {
            throw Error::fromHttpStatus(response.status, QStringLiteral("Unexpected HTTP status %1").arg(response.status));
        }
        // A 304 returns the default result, with changed false and no error, which the caller
        // records as a completed check.
        if (response.status == 304) co_return result;

        result.steps.append(QStringLiteral("Downloaded %1 byte(s)").arg(response.body.size()));
        const QByteArray body = response.body;
        // The lambda captures copies of body, staging and limits because it runs on another
        // thread.
        auto stagingTask = runInWorker([body, staging, limits] {
            QStringList steps;
            const int count = stageArchive(body, staging, limits, steps);
            return std::make_pair(count, steps);
        });
        const auto staged = co_await std::move(stagingTask);
        result.steps += staged.second;
        result.steps.append(QStringLiteral("Staged %1 matching geosite file(s)").arg(staged.first));
        result.changed = true;
        // The ETag is kept only once staging has succeeded, so a bundle that failed to stage is
        // fetched in full next time.
        result.newEtag = response.header("etag");
        result.stagedCount = staged.first;
    } catch (const std::exception &) {
        const QString cause = describeException(std::current_exception());
        result.steps.append(QStringLiteral("Failed: ") + cause);
        result.changed = false;
        result.error = cause;
        result.stagedCount = 0;
        // Resetting the fields leaves nothing from a partial run that the caller could take for a
        // staged set.
        result.newEtag.reset();
    }
    co_return result;
}

QCoro::Task<> SrsUpdateService::checkForUpdate() {
    // Everything this object uses is held here: the check runs unawaited at start-up.
    auto preferences = preferences_;
    auto logger = logger_;
    auto eventBus = eventBus_;
    auto clock = clock_;
    const auto vpnStatus = vpnStatus_;
    const AppAssets assets = assets_;
    try {
        const QString base = co_await srs::baseDirectory(preferences);
        const auto checkedAt = co_await preferences->srsRuleSetCheckedAt();
        const qint64 now = clock->nowMs();
        // With the 7-day interval, a check made 3 days ago (259,200,000 ms) is skipped and logged
        // as 72h; with no stored time, the check runs now.
        if (checkedAt && now - *checkedAt < kMinCheckIntervalMs) {
            logger->info(QStringLiteral("SRS update check skipped: last checked %1h ago").arg((now - *checkedAt) / 3'600'000));
            co_return;
        }
        const QStringList known = srs::readKnownIds(base, assets);
        // Without a baseline, minimumStaged(0) would be 0, and any archive, even one with no
        // geosite files, would pass the size check.
        if (known.isEmpty()) {
            logger->warning(QStringLiteral("SRS update check skipped: no baseline index to validate against"));
            co_return;
        }
        logger->info(QStringLiteral("SRS update: checking for update..."));
        const QString staging = srs::stagingDir(base);
        // The stored ETag, if there is one, is sent as If-None-Match so that an unchanged bundle
        // costs only a 304.
        const SrsStageResult result = co_await downloadAndStage(co_await preferences->srsRuleSetEtag(), staging);
        for (const QString &step : result.steps) logger->info(QStringLiteral("SRS update: ") + step);

        // No check time is stored on failure, so the next launch tries again.
        if (result.error) {
            logger->error(QStringLiteral("SRS update check failed: ") + *result.error);
            co_return;
        }
        if (!result.changed) {
            logger->info(QStringLiteral("SRS rule-set unchanged upstream"));
            co_await preferences->setSrsRuleSetCheckedAt(clock->nowMs());
            co_return;
        }
        // For 5 known identifiers the minimum is (5 + 1) / 2 = 3; for 4 it is 2.
        const int minimum = minimumStaged(known.size());
        if (result.stagedCount < minimum) {
            logger->warning(QStringLiteral("SRS update aborted: archive had only %1 file(s), expected at least %2 — "
                                           "treating as corrupt/incomplete")
                                .arg(result.stagedCount)
                                .arg(minimum));
            // The staged set is discarded, and the live files and the stored ETag stay as they
            // were.
            QDir(staging).removeRecursively();
            co_return;
        }
        // While the VPN is in any state other than Disconnected, the live files are left alone; no
        // check time is stored, so the next launch downloads again.
        if (vpnStatus() != ConnectionStatus::Disconnected) {
            logger->info(QStringLiteral("SRS update deferred: VPN is active, retrying next launch"));
            QDir(staging).removeRecursively();
            co_return;
        }
        // applyStaged blocks on the file system, so it runs on a worker; if it throws, the catch
        // below logs the error and neither the ETag nor the check time is saved.
        auto applying = runInWorker([base, staging] { return srs::applyStaged(base, staging); });
        const int applied = co_await std::move(applying);
        // Fired once the new files and the index are in place, before the preferences are written.
        eventBus->fire(GeoSiteIndexUpdated());
        // A response without an ETag leaves the stored one unchanged.
        if (result.newEtag) co_await preferences->setSrsRuleSetEtag(*result.newEtag);
        co_await preferences->setSrsRuleSetCheckedAt(clock->nowMs());
        logger->info(QStringLiteral("SRS rule-set updated: %1 geosite file(s) applied").arg(applied));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("SRS update check failed"), describeException(std::current_exception()));
    }
}

}  // namespace nimbra
