#pragma once

#include "features/user_feedback/email_composer.h"

namespace nimbra {

// The freedesktop way: xdg-email opens the user's preferred mail program. It is started
// with an argument list, never through a shell, so a message holding quotes or "$(...)"
// arrives as typed.
class XdgEmailComposer final : public AbstractEmailComposer {
public:
    explicit XdgEmailComposer(QString program = QStringLiteral("xdg-email"));

    // "--utf8", "--subject" S, "--body" B, "--attach" F for each file, then the recipients.
    static QStringList arguments(const EmailMessage &message);

    // Returns once xdg-email has started; throws nimbra::Error when it cannot be.
    QCoro::Task<> compose(EmailMessage message) override;

private:
    QString program_;
};

}  // namespace nimbra
