#pragma once

#include <QString>
#include <QStringList>

namespace nimbra {

// Masks the secrets a whole log text may hold before it leaves the machine (the feedback
// e-mail's files, the exported report), with the helpers of log_masking.h: links and URLs
// keep scheme, host and port; the values of credential members ("password", "secret",
// "private_key", "token", ...) and of "Bearer"/"Basic" authorisations become "***";
// private key blocks and UUIDs are hidden; and every known secret (the account's
// subscription URL and access code, the control interface's secret) is masked wherever
// it stands, since an access code alone has no shape to find it by.
class LogTextMasker {
public:
    // Known secrets shorter than this are ignored: they would mask ordinary words.
    static constexpr int kMinKnownSecretLength = 4;

    explicit LogTextMasker(QStringList knownSecrets = {});

    QString mask(const QString &text) const;

private:
    QStringList knownSecrets_;  // longest first, so that one inside another goes whole
};

}  // namespace nimbra
