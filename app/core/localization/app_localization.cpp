/*
 * Loads JSON translation tables from a directory and serves translated texts for the screens.
 * initialize chooses a locale: the remembered one first, then the system one, then any supported
 * locale with the same language, and en-US when nothing matches. It loads the en-US fallback table
 * before the chosen one. setLocale switches later, saves the choice and emits localeChanges. tr
 * looks a key up in the current table, then the fallback, then returns the key itself, and fills
 * "{name}" placeholders.
 */
#include "core/localization/app_localization.h"

#include "domain/error.h"
#include "core/logger/logger.h"

#include <QFile>

namespace nimbra {

AppLocalizationAssetLoader::AppLocalizationAssetLoader(std::shared_ptr<Logger> logger, QString translationsDir)
    : logger_(std::move(logger)), dir_(std::move(translationsDir)) {}

Json AppLocalizationAssetLoader::load(const QString &locale) const {
    logger_->debug(QStringLiteral("Load asset from assets/translations"));
    // For locale "ru-RU" this opens "<dir>/ru-RU.json".
    QFile file(dir_ + QLatin1Char('/') + locale + QStringLiteral(".json"));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // The last argument asks for no exception on bad JSON, so the object check below rejects
        // both unparsable text and a top-level array or scalar.
        Json table = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        if (table.is_object()) return table;
    }
    logger_->info(QStringLiteral("App localization file is not found in assets/translations"));
    return Json::object();
}

const QStringList &AppLocalization::supportedLocales() {
    static const QStringList locales{QStringLiteral("en-US"), QStringLiteral("ru-RU")};
    return locales;
}

AppLocalization::AppLocalization(std::shared_ptr<Logger> logger, AppLocalizationAssetLoader loader,
                                 LocaleMemory memory)
    : logger_(std::move(logger)), loader_(std::move(loader)), memory_(std::move(memory)) {}

QCoro::Task<> AppLocalization::initialize(QString systemLocale) {
    std::optional<QString> remembered;
    if (memory_.load) remembered = co_await memory_.load();
    QString chosen = fallbackLocale();
    // Turns "ru_RU" into "ru-RU", so underscore-style system names can match the supported list.
    systemLocale.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (remembered && supportedLocales().contains(*remembered)) {
        chosen = *remembered;
    } else if (supportedLocales().contains(systemLocale)) {
        chosen = systemLocale;
    } else {
        // "ru" or "ru-BY": the language alone decides.
        for (const QString &supported : supportedLocales()) {
            // Compares only the part before the first '-'. "ru-BY" gives "ru" and picks "ru-RU";
            // "de-DE" matches nothing and leaves en-US.
            if (systemLocale.section(QLatin1Char('-'), 0, 0) == supported.section(QLatin1Char('-'), 0, 0)) {
                chosen = supported;
                break;
            }
        }
    }
    // The fallback must be filled before load(chosen), because load reuses fallback_ when the
    // chosen locale is en-US.
    fallback_ = loader_.load(fallbackLocale());
    load(chosen);
}

QCoro::Task<> AppLocalization::setLocale(QString locale) {
    if (!supportedLocales().contains(locale)) throw Error(QStringLiteral("Unsupported locale: ") + locale);
    // Covers a setLocale call made before initialize. If the en-US file is missing, the table
    // stays empty and is read again on every call.
    if (fallback_.empty()) fallback_ = loader_.load(fallbackLocale());
    load(locale);
    if (memory_.save) co_await memory_.save(locale);
    // Emitted only after the choice is saved, with the locale now stored in locale_.
    localeChanges_.emit(locale_);
}

void AppLocalization::load(const QString &locale) {
    locale_ = locale;
    // en-US shares the fallback table instead of reading its file a second time.
    table_ = locale == fallbackLocale() ? fallback_ : loader_.load(locale);
}

QString AppLocalization::tr(const QString &key, const QMap<QString, QString> &args) const {
    const std::string k = toUtf8(key);
    QString text = key;
    // The current table is tried first, then the fallback. A missing key or a non-string value in
    // both leaves the key itself as the text.
    for (const Json *table : {&table_, &fallback_}) {
        auto it = table->find(k);
        if (it != table->end() && it->is_string()) {
            text = fromUtf8(it->get<std::string>());
            break;
        }
    }
    for (auto it = args.begin(); it != args.end(); ++it) {
        // Each argument is replaced across the whole text, in key order, working on the text the
        // earlier replacements left. "Hi {name}" with {"name": "Ann"} gives "Hi Ann".
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return text;
}

}  // namespace nimbra
