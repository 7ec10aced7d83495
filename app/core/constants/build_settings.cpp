/*
 * Maps each build setting to its name and reads its value, preferring the environment over the
 * defaults generated into the build.
 */
#include "core/constants/build_settings.h"

#include "nimbra/build_settings_table.h"

#include <QtGlobal>

namespace nimbra {

QString buildSettingName(BuildSetting setting) {
    switch (setting) {
    case BuildSetting::authBaseUrl: return QStringLiteral("AUTH_BASE_URL");
    case BuildSetting::websiteUrl: return QStringLiteral("WEBSITE_URL");
    case BuildSetting::supportChatUrl: return QStringLiteral("SUPPORT_CHAT_URL");
    case BuildSetting::securityApiBaseUrl: return QStringLiteral("SECURITY_API_BASE_URL");
    case BuildSetting::privacyPolicyUrl: return QStringLiteral("PRIVACY_POLICY_URL");
    case BuildSetting::supportEmail: return QStringLiteral("SUPPORT_EMAIL");
    case BuildSetting::analyticsMeasurementId: return QStringLiteral("ANALYTICS_MEASUREMENT_ID");
    case BuildSetting::analyticsProjectId: return QStringLiteral("ANALYTICS_PROJECT_ID");
    case BuildSetting::analyticsEndpoint: return QStringLiteral("ANALYTICS_ENDPOINT");
    case BuildSetting::analyticsApiSecret: return QStringLiteral("ANALYTICS_API_SECRET");
    case BuildSetting::srsDownloadHost: return QStringLiteral("SRS_DOWNLOAD_HOST");
    }
    // Reached only for a value outside the enum.
    return {};
}

QString buildSetting(BuildSetting setting) {
    const QString name = buildSettingName(setting);
    // For example, authBaseUrl reads NIMBRA_AUTH_BASE_URL.
    const QByteArray envName = "NIMBRA_" + name.toLatin1();
    // Being set is enough: a variable set to an empty string overrides the default with an empty
    // value.
    if (qEnvironmentVariableIsSet(envName.constData())) return qEnvironmentVariable(envName.constData());
    // A linear scan of the generated table; the first entry with the same name gives the value,
    // decoded as UTF-8.
    for (const auto &entry : generated::kBuildSettingDefaults) {
        if (name == QLatin1String(entry.name)) return QString::fromUtf8(entry.value);
    }
    // Neither the environment nor the table has the setting, so the result is empty.
    return {};
}

QString projectVersion() { return QString::fromLatin1(generated::kProjectVersion); }

}  // namespace nimbra
