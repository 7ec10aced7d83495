// Secure storage on Windows: the master key in the Credential Manager through QtKeychain,
// under Wine. The key is a generic credential of the user's, found by its name; the
// encrypted file round-trips with it, and another data folder has no key.
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "test_support.h"

#include <windows.h>

#include <wincred.h>

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace nimbra;

namespace {

// The user's generic credentials whose target names hold `part`.
QStringList credentialsNaming(const QString &part) {
    DWORD count = 0;
    PCREDENTIALW *credentials = nullptr;
    QStringList names;
    if (!CredEnumerateW(nullptr, 0, &count, &credentials)) return names;
    for (DWORD i = 0; i < count; ++i) {
        const QString target = QString::fromWCharArray(credentials[i]->TargetName);
        if (target.contains(part)) names << target;
    }
    CredFree(credentials);
    return names;
}

TEST(WinCredentialStore, TheMasterKeyLivesInTheCredentialManagerPerDataFolder) {
    QTemporaryDir data;
    QTemporaryDir other;
    KeychainMasterKeyStore store(data.path());
    EXPECT_EQ(test::await(store.readKey()), std::nullopt) << "nothing stored yet";
    const QByteArray key(32, '\x5a');
    test::await(store.writeKey(key));
    EXPECT_EQ(test::await(KeychainMasterKeyStore(data.path()).readKey()), key);
    EXPECT_EQ(test::await(KeychainMasterKeyStore(other.path()).readKey()), std::nullopt);
    EXPECT_EQ(credentialsNaming(store.keyName()).size(), 1) << "one generic credential of the user holds it";
}

TEST(WinCredentialStore, TheEncryptedFileRoundTripsWithTheKeyFromTheCredentialManager) {
    QTemporaryDir data;
    const QString file = data.filePath(QStringLiteral("secure_storage.bin"));
    {
        SecureStorage storage(file, std::make_shared<KeychainMasterKeyStore>(data.path()));
        test::await(storage.write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/секрет")));
    }
    SecureStorage again(file, std::make_shared<KeychainMasterKeyStore>(data.path()));
    EXPECT_EQ(test::await(again.read(QStringLiteral("subscriptionUrl"))),
              std::optional<QString>(QStringLiteral("https://example.com/sub/секрет")));
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("example.com")) << "the file holds no text in the clear";
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
