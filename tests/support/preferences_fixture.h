#pragma once

#include "core/async/clock.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"

#include <QDir>

#include <memory>

namespace nimbra::test {

// Real preferences in `dir`: the JSON store and the sealed secure storage, whose key
// stays in memory for the test.
inline std::shared_ptr<Preferences> makePreferences(const QString &dir, std::shared_ptr<const Clock> clock) {
    return std::make_shared<Preferences>(
        std::make_shared<KeyValueStore>(QDir(dir).filePath(QStringLiteral("preferences.json"))),
        std::make_shared<SecureStorage>(QDir(dir).filePath(QStringLiteral("secure.bin")),
                                        std::make_shared<InMemoryMasterKeyStore>()),
        std::move(clock));
}

}  // namespace nimbra::test
