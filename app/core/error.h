#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace nimbra {

// The one exception type of the application: a message for logs and details,
// and an optional machine-readable code that callers branch on.
class Error : public std::exception {
public:
    explicit Error(QString message, std::optional<QString> code = std::nullopt);

    const QString &message() const { return message_; }
    const std::optional<QString> &code() const { return code_; }
    const char *what() const noexcept override { return what_.constData(); }

private:
    QString message_;
    std::optional<QString> code_;
    QByteArray what_;
};

// The text of any exception, for logs: nimbra::Error's message, what() otherwise.
QString describeException(std::exception_ptr error);

}  // namespace nimbra
