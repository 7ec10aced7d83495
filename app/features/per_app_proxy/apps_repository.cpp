/*
 * Asks the host over the platform channel for programs and decodes the JSON-text answers into
 * InstalledPackageInfo. There are two kinds of failure. A call that throws, a null answer, a
 * non-text answer or text that is not JSON is logged to the debug output and gives an empty
 * result. Valid JSON of the wrong shape throws Error with ErrorCode::jsonDecode. `getApps` reads
 * an array of objects, while `resolveApp` and `pickApp` share `requestProgram`, which reads one
 * object that has a path.
 */
#include "features/per_app_proxy/apps_repository.h"

#include "domain/error.h"
#include "core/platform/platform_channel.h"
#include "domain/json.h"

#include <QDebug>

namespace nimbra {

namespace {

// The answer text decoded as JSON; nothing for a null answer or text that is not JSON
// (both written to the debug output by the caller's rules).
std::optional<Json> decodeAnswer(const QVariant &answer, const char *method) {
    // A null or invalid QVariant counts as no answer and is not logged.
    if (answer.isNull() || !answer.isValid()) return std::nullopt;
    if (answer.typeId() != QMetaType::QString) {
        qDebug() << method << "answered a value that is not text:" << answer.typeName();
        return std::nullopt;
    }
    const std::string text = toUtf8(answer.toString());
    // The third argument makes a parse failure return a discarded value instead of throwing.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        qDebug() << method << "answered text that is not JSON";
        return std::nullopt;
    }
    return json;
}

// The whole offending JSON goes into the message, so a shape error can be traced from the log
// alone.
[[noreturn]] void shapeError(const char *method, const Json &json) {
    throw Error(QStringLiteral("Unexpected answer of %1: %2").arg(QLatin1String(method), dumpJson(json)),
                ErrorCode::jsonDecode);
}

// A member that must be a text when present.
QString textMember(const Json &object, const char *key, const char *method) {
    const auto it = object.find(key);
    // A missing member and a null one both give an empty text; any other non-string value throws
    // with the whole object in the message.
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) shapeError(method, object);
    return fromUtf8(it->get<std::string>());
}

}  // namespace

AppsRepository::AppsRepository(std::shared_ptr<AbstractPlatformChannel> channel) : channel_(std::move(channel)) {}

QCoro::Task<QList<InstalledPackageInfo>> AppsRepository::getApps() {
    static constexpr char kMethod[] = "get_installed_packages";
    QVariant answer;
    try {
        answer = co_await channel_->invokeMethod(QString::fromLatin1(kMethod));
    } catch (const std::exception &) {
        qDebug() << kMethod << "failed:" << describeException(std::current_exception());
        co_return QList<InstalledPackageInfo>();
    }
    const auto json = decodeAnswer(answer, kMethod);
    if (!json) co_return QList<InstalledPackageInfo>();
    // Any JSON other than an array throws here, unlike the empty list given for undecodable text.
    if (!json->is_array()) shapeError(kMethod, *json);
    QList<InstalledPackageInfo> apps;
    apps.reserve(static_cast<qsizetype>(json->size()));
    for (const auto &item : *json) {
        if (!item.is_object()) shapeError(kMethod, item);
        InstalledPackageInfo info;
        info.packageName = textMember(item, "package-name", kMethod);
        info.name = textMember(item, "name", kMethod);
        // `is-system-app` is optional: absent or null keeps the default in InstalledPackageInfo,
        // and a non-boolean value throws.
        const auto system = item.find("is-system-app");
        if (system != item.end() && !system->is_null()) {
            if (!system->is_boolean()) shapeError(kMethod, item);
            info.isSystemApp = system->get<bool>();
        }
        apps.append(std::move(info));
    }
    co_return apps;
}

QCoro::Task<std::optional<InstalledPackageInfo>> AppsRepository::requestProgram(QString method, QVariant arguments) {
    // A Latin-1 copy of the method name, because the debug output and error helpers take a C
    // string.
    const QByteArray name = method.toLatin1();
    QVariant answer;
    try {
        answer = co_await channel_->invokeMethod(method, arguments);
    } catch (const std::exception &) {
        qDebug() << name.constData() << "failed:" << describeException(std::current_exception());
        co_return std::nullopt;
    }
    const auto json = decodeAnswer(answer, name.constData());
    if (!json) co_return std::nullopt;
    if (!json->is_object()) shapeError(name.constData(), *json);
    const QString path = textMember(*json, "path", name.constData());
    // A missing, null or empty path is treated as no program at all, even when a name was sent.
    if (path.isEmpty()) co_return std::nullopt;
    // A missing name gives an empty text here, as textMember does for every absent member.
    co_return InstalledPackageInfo{path, textMember(*json, "name", name.constData()), false, true};
}

QCoro::Task<std::optional<InstalledPackageInfo>> AppsRepository::resolveApp(QString path) {
    // The path reaches the host as a map with the single key "path".
    return requestProgram(QStringLiteral("resolve_executable"), QVariantMap{{QStringLiteral("path"), path}});
}

QCoro::Task<std::optional<InstalledPackageInfo>> AppsRepository::pickApp() {
    // No arguments: the host's dialog supplies the choice.
    return requestProgram(QStringLiteral("pick_executable"), QVariant());
}

}  // namespace nimbra
