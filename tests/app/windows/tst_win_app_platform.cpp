// The application's Qt-free Windows parts under Wine: where the data folder lives and that
// it is the user's alone, the start trace's appending, how Windows asks the process to
// end, and who listens on a loopback port (the core's command channel must be this
// process's).
#include "core/constants/windows_data_folder.h"
#include "core/utils/windows_append_file.h"
#include "core/utils/windows_private_folder.h"
#include "features/singbox/loopback_listener.h"
#include "presentation/app/platform/windows/windows_termination_requests.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nimbra::LoopbackListener;

namespace {

std::wstring knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring text;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) text = path;
    CoTaskMemFree(path);
    return text;
}

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

class Winsock : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    void TearDown() override { WSACleanup(); }
};
const auto *const winsock = ::testing::AddGlobalTestEnvironment(new Winsock);

// A socket listening on 127.0.0.1; port 0 picks a free one.
SOCKET listenOnLoopback(std::uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

std::uint16_t portOf(SOCKET s) {
    sockaddr_in address{};
    int size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

constexpr char kSquatVariable[] = "NIMBRA_SQUAT_PORT";

std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    std::wstring result;
    if (ConvertSidToStringSidW(sid, &text)) result = text;
    LocalFree(text);
    return result;
}

std::wstring currentUserSidText() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<BYTE> buffer(256);
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    CloseHandle(token);
    return read ? sidText(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid) : std::wstring();
}

constexpr wchar_t kSystemSid[] = L"S-1-5-18";
constexpr wchar_t kEveryoneSid[] = L"S-1-1-0";

// The SIDs that the path's DACL lets in, in the entries' order; "(no DACL)" when it has
// none (which lets everyone in).
std::vector<std::wstring> allowedSids(const fs::path &path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::wstring> sids;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return {L"(unreadable)"};
    if (!dacl) sids.push_back(L"(no DACL)");
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) sids.push_back(sidText(&allowed->SidStart));
    }
    LocalFree(descriptor);
    return sids;
}

// Gives the folder a DACL that lets everyone in, inherited by what is made inside.
void openToEveryone(const fs::path &folder) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid, &size));
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), DWORD{ERROR_SUCCESS});
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t *>(folder.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
              DWORD{ERROR_SUCCESS});
    LocalFree(acl);
}

// Wine derives a file's DACL from its Unix mode and keeps none that is set: a protected
// DACL of SYSTEM alone reads back as what the mode gives.
bool fileDaclsAreKept(const fs::path &scratch) {
    fs::create_directories(scratch);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size);
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    SetEntriesInAclW(1, &access, nullptr, &acl);
    SetNamedSecurityInfoW(const_cast<wchar_t *>(scratch.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                          nullptr);
    LocalFree(acl);
    const bool kept = allowedSids(scratch) == std::vector<std::wstring>{kSystemSid};
    fs::remove_all(scratch);
    return kept;
}

class WindowsPrivateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / (L"nimbra-private-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        user_ = currentUserSidText();
        ASSERT_FALSE(user_.empty());
    }
    bool daclsKept() { return fileDaclsAreKept(root_ / L"probe"); }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::wstring user_;
};

}  // namespace

TEST(WindowsDataFolder, IsMadeUnderTheUsersProfile) {
    const std::wstring profile = knownFolder(FOLDERID_Profile);
    ASSERT_FALSE(profile.empty());
    const std::wstring folder = nimbra::windowsUserDataFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::is_directory(folder));
    // Inside the profile, whose permissions keep other users out; not a shared folder.
    EXPECT_EQ(lower(folder).rfind(lower(profile) + L"\\", 0), 0u) << fs::path(folder).string();
    EXPECT_EQ(fs::path(folder), fs::path(knownFolder(FOLDERID_LocalAppData)) / L"Nimbra" / L"Nimbra VPN");
    const std::wstring shared = knownFolder(FOLDERID_ProgramData);
    EXPECT_NE(lower(folder).rfind(lower(shared), 0), 0u);
}

TEST_F(WindowsPrivateFolder, MakesTheFolderAndWhatItHoldsTheUsersAndTheSystemsAlone) {
    if (!daclsKept()) GTEST_SKIP() << "this Windows (Wine) keeps no file DACL";
    const fs::path folder = root_ / L"Nimbra" / L"Nimbra VPN";
    ASSERT_TRUE(nimbra::makeWindowsFolderPrivate(folder.wstring()));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(nimbra::windowsFolderIsPrivate(folder.wstring()));
    const std::vector<std::wstring> owners{user_, kSystemSid};
    EXPECT_EQ(allowedSids(folder), owners);
    // What the client writes later inherits the same entries, whatever the folder above.
    std::ofstream(folder / L"preferences.json") << "{}";
    fs::create_directories(folder / L"srs");
    EXPECT_EQ(allowedSids(folder / L"preferences.json"), owners);
    EXPECT_EQ(allowedSids(folder / L"srs"), owners);
    EXPECT_TRUE(nimbra::makeWindowsFolderPrivate(folder.wstring())) << "an already private folder stays as it is";
}

