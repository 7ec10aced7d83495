// The Windows installer, run silently in the test's own Wine prefix as Programs and
// Features would run it: it installs exactly the staged folder into Program Files with its
// Start-menu shortcut and uninstall entry; its uninstaller removes all of that and keeps the
// user's data unless /REMOVEUSERDATA=1 asks otherwise; installing again replaces the
// installed version in place; a program in use is neither replaced nor removed.
#include "core/constants/windows_data_folder.h"
#include "native_log_path.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nimbra VPN";
// Only a guard against a hung installer; a run under Wine takes a few seconds.
constexpr DWORD kRunGuardMs = 120'000;

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR folder = nullptr;
    fs::path path;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder)) && folder) path = folder;
    CoTaskMemFree(folder);
    if (path.empty()) throw std::runtime_error("a known folder is missing");
    return path;
}

fs::path installDir() { return knownFolder(FOLDERID_ProgramFiles) / L"Nimbra VPN"; }
fs::path shortcut() { return knownFolder(FOLDERID_CommonPrograms) / L"Nimbra VPN.lnk"; }
fs::path stageDir() { return fs::path(NIMBRA_TEST_INSTALLER_STAGE).make_preferred(); }

std::wstring quoted(const fs::path &path) { return L"\"" + path.wstring() + L"\""; }

// Runs a command line until it and every process it started have ended: the uninstaller
// runs from a copy of itself in the temporary folder and its first process exits at once.
// Returns the first process's exit code.
DWORD runToEnd(std::wstring commandLine) {
    const Handle job(CreateJobObjectW(nullptr, nullptr));
    const Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job || !port) throw std::runtime_error("cannot make a job to run " + fs::path(commandLine).string());
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job.get(), port.get()};
    if (!SetInformationJobObject(job.get(), JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof association)) {
        throw std::runtime_error("cannot watch the job's processes");
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        throw std::runtime_error("cannot start " + fs::path(commandLine).string());
    }
    const Handle processHandle(process.hProcess);
    const Handle thread(process.hThread);
    AssignProcessToJobObject(job.get(), process.hProcess);
    ResumeThread(process.hThread);
    for (;;) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        if (!GetQueuedCompletionStatus(port.get(), &message, &key, &overlapped, kRunGuardMs)) {
            TerminateJobObject(job.get(), 1);
            throw std::runtime_error("still running after the guard time: " + fs::path(commandLine).string());
        }
        if (key == reinterpret_cast<ULONG_PTR>(job.get()) && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

DWORD install() { return runToEnd(quoted(fs::path(NIMBRA_TEST_INSTALLER).make_preferred()) + L" /S"); }

std::optional<std::wstring> uninstallText(const wchar_t *name) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t) - 1);
    return value;
}

std::optional<DWORD> uninstallNumber(const wchar_t *name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

bool uninstallEntryExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// As Programs and Features runs it, silently, with extra switches.
void uninstall(const std::wstring &switches = {}) {
    const auto command = uninstallText(L"QuietUninstallString");
    ASSERT_TRUE(command.has_value());
    runToEnd(*command + switches);
}

std::wstring shortcutTarget(const fs::path &link) {
    IShellLinkW *shellLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void **>(&shellLink)))) {
        return {};
    }
    std::wstring target;
    IPersistFile *file = nullptr;
    if (SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))) {
        wchar_t path[MAX_PATH] = {};
        if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
            SUCCEEDED(shellLink->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH))) {
            target = path;
        }
        file->Release();
    }
    shellLink->Release();
    return target;
}

// Every file below a folder, by its path relative to the folder ("data/app.dll"), with its
// size.
std::map<std::string, std::uintmax_t> filesBelow(const fs::path &folder) {
    std::map<std::string, std::uintmax_t> files;
    if (!fs::exists(folder)) return files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = entry.file_size();
    }
    return files;
}

void writeFile(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The user's data as the client and the host keep it: the data folder and the host's
// native log, named through the installed program's version resource.
struct UserData {
    fs::path preferences;
    fs::path nativeLog;
};

UserData writeUserData() {
    const fs::path dataFolder = nimbra::windowsUserDataFolder();
    const fs::path nativeLog = nimbra::host::win::nativeLogPathFor((installDir() / L"nimbra_vpn.exe").wstring());
    if (dataFolder.empty() || nativeLog.empty()) throw std::runtime_error("the user's folders cannot be named");
    UserData data{dataFolder / L"preferences.json", nativeLog};
    writeFile(data.preferences, "{}");
    writeFile(data.nativeLog, "runner: starting\n");
    return data;
}

class Installer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    static void TearDownTestSuite() { CoUninitialize(); }

    // Each test starts from a machine without the client, whatever the one before left.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(installDir(), ignored);
        fs::remove(shortcut(), ignored);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
        fs::remove_all(knownFolder(FOLDERID_LocalAppData) / L"Nimbra", ignored);
        fs::remove_all(knownFolder(FOLDERID_RoamingAppData) / L"Nimbra", ignored);
    }
};

}  // namespace

