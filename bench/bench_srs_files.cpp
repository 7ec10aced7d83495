// Installing the shipped rule sets happens on first start and after every marker bump,
// and the index is rebuilt after every weekly update: both must stay far below what a
// user would notice, even with the full public bundle of 1,525 category files.
#include "core/logger/logger.h"
#include "core/utils/app_assets.h"
#include "domain/json.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_paths.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace nimbra;

namespace {

// The 1,525 real files laid out as shipped assets.
struct Fixture {
    // The temporary directory and its copied files are removed when the static fixture is
    // destroyed at program exit.
    QTemporaryDir dir;
    QString assets = dir.filePath(QStringLiteral("assets"));
    // Counts every copied .srs file, whether or not its name yields an id; the install benchmark
    // expects exactly 1,525 and uses this count to check the live directory.
    int files = 0;

    Fixture() {
        // The directory comes from a build-time macro; an absent or empty directory leaves files
        // at 0, which the install benchmark reports instead of timing.
        const QDir source(QStringLiteral(NIMBRA_FIXTURES_DIR "/sing-geosite-rule-set"));
        QDir().mkpath(assets + QStringLiteral("/srs/rulessite"));
        QStringList ids;
        for (const QString &name : source.entryList({QStringLiteral("*.srs")}, QDir::Files, QDir::Name)) {
            QFile::copy(source.filePath(name), assets + QStringLiteral("/srs/rulessite/") + name);
            // Only names that geoSiteIdOfFileName accepts add an id to the index, so the index can
            // hold fewer entries than there are files.
            if (auto id = srs::geoSiteIdOfFileName(name)) ids.append(*id);
            ++files;
        }
        // The index goes next to the rule-set directory as a JSON array of the collected ids, laid
        // out like the shipped assets.
        QFile index(assets + QStringLiteral("/srs/geosite_index.json"));
        if (index.open(QIODevice::WriteOnly)) index.write(dumpJson(toJsonArray(ids)).toUtf8());
    }
};

Fixture &fixture() {
    // A function-local static, so the 1,525 copies are made once, on first use, and are shared by
    // all three benchmarks outside their timed loops.
    static Fixture f;
    return f;
}

QString runInstall(SrsFilesService &service, const QString &base) {
    // waitFor drives the coroutine to completion on this thread, which needs the QCoreApplication
    // that main creates first.
    return QCoro::waitFor(service.ensureSrsFiles(base));
}

void BM_InstallAndRegenerateIndex(benchmark::State &state) {
    Fixture &f = fixture();
    if (f.files != 1525) state.SkipWithError("the fixture files are missing");
    SrsFilesService service(std::make_shared<Logger>(), AppAssets(f.assets));
    QTemporaryDir work;
    int round = 0;
    for (auto _ : state) {
        // A fresh numbered base each round, so every timed install starts from an empty directory
        // as on first start.
        const QString base = work.filePath(QString::number(round++));
        runInstall(service, base);
        srs::regenerateIndex(base);
        // Checking the copy and deleting the base are kept out of the timing.
        state.PauseTiming();
        // The live directory must hold one entry per fixture file plus two more.
        if (QDir(srs::liveDir(base)).count() != static_cast<uint>(f.files) + 2) state.SkipWithError("not every file was copied");
        QDir(base).removeRecursively();
        state.ResumeTiming();
    }
    state.counters["files"] = f.files;
}

void BM_AlreadyInstalled(benchmark::State &state) {
    Fixture &f = fixture();
    SrsFilesService service(std::make_shared<Logger>(), AppAssets(f.assets));
    QTemporaryDir work;
    // One untimed install first, so the loop times only the call that finds everything already in
    // place.
    runInstall(service, work.path());
    for (auto _ : state) benchmark::DoNotOptimize(runInstall(service, work.path()));
}

void BM_RegenerateIndex(benchmark::State &state) {
    Fixture &f = fixture();
    SrsFilesService service(std::make_shared<Logger>(), AppAssets(f.assets));
    QTemporaryDir work;
    // Installed once outside the loop, so only rebuilding the index over an existing install is
    // timed.
    runInstall(service, work.path());
    for (auto _ : state) srs::regenerateIndex(work.path());
}

}  // namespace

// Wall-clock time, so time spent waiting on the file system is counted.
BENCHMARK(BM_InstallAndRegenerateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlreadyInstalled)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RegenerateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    // Must exist before any service or coroutine in the benchmarks runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
