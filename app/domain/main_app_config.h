#pragma once

#include "domain/json.h"

#include <QList>
#include <QString>

#include <optional>

namespace nimbra {

struct ShareConfig {
    bool withReferralProgram = false;
    bool operator==(const ShareConfig &) const = default;
};

enum class MessengerType { telegram, whatsapp };
QString messengerTypeName(MessengerType type);  // "TELEGRAM", "WHATSAPP"
std::optional<MessengerType> messengerTypeFromName(const QString &name);

struct Messenger {
    MessengerType type = MessengerType::telegram;
    QString url;
    bool operator==(const Messenger &) const = default;
};

class FeedbackConfig {
public:
    FeedbackConfig() = default;
    explicit FeedbackConfig(QList<Messenger> messengers) : messengers_(std::move(messengers)) {}
    // Read-only: the list cannot be changed after construction.
    const QList<Messenger> &messengers() const { return messengers_; }
    bool operator==(const FeedbackConfig &) const = default;

private:
    QList<Messenger> messengers_;
};

struct UpdateConfig {
    bool isUpdateRequired = false;
    bool forceUpdate = false;
    QString updateUrl;
    bool operator==(const UpdateConfig &) const = default;
};

// The switches a service would deliver (sharing, feedback channels, update prompts).
struct MainAppConfig {
    ShareConfig shareConfig;
    FeedbackConfig feedbackConfig;
    UpdateConfig updateRequiredConfig;
    bool operator==(const MainAppConfig &) const = default;

    Json toJson() const;
    static MainAppConfig fromJson(const Json &json);  // throws nimbra::Error on a bad shape
};

}  // namespace nimbra
