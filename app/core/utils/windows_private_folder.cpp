/*
 * Builds and checks one fixed DACL: two allow entries, the current user first and LocalSystem
 * second, each granting FILE_ALL_ACCESS and inherited by files and subfolders, with inheritance
 * from parent folders blocked. windowsFolderIsPrivate compares a folder's DACL to it entry by
 * entry in that order. makeWindowsFolderPrivate creates the folder, runs that check, and writes
 * the DACL only when the check fails. Both take their SIDs from ownerSids, so the order written
 * and the order checked stay the same.
 */
#include "core/utils/windows_private_folder.h"

#if defined(_WIN32)

#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace nimbra {

namespace {

constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The current user's SID, from the process's token.
std::vector<BYTE> currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // The first call only reports the buffer size needed; the second fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!read) return {};
    const PSID sid = reinterpret_cast<const TOKEN_USER *>(buffer.data())->User.Sid;
    // The SID is copied out because it points into buffer, which is freed on return.
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

std::vector<BYTE> systemSid() {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size)) return {};
    // Trimmed from the maximum to the real length, which the ACL size sum counts.
    sid.resize(size);
    return sid;
}

// The SIDs that may enter, in the order of their entries; empty when one cannot be had.
std::vector<std::vector<BYTE>> ownerSids() {
    std::vector<std::vector<BYTE>> sids{currentUserSid(), systemSid()};
    for (const auto &sid : sids) {
        if (sid.empty()) return {};
    }
    return sids;
}

}  // namespace

bool windowsFolderIsPrivate(const std::wstring &folder) {
    const auto sids = ownerSids();
    if (sids.empty()) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // An unprotected DACL, a null one, or one with more or fewer entries than there are SIDs fails
    // here.
    bool matches = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) &&
                   dacl && dacl->AceCount == sids.size();
    for (DWORD i = 0; matches && i < sids.size(); ++i) {
        void *entry = nullptr;
        matches = GetAce(dacl, i, &entry);
        if (!matches) break;
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        // Type, flags and mask must match exactly, and the SID must equal the one at the same
        // index.
        matches = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Header.AceFlags == kInherited &&
                  allowed->Mask == FILE_ALL_ACCESS &&
                  EqualSid(const_cast<DWORD *>(&allowed->SidStart), const_cast<BYTE *>(sids[i].data()));
    }
    // The DACL points into the descriptor, so the descriptor is freed only after the loop.
    LocalFree(descriptor);
    return matches;
}

bool makeWindowsFolderPrivate(const std::wstring &folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Creation errors are ignored; what counts is that a directory stands there afterwards, which
    // also covers one that already existed.
    if (!std::filesystem::is_directory(folder, error)) return false;
    if (windowsFolderIsPrivate(folder)) return true;
    const auto sids = ownerSids();
    if (sids.empty()) return false;
    DWORD size = sizeof(ACL);
    // Example: a 28-byte user SID and the 12-byte SYSTEM SID need 8 + (12 - 4 + 28) + (12 - 4 +
    // 12) = 64 bytes, the SID taking the place of each entry's SidStart.
    for (const auto &sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
    std::vector<BYTE> buffer(size);
    auto *acl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return false;
    for (const auto &sid : sids) {
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS, const_cast<BYTE *>(sid.data())))
            return false;
    }
    // Protected: the entries inherited from the folders above go, not just get outnumbered.
    return SetNamedSecurityInfoW(const_cast<wchar_t *>(folder.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl, nullptr) == ERROR_SUCCESS;
}

}  // namespace nimbra

#endif
