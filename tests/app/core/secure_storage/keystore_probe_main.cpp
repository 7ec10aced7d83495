// Opens a SecureStorage whose key lives in the system keystore and writes one value,
// printing "OK" or "ERROR <code>: <message>". tst_secure_storage runs it with a broken
// D-Bus address to see the missing-keystore error in a process of its own.
//   keystore_probe <data dir>
#include "core/error.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

using namespace nimbra;

namespace {

QCoro::Task<> run(QString dataDir) {
    int exitCode = 0;
    try {
        SecureStorage storage(QDir(dataDir).filePath(QStringLiteral("secure_storage.bin")),
                              std::make_shared<KeychainMasterKeyStore>(dataDir));
        co_await storage.write(QStringLiteral("probe"), QStringLiteral("value"));
        std::printf("OK\n");
    } catch (const Error &e) {
        std::printf("ERROR %s: %s\n", qPrintable(e.code().value_or(QString())), qPrintable(e.message()));
        exitCode = 1;
    }
    std::fflush(stdout);
    QCoreApplication::exit(exitCode);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    QCoro::Task<> task;
    QTimer::singleShot(0, [&] { task = run(QString::fromLocal8Bit(argv[1])); });
    return app.exec();
}
