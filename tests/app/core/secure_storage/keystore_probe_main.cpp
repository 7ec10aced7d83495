// Opens a SecureStorage whose key lives in the system keystore and writes one value,
// printing "OK" or "ERROR <code>: <message>". tst_secure_storage runs it with a broken
// D-Bus address to see the missing-keystore error in a process of its own, and as the
// next start of the client or several clients at once.
//   keystore_probe <data dir>              writes probe=value
//   keystore_probe <data dir> KEY VALUE    prints READY, waits for a line on standard
//                                          input (so that several start together), then
//                                          writes KEY=VALUE
#include "domain/error.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

using namespace nimbra;

namespace {

QCoro::Task<> run(QString dataDir, QString key, QString value) {
    int exitCode = 0;
    try {
        SecureStorage storage(QDir(dataDir).filePath(QStringLiteral("secure_storage.bin")),
                              std::make_shared<KeychainMasterKeyStore>(dataDir));
        co_await storage.write(key, value);
        std::printf("OK\n");
    } catch (const Error &e) {
        std::printf("ERROR %s: %s\n", qPrintable(errorCodeText(e)), qPrintable(e.message()));
        exitCode = 1;
    }
    std::fflush(stdout);
    QCoreApplication::exit(exitCode);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 4) return 2;
    QString key = QStringLiteral("probe");
    QString value = QStringLiteral("value");
    if (argc == 4) {
        key = QString::fromLocal8Bit(argv[2]);
        value = QString::fromLocal8Bit(argv[3]);
        std::printf("READY\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin)) return 2;
    }
    QCoro::Task<> task;
    QTimer::singleShot(0, [&] { task = run(QString::fromLocal8Bit(argv[1]), key, value); });
    return app.exec();
}
