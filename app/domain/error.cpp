/*
 * Implements the application's Error, the conversion of any std::exception into an Error, and the
 * texts that logs show for it. Error::from keeps an Error unchanged and otherwise records the
 * foreign exception's what() and its standard class name. errorCodeText and describeException turn
 * a caught error into a line of text.
 */
#include "domain/error.h"

#include <any>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

namespace nimbra {

namespace {

template <typename T>
bool is(const std::exception &error) {
    return dynamic_cast<const T *>(&error) != nullptr;
}

// The standard library's exception classes by name, the derived ones before their bases;
// any other is "exception".
QString standardTypeName(const std::exception &error) {
#define NIMBRA_STD_TYPE(T) \
    if (is<std::T>(error)) return QStringLiteral(#T)
    // The order matters because dynamic_cast also matches bases. For example, an out_of_range
    // would pass the logic_error test, so the derived classes are tested first.
    NIMBRA_STD_TYPE(future_error);
    NIMBRA_STD_TYPE(invalid_argument);
    NIMBRA_STD_TYPE(domain_error);
    NIMBRA_STD_TYPE(length_error);
    NIMBRA_STD_TYPE(out_of_range);
    NIMBRA_STD_TYPE(logic_error);
    NIMBRA_STD_TYPE(system_error);
    NIMBRA_STD_TYPE(range_error);
    NIMBRA_STD_TYPE(overflow_error);
    NIMBRA_STD_TYPE(underflow_error);
    NIMBRA_STD_TYPE(runtime_error);
    NIMBRA_STD_TYPE(bad_array_new_length);
    NIMBRA_STD_TYPE(bad_alloc);
    NIMBRA_STD_TYPE(bad_any_cast);
    NIMBRA_STD_TYPE(bad_cast);
    NIMBRA_STD_TYPE(bad_typeid);
    NIMBRA_STD_TYPE(bad_optional_access);
    NIMBRA_STD_TYPE(bad_variant_access);
    NIMBRA_STD_TYPE(bad_function_call);
    NIMBRA_STD_TYPE(bad_weak_ptr);
    NIMBRA_STD_TYPE(bad_exception);
#undef NIMBRA_STD_TYPE
    return QStringLiteral("exception");
}

}  // namespace

Error::Error(QString message, ErrorCode code, std::optional<QString> detail)
    : message_(std::move(message)), code_(code), detail_(std::move(detail)), what_(message_.toUtf8()) {}

Error Error::fromHttpStatus(int status, QString message) {
    Error error(std::move(message), ErrorCode::httpStatus);
    error.httpStatus_ = status;
    return error;
}

Error Error::from(const std::exception &error) {
    if (const auto *own = dynamic_cast<const Error *>(&error)) return *own;
    return Error(QString::fromUtf8(error.what()), ErrorCode::foreignException, standardTypeName(error));
}

QString errorCodeText(const Error &error) {
    switch (error.code()) {
    case ErrorCode::httpStatus:
        // An httpStatus code without a status falls back to the code's name. With status 404 the
        // text is HTTP 404.
        return error.httpStatus() ? QStringLiteral("HTTP %1").arg(*error.httpStatus()) : errorCodeName(error.code());
    case ErrorCode::hostFailure:
    case ErrorCode::foreignException: return error.detail().value_or(errorCodeName(error.code()));
    default: return errorCodeName(error.code());
    }
}

QString describeException(std::exception_ptr error) {
    if (!error) return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const Error &e) {
        // These two codes add nothing to the message, so only the message is shown and a foreign
        // type's name is left out. A timeout reads as its message followed by (TIMEOUT).
        if (e.code() == ErrorCode::unspecified || e.code() == ErrorCode::foreignException) return e.message();
        return QStringLiteral("%1 (%2)").arg(e.message(), errorCodeText(e));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace nimbra
