#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

class AbstractEmailComposer;
class AbstractLogEnvironmentSource;
class AbstractPlatformChannel;
class AbstractSecureStorage;
class Clock;
class Logger;
class SingboxService;

// Reaching support: the feedback e-mail with three log files attached, and the one-file
// report of every log source saved where the user chooses.
class AbstractUserFeedbackUseCase {
public:
    virtual ~AbstractUserFeedbackUseCase() = default;
    // Returns once the e-mail composer has been opened; throws a nimbra::Error on failure.
    virtual QCoro::Task<> sendUserFeedback(QString email, QString message, QString name) = 0;
    // Returns once the report was written or the user cancelled the save dialog.
    virtual QCoro::Task<> shareLogsFile() = 0;
};

// Every text that leaves through it (the attached files, the report) is masked as the
// logger's helpers mask secrets, with the account's own secrets from the secure storage.
class UserFeedbackUseCase final : public AbstractUserFeedbackUseCase {
public:
    struct Dependencies {
        std::shared_ptr<Logger> logger;
        std::shared_ptr<SingboxService> core;  // the log sources
        std::shared_ptr<const AbstractLogEnvironmentSource> environment;
        std::shared_ptr<AbstractPlatformChannel> platform;  // "pick_save_path"
        std::shared_ptr<AbstractEmailComposer> composer;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<AbstractSecureStorage> secrets;  // may be null: patterns alone mask then
        QString attachmentsFolder;                       // defaultFeedbackAttachmentsFolder() in the client
        QString supportAddress;                          // empty: the user fills in the recipient
    };
    explicit UserFeedbackUseCase(Dependencies dependencies);

    QCoro::Task<> sendUserFeedback(QString email, QString message, QString name) override;
    QCoro::Task<> shareLogsFile() override;

private:
    Dependencies d_;
};

}  // namespace nimbra
