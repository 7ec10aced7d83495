#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace nimbra {

// Ordered JSON keeps member order and dumps compactly, as stored files and
// configurations require. Qt's JSON classes sort keys and are not used for data.
using Json = nlohmann::ordered_json;

// The one edge between QString (UTF-16) and the UTF-8 inside Json.
inline std::string toUtf8(const QString &text) { return text.toStdString(); }
inline QString fromUtf8(const std::string &text) { return QString::fromStdString(text); }

// Compact JSON text.
QString dumpJson(const Json &value);
// Parses JSON text; throws nimbra::Error with the parser's message on failure.
Json parseJson(const QString &text);

// A member as text when it is a string, otherwise std::nullopt.
std::optional<QString> jsonString(const Json &object, const char *key);
QStringList jsonStringList(const Json &array);
Json toJsonArray(const QStringList &list);

}  // namespace nimbra
