/*
 * Builds the same MainAppConfig on each call: the referral program off, and one Telegram feedback
 * entry with the support chat link. It also sets both update flags false, with the website link.
 */
#include "features/remote_config/remote_config_use_case.h"

#include "core/constants/build_settings.h"

namespace nimbra {

MainAppConfig RemoteConfigUseCase::getMainConfig() const {
    MainAppConfig config;
    config.shareConfig.withReferralProgram = false;
    config.feedbackConfig =
        FeedbackConfig({Messenger{MessengerType::telegram, buildSetting(BuildSetting::supportChatUrl)}});
    config.updateRequiredConfig = UpdateConfig{false, false, buildSetting(BuildSetting::websiteUrl)};
    return config;
}

}  // namespace nimbra
