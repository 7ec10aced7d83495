/*
 * Maps each ErrorCode to its log name and the key of its text through one constant table indexed
 * by the code's numeric value. Compile-time checks make that indexing sound: the table must list
 * the codes in enumeration order without gaps, and its last entry must be hostFailure.
 * errorCodeName and errorTextKey read one entry each. A value outside the table falls back to the
 * first entry.
 */
#include "domain/error_code.h"

#include <array>

namespace nimbra {

namespace {

using C = ErrorCode;

// The names are what logs and nimbractl have always shown; do not rename them.
constexpr std::array kTable{
    ErrorCodeEntry{C::unspecified, "Error", "error_generic"},
    ErrorCodeEntry{C::foreignException, "exception", "error_generic"},
    ErrorCodeEntry{C::httpStatus, "HTTP", "error_service_status"},
    ErrorCodeEntry{C::timeout, "TIMEOUT", "error_timeout"},
    ErrorCodeEntry{C::connectionFailed, "CONNECTION_ERROR", "error_connection"},
    ErrorCodeEntry{C::badCertificate, "BADCERTIFICATE", "error_bad_certificate"},
    ErrorCodeEntry{C::badResponse, "BADRESPONSE", "error_bad_response"},
    ErrorCodeEntry{C::networkUnknown, "UNKNOWN", "error_connection"},
    ErrorCodeEntry{C::jsonDecode, "JSON_DECODE", "error_generic"},
    ErrorCodeEntry{C::assetNotFound, "ASSET_NOT_FOUND", "error_installation_damaged"},
    ErrorCodeEntry{C::preferencesRead, "PREFERENCES_READ", "error_storage_io"},
    ErrorCodeEntry{C::preferencesWrite, "PREFERENCES_WRITE", "error_storage_io"},
    ErrorCodeEntry{C::preferencesCorrupt, "PREFERENCES_CORRUPT", "error_settings_damaged"},
    ErrorCodeEntry{C::preferencesLocked, "PREFERENCES_LOCKED", "error_data_in_use"},
    ErrorCodeEntry{C::preferenceType, "PREFERENCE_TYPE", "error_settings_damaged"},
    ErrorCodeEntry{C::keystoreUnavailable, "KEYSTORE_UNAVAILABLE", "error_keystore_unavailable"},
    ErrorCodeEntry{C::keystoreDamaged, "KEYSTORE_DAMAGED", "error_secure_storage_damaged"},
    ErrorCodeEntry{C::secureStorageCorrupt, "SECURE_STORAGE_CORRUPT", "error_secure_storage_damaged"},
    ErrorCodeEntry{C::secureStorageLocked, "SECURE_STORAGE_LOCKED", "error_data_in_use"},
    ErrorCodeEntry{C::secureStorageRead, "SECURE_STORAGE_READ", "error_storage_io"},
    ErrorCodeEntry{C::secureStorageWrite, "SECURE_STORAGE_WRITE", "error_storage_io"},
    ErrorCodeEntry{C::secureStorageCrypto, "SECURE_STORAGE_CRYPTO", "error_generic"},
    ErrorCodeEntry{C::coreMissing, "CORE_MISSING", "error_installation_damaged"},
    ErrorCodeEntry{C::coreSymbol, "CORE_SYMBOL", "error_installation_damaged"},
    ErrorCodeEntry{C::commandChannelProtocol, "PROTOCOL_ERROR", "error_generic"},
    ErrorCodeEntry{C::commandPortTaken, "COMMAND_PORT_TAKEN", "vpn_command_port_taken_message"},
    ErrorCodeEntry{C::tunUnavailable, "TUN_UNAVAILABLE", "vpn_tun_unavailable_message"},
    ErrorCodeEntry{C::tunnelLost, "TUNNEL_LOST", "vpn_tunnel_lost_message"},
    ErrorCodeEntry{C::vpnAlwaysOnBlocked, "VPN_ALWAYS_ON_BLOCKED", "vpn_always_on_message"},
    ErrorCodeEntry{C::vpnConsentAutoDenied, "VPN_CONSENT_AUTO_DENIED", "vpn_consent_auto_denied_message"},
    ErrorCodeEntry{C::vpnPermissionDenied, "VPN_PERMISSION_DENIED", "vpn_consent_denied_message"},
    ErrorCodeEntry{C::serviceBlocked, "SERVICE_BLOCKED", "vpn_start_blocked"},
    ErrorCodeEntry{C::hostNotImplemented, "NOT_IMPLEMENTED", "error_generic"},
    ErrorCodeEntry{C::hostBadReply, "BAD_REPLY", "error_generic"},
    ErrorCodeEntry{C::hostFailure, "HOST_ERROR", "error_generic"},
};

// Indexing by the code needs the table in the enumeration's order, without gaps.
constexpr bool inEnumerationOrder() {
    // Entry i must hold the code whose value is i. For example, httpStatus sits at index 2.
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (static_cast<std::size_t>(kTable[i].code) != i) return false;
    }
    return true;
}
static_assert(inEnumerationOrder());
// Checks that the table ends at hostFailure. Together with the order check, this means the table
// covers every code from the first through hostFailure.
static_assert(kTable.back().code == ErrorCode::hostFailure, "a new code needs its table entry");

const ErrorCodeEntry &entryOf(ErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    // A value outside the table, such as one cast from an integer, reads as the unspecified entry:
    // the name Error and the key error_generic.
    return index < kTable.size() ? kTable[index] : kTable[0];
}

}  // namespace

// A view over the static table, valid for the whole program, in code order.
std::span<const ErrorCodeEntry> errorCodeTable() { return kTable; }

// The table's names are plain ASCII, which fromLatin1 reads as they are. For example, timeout
// gives TIMEOUT.
QString errorCodeName(ErrorCode code) { return QString::fromLatin1(entryOf(code).name); }

// Several codes share one key. For example, the preferences and secure-storage read and write
// failures all map to error_storage_io.
QString errorTextKey(ErrorCode code) { return QString::fromLatin1(entryOf(code).textKey); }

}  // namespace nimbra
