// The servers screen with 10,000 servers: a search keystroke re-filters the list and
// refills the shown model within 5 ms, a sort (by delay in the controller, by name in
// the view) with the model's refill within 20 ms, and a batch of delay results touches
// only its rows.
#include "features/servers/server_list_operations.h"
#include "presentation/modules/servers/servers_list_model.h"

#include <QRandomGenerator>

#include <benchmark/benchmark.h>

using namespace nimbra;

namespace {

constexpr int kServerCount = 10000;

const char *const kCities[] = {"Frankfurt DE", "Amsterdam NL", "New York US", "Helsinki FI", "Tokyo JP",
                               "Москва RU",    "Paris FR",     "Warsaw PL",   "Madrid ES",   "Zürich CH"};

QList<PingedVpnConfiguration> makeRows() {
    QRandomGenerator random(42);
    QList<PingedVpnConfiguration> rows;
    rows.reserve(kServerCount);
    for (int i = 0; i < kServerCount; ++i) {
        UserVpnConfiguration user;
        user.ip = QString::number(1000000 + i);
        user.title = QStringLiteral("%1 #%2").arg(QString::fromUtf8(kCities[i % 10])).arg(i);
        user.description = QStringLiteral("Premium route %1").arg(i % 37);
        user.region.countryCode = QStringLiteral("DE");
        user.configurations = {VpnConfigurationDetails{
            QStringLiteral("vless://00000000-0000-4000-8000-000000000000@h%1.example:443#S%1").arg(i),
            ProtocolType::vless}};
        PingedVpnConfiguration row{VpnConfiguration(user), std::nullopt, std::nullopt};
        if (i % 5 != 0) row.ping = QString::number(random.bounded(20, 1500)) + (i % 3 ? QStringLiteral("ms") : QString());
        rows.append(row);
    }
    return rows;
}

const QList<PingedVpnConfiguration> &rows() {
    static const QList<PingedVpnConfiguration> all = makeRows();
    return all;
}

// One keystroke: the controller filters, the view refills its model.
void BM_SearchKeystroke(benchmark::State &state) {
    ServersListModel model;
    model.setRows(rows());
    const QStringList queries{QStringLiteral("f"), QStringLiteral("fr"), QStringLiteral("fra"),
                              QStringLiteral("de"), QStringLiteral("#12")};
    qsizetype found = 0;
    int i = 0;
    for (auto _ : state) {
        const auto filtered = server_list::filterServers(rows(), queries[i++ % queries.size()], {});
        model.setRows(filtered);
        found += filtered.size();
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_SortByPing(benchmark::State &state) {
    ServersListModel model;
    model.setRows(rows());
    for (auto _ : state) {
        model.setRows(server_list::sortedByPing(rows()));
        state.PauseTiming();
        model.setRows(rows());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SortByPing)->Unit(benchmark::kMillisecond);

void BM_SortByName(benchmark::State &state) {
    ServersListModel model;
    model.setRows(rows());
    for (auto _ : state) {
        model.setRows(ServersListModel::sortedByTitle(rows()));
        state.PauseTiming();
        model.setRows(rows());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SortByName)->Unit(benchmark::kMillisecond);

// A drained batch of 30 delays: the same servers, a few rows changed.
void BM_PartialDelayBatch(benchmark::State &state) {
    ServersListModel model;
    model.setRows(rows());
    QList<PingedVpnConfiguration> next = rows();
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 30; ++k) next[(round * 31 + k * 97) % kServerCount].ping = QString::number(round % 900 + 10);
        model.setRows(next);
        ++round;
    }
}
BENCHMARK(BM_PartialDelayBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
