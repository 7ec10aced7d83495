#pragma once

#include <QString>

namespace nimbra {

// Settings fixed at build time (CMake cache variables), each overridable at run
// time by the environment variable NIMBRA_<NAME>, e.g. NIMBRA_AUTH_BASE_URL.
enum class BuildSetting {
    authBaseUrl,
    websiteUrl,
    supportChatUrl,
    securityApiBaseUrl,
    privacyPolicyUrl,
    supportEmail,
    analyticsMeasurementId,
    analyticsProjectId,
    analyticsEndpoint,
    analyticsApiSecret,
    srsDownloadHost,
};

QString buildSettingName(BuildSetting setting);  // "AUTH_BASE_URL", ...
QString buildSetting(BuildSetting setting);
QString projectVersion();

}  // namespace nimbra
