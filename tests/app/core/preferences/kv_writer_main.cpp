// A process that writes to a KeyValueStore in a loop, for the crash-safety and the
// inter-process tests of tst_key_value_store.
//   kv_writer grow <file>            rewrites a growing payload forever, printing the
//                                    counter after each completed write
//   kv_writer increment <file> <n>   adds one to "count" n times, then exits
#include "core/preferences/key_value_store.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "kv_payload.h"

using namespace nimbra;

namespace {

std::string payloadFor(qint64 i) { return test::kvPayloadFor(i); }

QCoro::Task<> grow(KeyValueStore &store) {
    qint64 counter = (co_await store.getInt(QStringLiteral("counter"))).value_or(0);
    for (;;) {
        ++counter;
        auto write = store.update([counter](Json &map) {
            map["counter"] = counter;
            map["payload"] = payloadFor(counter);
        });
        co_await std::move(write);
        std::printf("%lld\n", static_cast<long long>(counter));
        std::fflush(stdout);
    }
}

QCoro::Task<> increment(KeyValueStore &store, int times) {
    for (int i = 0; i < times; ++i) {
        auto add = store.update([](Json &map) {
            const qint64 count = KeyValueStore::intValue(map, QStringLiteral("count")).value_or(0);
            map["count"] = count + 1;
        });
        co_await std::move(add);
    }
}

QCoro::Task<> run(QStringList args, int &exitCode) {
    try {
        KeyValueStore store(args.value(2));
        if (args.value(1) == QLatin1String("grow")) {
            co_await grow(store);
        } else if (args.value(1) == QLatin1String("increment")) {
            co_await increment(store, args.value(3).toInt());
        } else {
            std::fprintf(stderr, "unknown mode\n");
            exitCode = 2;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        exitCode = 1;
    }
    QCoreApplication::exit(exitCode);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int exitCode = 0;
    QCoro::Task<> task;
    QTimer::singleShot(0, [&] { task = run(app.arguments(), exitCode); });
    return app.exec();
}
