#pragma once

#include "features/user_feedback/email_composer.h"
#include "features/user_feedback/log_environment.h"

namespace nimbra {

// The support request as the mail program opens it: subject "VPN Support Request - "
// and the name; to the support address when the build has one; the body with the form's
// texts and the machine's description; the three log files attached.
EmailMessage feedbackEmail(const LogEnvironment &environment, const QString &supportAddress,
                           const QStringList &attachments);

}  // namespace nimbra