TEST_F(WindowsPrivateFolder, ClosesAFolderThatLetEveryoneIn) {
    if (!daclsKept()) GTEST_SKIP() << "this Windows (Wine) keeps no file DACL";
    // A folder chosen with --data-dir, open to all, with a file from an earlier start.
    const fs::path folder = root_ / L"shared";
    fs::create_directories(folder);
    openToEveryone(folder);
    std::ofstream(folder / L"secure_storage.bin") << "x";
    ASSERT_EQ(allowedSids(folder / L"secure_storage.bin"), std::vector<std::wstring>{kEveryoneSid});
    EXPECT_FALSE(nimbra::windowsFolderIsPrivate(folder.wstring()));

    ASSERT_TRUE(nimbra::makeWindowsFolderPrivate(folder.wstring()));
    const std::vector<std::wstring> owners{user_, kSystemSid};
    EXPECT_EQ(allowedSids(folder), owners);
    EXPECT_EQ(allowedSids(folder / L"secure_storage.bin"), owners) << "the file inside loses the open entry too";
}

TEST_F(WindowsPrivateFolder, FailsWhereNoFolderCanBe) {
    fs::create_directories(root_);
    std::ofstream(root_ / L"file") << "x";
    EXPECT_FALSE(nimbra::makeWindowsFolderPrivate((root_ / L"file").wstring()));
    EXPECT_FALSE(nimbra::makeWindowsFolderPrivate((root_ / L"file" / L"below").wstring()));
    EXPECT_FALSE(nimbra::windowsFolderIsPrivate((root_ / L"missing").wstring()));
}

