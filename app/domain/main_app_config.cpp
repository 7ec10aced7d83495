/*
 * Converts MainAppConfig to and from its nested JSON shape and maps messenger types to their fixed
 * upper-case names. toJson writes the three sections in a fixed order. fromJson reads them
 * strictly: any missing member, wrong type or unknown messenger name aborts the whole read with
 * nimbra::Error, and no partial config is returned.
 */
#include "domain/main_app_config.h"

#include "domain/error.h"

namespace nimbra {

QString messengerTypeName(MessengerType type) {
    switch (type) {
    case MessengerType::telegram: return QStringLiteral("TELEGRAM");
    case MessengerType::whatsapp: return QStringLiteral("WHATSAPP");
    }
    // Reached only for a value outside the enumeration; the empty name would then fail
    // messengerTypeFromName when read back.
    return {};
}

std::optional<MessengerType> messengerTypeFromName(const QString &name) {
    // Matching is exact and case-sensitive, so "telegram" is not accepted.
    if (name == QLatin1String("TELEGRAM")) return MessengerType::telegram;
    if (name == QLatin1String("WHATSAPP")) return MessengerType::whatsapp;
    return std::nullopt;
}

Json MainAppConfig::toJson() const {
    Json messengers = Json::array();
    for (const auto &m : feedbackConfig.messengers()) {
        messengers.push_back(Json{{"type", toUtf8(messengerTypeName(m.type))}, {"url", toUtf8(m.url)}});
    }
    return Json{
        {"shareConfig", Json{{"withReferralProgram", shareConfig.withReferralProgram}}},
        {"feedbackConfig", Json{{"messengers", messengers}}},
        {"updateRequiredConfig", Json{{"isUpdateRequired", updateRequiredConfig.isUpdateRequired},
                                      {"forceUpdate", updateRequiredConfig.forceUpdate},
                                      {"updateUrl", toUtf8(updateRequiredConfig.updateUrl)}}},
    };
}

MainAppConfig MainAppConfig::fromJson(const Json &json) {
    try {
        MainAppConfig config;
        config.shareConfig.withReferralProgram = json.at("shareConfig").at("withReferralProgram").get<bool>();
        QList<Messenger> messengers;
        for (const auto &item : json.at("feedbackConfig").at("messengers")) {
            const auto type = messengerTypeFromName(fromUtf8(item.at("type").get<std::string>()));
            // This is not a Json::exception, so it passes the catch below unchanged instead of
            // becoming a jsonDecode error.
            if (!type) throw Error(QStringLiteral("Unknown messenger type"));
            messengers.append(Messenger{*type, fromUtf8(item.at("url").get<std::string>())});
        }
        config.feedbackConfig = FeedbackConfig(std::move(messengers));
        const Json &update = json.at("updateRequiredConfig");
        config.updateRequiredConfig = UpdateConfig{update.at("isUpdateRequired").get<bool>(),
                                                   update.at("forceUpdate").get<bool>(),
                                                   fromUtf8(update.at("updateUrl").get<std::string>())};
        return config;
    } catch (const Json::exception &e) {
        throw Error(QString::fromUtf8(e.what()), ErrorCode::jsonDecode);
    }
}

}  // namespace nimbra
