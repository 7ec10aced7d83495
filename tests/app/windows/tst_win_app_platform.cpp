// The application's Qt-free Windows parts under Wine: where the data folder lives, and
// who listens on a loopback port (the core's command channel must be this process's).
#include "core/constants/windows_data_folder.h"
#include "features/singbox/loopback_listener.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>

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