std::string contentsOf(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppendToFileNotFollowingLinks, AppendsAndRefusesALinkPlantedWhereTheFileGoes) {
    const fs::path root = fs::temp_directory_path() / (L"nimbra-append-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path trace = root / L"startup_trace.log";
    EXPECT_TRUE(nimbra::appendToFileNotFollowingLinks(trace.wstring(), "one\n"));
    EXPECT_TRUE(nimbra::appendToFileNotFollowingLinks(trace.wstring(), "two\n"));
    EXPECT_EQ(contentsOf(trace), "one\ntwo\n");
    EXPECT_FALSE(nimbra::appendToFileNotFollowingLinks((root / L"missing" / L"trace.log").wstring(), "x"));
    EXPECT_FALSE(nimbra::appendToFileNotFollowingLinks(root.wstring(), "x")) << "a folder is no file";

    const fs::path elsewhere = root / L"elsewhere.txt";
    std::ofstream(elsewhere) << "theirs";
    const fs::path planted = root / L"planted.log";
    // Wine 8 answers that it made the link and makes none.
    const bool linked = CreateSymbolicLinkW(planted.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(planted.c_str());
    if (!linked || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        fs::remove_all(root);
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    EXPECT_FALSE(nimbra::appendToFileNotFollowingLinks(planted.wstring(), "secret"));
    EXPECT_EQ(contentsOf(elsewhere), "theirs");
    fs::remove_all(root);
}

// Receives the requests; settles them through a message of a window of its own, so a
// settle happens only while the waiting side runs the thread's messages.
class TerminationProbe {
public:
    TerminationProbe() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
            auto *self = reinterpret_cast<TerminationProbe *>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (message == kSettle && self && self->requests) {
                self->settledByMessage = true;
                self->requests->settled();
                return 0;
            }
            return DefWindowProcW(window, message, wparam, lparam);
        };
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"NimbraTestSettler";
        RegisterClassExW(&windowClass);
        helper = CreateWindowExW(0, L"NimbraTestSettler", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(helper, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~TerminationProbe() { DestroyWindow(helper); }

    nimbra::WindowsTerminationRequests::OnRequest onRequest() {
        return [this](unsigned reason) {
            reasons.push_back(reason);
            if (settles) PostMessageW(helper, kSettle, 0, 0);
        };
    }
    // Runs this thread's messages until a request came (at most ten seconds).
    bool waitForRequest() {
        const ULONGLONG deadline = GetTickCount64() + 10000;
        while (reasons.empty() && GetTickCount64() < deadline) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        return !reasons.empty();
    }

    static constexpr UINT kSettle = WM_APP + 7;
    HWND helper = nullptr;
    nimbra::WindowsTerminationRequests *requests = nullptr;
    std::vector<unsigned> reasons;
    bool settles = true;
    bool settledByMessage = false;
};

using nimbra::WindowsTerminationRequests;

TEST(WindowsTerminationRequests, TheSessionsEndIsHandedOverOnceCertainAndWaitedForWhileMessagesRun) {
    TerminationProbe probe;
    WindowsTerminationRequests requests(probe.onRequest(), 60000);
    probe.requests = &requests;
    ASSERT_TRUE(requests.listening());
    // A top-level window: only those get the session's messages, a message-only one not.
    EXPECT_EQ(GetAncestor(requests.window(), GA_PARENT), GetDesktopWindow());
    EXPECT_FALSE(IsWindowVisible(requests.window()));
    WindowsTerminationRequests second([](unsigned) {}, 0);
    EXPECT_FALSE(second.listening()) << "one listens at a time";

    // Asked whether the session may end: yes, and nothing ends yet (another program may
    // still cancel it); a cancelled end asks nothing either.
    EXPECT_EQ(SendMessageW(requests.window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(requests.window(), WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(probe.reasons.empty());

    // The end is certain: the request comes, and WM_ENDSESSION returns only once the work
    // is settled, which needed this thread's messages to run meanwhile.
    SendMessageW(requests.window(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(probe.reasons, std::vector<unsigned>{WindowsTerminationRequests::kSessionEnding});
    EXPECT_TRUE(probe.settledByMessage);
}

TEST(WindowsTerminationRequests, AnUnsettledSessionEndStillReturnsAtTheLimit) {
    TerminationProbe probe;
    probe.settles = false;
    WindowsTerminationRequests requests(probe.onRequest(), 50);
    ASSERT_TRUE(requests.listening());
    const ULONGLONG started = GetTickCount64();
    SendMessageW(requests.window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(probe.reasons.size(), 1u);
    EXPECT_LT(GetTickCount64() - started, 10000u);
}

TEST(WindowsTerminationRequests, CtrlBreakOnTheConsoleArrivesOnThisThread) {
    TerminationProbe probe;
    WindowsTerminationRequests requests(probe.onRequest(), 60000);
    probe.requests = &requests;
    ASSERT_TRUE(requests.listening());
    // A console of its own when the run has none (as under CTest). The event goes to every
    // process on the console; handled here, its default (ending the process) does not run.
    if (!GetConsoleWindow() && !AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console here, error " << GetLastError();
    ASSERT_TRUE(probe.waitForRequest());
    EXPECT_EQ(probe.reasons, std::vector<unsigned>{CTRL_BREAK_EVENT});
}

// The program that took the port first, run as a child of this binary.
TEST(LoopbackListenerChild, Squat) {
    char port[16] = {};
    if (!GetEnvironmentVariableA(kSquatVariable, port, sizeof port)) GTEST_SKIP() << "runs only as a child";
    const SOCKET s = listenOnLoopback(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_NE(s, INVALID_SOCKET);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, "nimbra-squat-ready");
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, "nimbra-squat-quit");
    ASSERT_TRUE(ready && quit);
    SetEvent(ready);
    WaitForSingleObject(quit, 60000);
    closesocket(s);
}

bool isWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Wine 8 reports every socket's owner as process 0; Windows names the owner.
LoopbackListener underWine(LoopbackListener onWindows) { return isWine() ? LoopbackListener::UnknownOwner : onWindows; }

TEST(LoopbackListener, TellsThisProcessFromAnotherProgram) {
    const SOCKET own = listenOnLoopback(0);
    ASSERT_NE(own, INVALID_SOCKET);
    const std::uint16_t ownPort = portOf(own);
    EXPECT_EQ(nimbra::loopbackListener(ownPort), underWine(LoopbackListener::ThisProcess));
    closesocket(own);
    EXPECT_EQ(nimbra::loopbackListener(ownPort), LoopbackListener::None);

    // Another process takes the port.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "nimbra-squat-ready");
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "nimbra-squat-quit");
    SetEnvironmentVariableA(kSquatVariable, std::to_string(ownPort).c_str());
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=LoopbackListenerChild.*";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    SetEnvironmentVariableA(kSquatVariable, nullptr);
    HANDLE waits[] = {ready, child.hProcess};
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(nimbra::loopbackListener(ownPort), underWine(LoopbackListener::OtherProgram));
    SetEvent(quit);
    WaitForSingleObject(child.hProcess, 60000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CloseHandle(ready);
    CloseHandle(quit);
}
