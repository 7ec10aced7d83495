#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbra {

// A plain-text e-mail for the user to look over and send from their own mail program.
struct EmailMessage {
    QString subject;
    QString body;
    QStringList recipients;   // addresses; none leaves the field to the user
    QStringList attachments;  // absolute paths
};

// Hands an e-mail to the system's mail program, which opens it for the user.
class AbstractEmailComposer {
public:
    virtual ~AbstractEmailComposer() = default;
    // Returns once the composer has the message; throws nimbra::Error when there is none.
    virtual QCoro::Task<> compose(EmailMessage message) = 0;
};

// Simple MAPI (MAPISendMailW) on Windows, xdg-email on Linux.
std::shared_ptr<AbstractEmailComposer> makeSystemEmailComposer();

}  // namespace nimbra
