/*
 * Finds a country's name by a binary search of a static table sorted by two-letter code, and
 * returns its Russian or English form.
 */
#include "core/localization/country_names.h"

#include "core/localization/country_names_table.h"

#include <algorithm>
#include <cstring>

namespace nimbra {

QString countryName(const QString &code, const QString &locale) {
    const QByteArray key = code.trimmed().toUpper().toLatin1();
    // Codes that are not exactly two characters after trimming, such as "", "usa" or "u", give an
    // empty name.
    if (key.size() != 2) return {};
    using country_names_detail::CountryNameEntry;
    const CountryNameEntry *begin = country_names_detail::kCountryNames;
    const CountryNameEntry *end = begin + country_names_detail::kCountryNameCount;
    const CountryNameEntry *found =
        std::lower_bound(begin, end, key, [](const CountryNameEntry &entry, const QByteArray &wanted) {
            return std::strcmp(entry.code, wanted.constData()) < 0;
        });
    // lower_bound returns the first entry not below the key, so the equality check is what rejects
    // a code missing from the table.
    if (found == end || key != found->code) return {};
    const bool russian = locale.startsWith(QStringLiteral("ru"), Qt::CaseInsensitive);
    return QString::fromUtf8(russian ? found->russian : found->english);
}

}  // namespace nimbra
