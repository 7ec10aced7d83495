#pragma once

#include "domain/json.h"
#include "core/utils/signal.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class Logger;

// Reads one translation table, "<dir>/<language>-<COUNTRY>.json". A missing or
// undecodable file gives an empty table, never an error.
class AppLocalizationAssetLoader {
public:
    AppLocalizationAssetLoader(std::shared_ptr<Logger> logger, QString translationsDir);
    Json load(const QString &locale) const;

private:
    std::shared_ptr<Logger> logger_;
    QString dir_;
};

// Where the chosen language is remembered across runs.
struct LocaleMemory {
    std::function<QCoro::Task<std::optional<QString>>()> load;
    std::function<QCoro::Task<>(QString)> save;
};

// The translations of the screens: en-US and ru-RU, falling back to en-US for a
// missing key, and to the key itself when neither table has it.
class AppLocalization {
public:
    static const QStringList &supportedLocales();  // "en-US", "ru-RU"
    static QString fallbackLocale() { return QStringLiteral("en-US"); }

    AppLocalization(std::shared_ptr<Logger> logger, AppLocalizationAssetLoader loader, LocaleMemory memory);

    // Picks the remembered locale, else the system's when supported, else the fallback.
    QCoro::Task<> initialize(QString systemLocale);
    // Switches and remembers; an unsupported locale is an error.
    QCoro::Task<> setLocale(QString locale);
    const QString &locale() const { return locale_; }

    // The translation of `key` with "{name}" placeholders filled from `args`.
    QString tr(const QString &key, const QMap<QString, QString> &args = {}) const;

    Signal<QString> &localeChanges() { return localeChanges_; }

private:
    void load(const QString &locale);

    std::shared_ptr<Logger> logger_;
    AppLocalizationAssetLoader loader_;
    LocaleMemory memory_;
    QString locale_ = fallbackLocale();
    Json table_ = Json::object();
    Json fallback_ = Json::object();
    Signal<QString> localeChanges_;
};

}  // namespace nimbra
