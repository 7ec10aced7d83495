#pragma once

#include "domain/error_code.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace nimbra {

// The one exception type of the application: a message for logs and details, and a code
// that callers branch on.
class Error : public std::exception {
public:
    // `detail` is what the code alone does not say: the host's own code of a host
    // failure, the type's name of a foreign exception.
    explicit Error(QString message, ErrorCode code = ErrorCode::unspecified,
                   std::optional<QString> detail = std::nullopt);
    // An HTTP status the request did not accept (code httpStatus).
    static Error fromHttpStatus(int status, QString message);
    // The exception as the application's own: a foreign one becomes foreignException
    // with its what() as the message and its type's name as the detail.
    static Error from(const std::exception &error);

    const QString &message() const { return message_; }
    ErrorCode code() const { return code_; }
    const std::optional<int> &httpStatus() const { return httpStatus_; }
    const std::optional<QString> &detail() const { return detail_; }
    const char *what() const noexcept override { return what_.constData(); }

private:
    QString message_;
    ErrorCode code_;
    std::optional<int> httpStatus_;
    std::optional<QString> detail_;
    QByteArray what_;
};

// The error's code as text, where it leaves the application (logs, the account check's
// last error): "HTTP <status>", the code's name, the host's own code of a host failure,
// the type's name of a foreign exception.
QString errorCodeText(const Error &error);

// The text of any exception, for logs: nimbra::Error's message and code, what() otherwise.
QString describeException(std::exception_ptr error);

}  // namespace nimbra
