/*
 * Builds the application's exception type and turns any captured exception into log text.
 */
#include "core/error.h"

namespace nimbra {

// what_ holds a UTF-8 copy inside the object, so the pointer that what() returns stays valid for
// as long as the exception does.
Error::Error(QString message, std::optional<QString> code)
    : message_(std::move(message)), code_(std::move(code)), what_(message_.toUtf8()) {}

QString describeException(std::exception_ptr error) {
    if (!error) return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        // A coded error reads as its message followed by the code in parentheses.
        return e.code() ? QStringLiteral("%1 (%2)").arg(e.message(), *e.code()) : e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace nimbra