TEST_F(Installer, InstallsTheStagedFolderWithItsShortcutAndUninstallEntry) {
    const auto staged = filesBelow(stageDir());
    // The layout the client loads from: the core, Wintun and the application beside one
    // another in data\, the host beside them.
    for (const char *path : {"nimbra_vpn.exe", "data/ostrel_core.dll", "data/wintun.dll", "data/app.dll",
                             "data/assets/translations/en-US.json"}) {
        EXPECT_TRUE(staged.count(path)) << path;
    }

    ASSERT_EQ(install(), 0u);

    auto installed = filesBelow(installDir());
    ASSERT_EQ(installed.erase("uninstall.exe"), 1u);
    EXPECT_EQ(installed, staged);

    const std::wstring dir = installDir().wstring();
    EXPECT_EQ(uninstallText(L"DisplayName"), L"Nimbra VPN");
    EXPECT_EQ(uninstallText(L"DisplayVersion"), L"" NIMBRA_TEST_INSTALLER_VERSION);
    EXPECT_EQ(uninstallText(L"Publisher"), L"Nimbra");
    EXPECT_EQ(uninstallText(L"DisplayIcon"), dir + L"\\nimbra_vpn.exe,0");
    EXPECT_EQ(uninstallText(L"InstallLocation"), dir);
    EXPECT_EQ(uninstallText(L"UninstallString"), L"\"" + dir + L"\\uninstall.exe\"");
    EXPECT_EQ(uninstallText(L"QuietUninstallString"), L"\"" + dir + L"\\uninstall.exe\" /S");
    EXPECT_EQ(uninstallNumber(L"NoModify"), 1u);
    EXPECT_EQ(uninstallNumber(L"NoRepair"), 1u);
    std::uintmax_t bytes = 0;
    for (const auto &[path, size] : filesBelow(installDir())) bytes += size;
    const auto estimatedKiB = uninstallNumber(L"EstimatedSize");
    ASSERT_TRUE(estimatedKiB.has_value());
    EXPECT_NEAR(static_cast<double>(*estimatedKiB), static_cast<double>(bytes / 1024), 1.0);

    EXPECT_TRUE(fs::path(shortcutTarget(shortcut())) == installDir() / L"nimbra_vpn.exe")
        << fs::path(shortcutTarget(shortcut())).string();
}

TEST_F(Installer, UninstallingRemovesEverythingButTheUsersData) {
    ASSERT_EQ(install(), 0u);
    const UserData data = writeUserData();
    // A route record the core wrote beside itself in TUN mode.
    writeFile(installDir() / L"data" / L"tun-routes-nimbra-tun.txt", "route\n");

    uninstall();

    EXPECT_FALSE(fs::exists(installDir()));
    EXPECT_FALSE(fs::exists(shortcut()));
    EXPECT_FALSE(uninstallEntryExists());
    EXPECT_TRUE(fs::exists(data.preferences));
    EXPECT_TRUE(fs::exists(data.nativeLog));
}

TEST_F(Installer, UninstallingWithRemoveUserDataRemovesOnlyTheClientsFolders) {
    ASSERT_EQ(install(), 0u);
    const UserData data = writeUserData();
    // Another program of the same company keeps its own folder.
    const fs::path neighbour = knownFolder(FOLDERID_LocalAppData) / L"Nimbra" / L"Other" / L"keep.txt";
    writeFile(neighbour, "keep");
    writeFile(data.preferences.parent_path() / L"srs" / L"geosite-ads.srs", "rules");

    uninstall(L" /REMOVEUSERDATA=1");

    EXPECT_FALSE(fs::exists(installDir()));
    EXPECT_FALSE(uninstallEntryExists());
    EXPECT_FALSE(fs::exists(data.preferences.parent_path()));
    EXPECT_FALSE(fs::exists(data.nativeLog.parent_path()));
    // The roaming "Nimbra" held only the client's folder; the local one keeps its neighbour.
    EXPECT_FALSE(fs::exists(data.nativeLog.parent_path().parent_path()));
    EXPECT_TRUE(fs::exists(neighbour));
}

TEST_F(Installer, InstallingAgainReplacesTheInstalledVersionInPlace) {
    ASSERT_EQ(install(), 0u);
    const UserData data = writeUserData();
    const fs::path record = installDir() / L"data" / L"tun-routes-nimbra-tun.txt";
    writeFile(record, "route\n");

    ASSERT_EQ(install(), 0u);

    auto installed = filesBelow(installDir());
    // The new core reads the record a crashed run left, to remove those routes.
    EXPECT_EQ(installed.erase("data/tun-routes-nimbra-tun.txt"), 1u);
    EXPECT_EQ(installed.erase("uninstall.exe"), 1u);
    EXPECT_EQ(installed, filesBelow(stageDir()));
    EXPECT_TRUE(uninstallEntryExists());
    EXPECT_TRUE(fs::exists(shortcut()));
    EXPECT_TRUE(fs::exists(data.preferences));
}

TEST_F(Installer, AProgramInUseIsNeitherReplacedNorRemoved) {
    ASSERT_EQ(install(), 0u);
    const fs::path program = installDir() / L"nimbra_vpn.exe";
    {
        // Held as a running program holds its image: readable, not writable.
        const Handle inUse(CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(inUse.get(), INVALID_HANDLE_VALUE);

        EXPECT_EQ(install(), 2u);  // aborted
        uninstall();

        EXPECT_EQ(filesBelow(installDir()).size(), filesBelow(stageDir()).size() + 1);
        EXPECT_TRUE(uninstallEntryExists());
        EXPECT_TRUE(fs::exists(shortcut()));
    }
    uninstall();
    EXPECT_FALSE(fs::exists(installDir()));
    EXPECT_FALSE(uninstallEntryExists());
}
