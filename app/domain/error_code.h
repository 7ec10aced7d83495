#pragma once

#include <QString>

#include <span>

namespace nimbra {

// What went wrong, for the code that branches on a failure. nimbra::Error carries one;
// the text names exist only where a code leaves the application (logs, nimbractl).
enum class ErrorCode {
    unspecified,       // an application failure nobody branches on
    foreignException,  // an exception that is not the application's own
    // HTTP requests
    httpStatus,  // a status the request did not accept; Error::httpStatus() holds it
    timeout,
    connectionFailed,
    badCertificate,
    badResponse,
    networkUnknown,
    // Data
    jsonDecode,
    assetNotFound,
    // Preferences
    preferencesRead,
    preferencesWrite,
    preferencesCorrupt,
    preferencesLocked,
    preferenceType,
    // Secure storage
    keystoreUnavailable,
    keystoreDamaged,
    secureStorageCorrupt,
    secureStorageLocked,
    secureStorageRead,
    secureStorageWrite,
    secureStorageCrypto,
    // The network core
    coreMissing,
    coreSymbol,
    commandChannelProtocol,
    // Why a tunnel did not start or did not last
    commandPortTaken,
    tunUnavailable,
    tunnelLost,
    vpnAlwaysOnBlocked,
    vpnConsentAutoDenied,
    vpnPermissionDenied,
    serviceBlocked,
    // The platform host
    hostNotImplemented,
    hostBadReply,
    hostFailure,  // any other code of the host's; Error::detail() holds it
};

struct ErrorCodeEntry {
    ErrorCode code;
    const char *name;     // fixed text: logs and the account check's last error show it
    const char *textKey;  // localisation key of what the user is told
};

// One entry per code, in the enumeration's order.
std::span<const ErrorCodeEntry> errorCodeTable();

QString errorCodeName(ErrorCode code);
QString errorTextKey(ErrorCode code);

}  // namespace nimbra
