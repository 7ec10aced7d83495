// The Windows platform services under Wine, mostly through the platform channel's
// handler: the real process list, version resources, final path names, shell icons as
// PNG, WinINet's per-connection proxy options and the native log's place.
#include "native_log_path.h"
#include "utf8.h"
#include "windows_platform_services.h"

#include "common/json_text.h"
#include "common/native_log.h"
#include "common/nimbra_platform_handler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <wininet.h>

#include <gdiplus.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

using namespace nimbra::host;
using namespace nimbra::host::win;
namespace fs = std::filesystem;

namespace {

// Initializes COM as a single-threaded apartment once before any test and uninitializes it after
// the last, so every test in this program runs on a COM-ready thread; the shell icons and common
// item dialogs used below are COM-based.
class ComApartment : public ::testing::Environment {
public:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override { CoUninitialize(); }
};
// Registered from a namespace-scope initializer, so it is in place before the tests start; gtest
// takes ownership of the environment object, and the pointer is kept only to force the call.
const auto *const comApartment = ::testing::AddGlobalTestEnvironment(new ComApartment);

// The helper programs are expected beside the test executable, so every path below starts from the
// folder this program runs from.
fs::path testsDir() { return fs::path(ownExecutablePathW()).parent_path(); }
fs::path helperExe() { return testsDir() / L"tst_win_helper.exe"; }
fs::path describedHelperExe() { return testsDir() / L"tst_win_helper_described.exe"; }

// Builds a map argument for a channel call from key/value pairs, wrapping each C string key as an
// EncodableValue; an empty list gives an empty map, not a null value.
EncodableValue args(std::initializer_list<std::pair<const char *, EncodableValue>> members) {
    EncodableMap map;
    for (const auto &[key, value] : members) map.emplace(EncodableValue(key), value);
    return map;
}

// A running copy of a helper program, started by the given command path (which may be
// written in another letter case than the file), stopped when this goes.
class RunningHelper {
public:
    // The counter plus the process id makes the event names unique per helper, even across
    // concurrent test processes; both events are manual-reset and start unset.
    explicit RunningHelper(const std::wstring &commandPath) {
        static int counter = 0;
        const std::string stem = "nimbra-helper-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        ready_ = CreateEventA(nullptr, TRUE, FALSE, (stem + "-ready").c_str());
        quit_ = CreateEventA(nullptr, TRUE, FALSE, (stem + "-quit").c_str());
        // The path is quoted so folders with spaces survive, and the two event names follow as the
        // helper's first and second arguments: ready, then quit.
        std::wstring command = L"\"" + commandPath + L"\" " + widen(stem + "-ready") + L" " + widen(stem + "-quit");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // If the start fails, process_ stays zeroed and started_ false, so the destructor skips
        // the process and a test's ASSERT on started() reports it.
        if (!CreateProcessW(commandPath.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process_))
            return;
        // Only the process handle is needed to wait for and stop the helper.
        CloseHandle(process_.hThread);
        // Bounded so a broken helper fails the test instead of hanging it.
        started_ = WaitForSingleObject(ready_, 30000) == WAIT_OBJECT_0;
    }
    // Signals quit first so the helper exits on its own; only if it is still running after 30
    // seconds is it terminated. The event handles are closed either way.
    ~RunningHelper() {
        SetEvent(quit_);
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(ready_);
        CloseHandle(quit_);
    }
    // True only when the helper set its ready event within the 30-second bound, which proves it is
    // running and listed by the system.
    bool started() const { return started_; }

private:
    HANDLE ready_ = nullptr;
    HANDLE quit_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// The members of one entry of the handler's JSON array: texts and booleans only.
struct Entry {
    // The path the handler reports; tests compare it ignoring ASCII case.
    std::string packageName;
    std::string name;
    bool isSystem = false;
    // Every key in the order it appeared, so a test can check both which members an entry has and
    // their order.
    std::vector<std::string> order;
};

// A reader for exactly the JSON the handler writes: an array of flat objects without
// white space. Anything else fails the test.
class EntriesReader {
public:
    explicit EntriesReader(const std::string &text) : s_(text) {}

    // Parses the whole text: '[' then either ']' at once for an empty list or objects separated by
    // commas, then ']'. Any text after the closing bracket throws, so a second array or stray
    // bytes fail the test.
    std::vector<Entry> read() {
        std::vector<Entry> entries;
        expect('[');
        if (peek() == ']') {
            ++i_;
            return entries;
        }
        for (;;) {
            entries.push_back(object());
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect(']');
            break;
        }
        if (i_ != s_.size()) throw std::runtime_error("trailing text");
        return entries;
    }

private:
    // Reads one '{...}' object. "is-system-app" takes a boolean literal, "package-name" a string,
    // and any other key's string lands in name; every key is also appended to order. An empty
    // object "{}" throws, since a key string is required first.
    Entry object() {
        Entry e;
        expect('{');
        for (;;) {
            const std::string key = string();
            expect(':');
            e.order.push_back(key);
            if (key == "is-system-app") {
                e.isSystem = literal();
            } else {
                (key == "package-name" ? e.packageName : e.name) = string();
            }
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            return e;
        }
    }
    // Accepts only the exact words true or false at the current position; compare clips at the end
    // of the text, so a short tail like "tru" fails the match and throws.
    bool literal() {
        if (s_.compare(i_, 4, "true") == 0) {
            i_ += 4;
            return true;
        }
        if (s_.compare(i_, 5, "false") == 0) {
            i_ += 5;
            return false;
        }
        throw std::runtime_error("expected a boolean at " + std::to_string(i_));
    }
    // Reads a quoted string, undoing escapes. The loop stops at the first unescaped quote; an
    // escaped quote is consumed inside the loop, so "a\"b" reads as a"b.
    std::string string() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            // JSON forbids raw characters below 0x20 inside strings, so their presence means the
            // handler wrote invalid JSON.
            if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("raw control character");
            if (c == '\\') {
                const char e = s_.at(i_++);
                // The two strings are parallel tables: the escape letter's index in simple picks
                // the character at the same index in meaning, e.g. 'n' is at index 5 in both,
                // giving '\n'.
                const std::string simple = "\"\\/bfnrt";
                const std::string meaning = "\"\\/\b\f\n\r\t";
                if (const auto k = simple.find(e); k != std::string::npos) {
                    c = meaning[k];
                } else if (e == 'u') {
                    c = static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16));
                    i_ += 4;
                } else {
                    throw std::runtime_error("bad escape");
                }
            }
            out += c;
        }
        expect('"');
        return out;
    }
    // Returns '\0' past the end, so expect reports "expected X at N" instead of reading out of
    // range.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(i_));
        ++i_;
    }
    // Only a reference is kept: the text passed in must outlive the reader.
    const std::string &s_;
    std::size_t i_ = 0;
};

// Lower-cases byte by byte with std::tolower; in the default C locale only ASCII letters change,
// which is enough for matching the test's own ASCII paths.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Calls the channel method with no arguments and parses its JSON. A wrong result kind or type is
// recorded as a test failure and, for a non-string, an empty list is returned, so callers that
// assert non-empty stop there.
std::vector<Entry> installedPackages(NimbraPlatformHandler &handler) {
    const MethodResult r = handler.handle({"get_installed_packages", {}});
    EXPECT_EQ(r.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(r.value.is<std::string>());
    if (!r.value.is<std::string>()) return {};
    return EntriesReader(r.value.as<std::string>()).read();
}

// Counts entries whose path equals the given one ignoring ASCII case, so one program reported in
// two spellings would count twice.
std::size_t countPath(const std::vector<Entry> &entries, const std::string &path) {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry &e) {
        return lower(e.packageName) == lower(path);
    }));
}

}  // namespace

TEST(FinalPathPrefix, IsStrippedAsUsersWritePaths) {
    // Cases: the "\\?\" prefix is dropped, "\\?\UNC\" becomes the "\\" of a UNC path, plain and
    // UNC paths pass unchanged, a bare prefix leaves nothing, and the "\\.\" device form is not a
    // final-path prefix so it stays.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"\\\\?\\C:\\Program Files\\app.exe", L"C:\\Program Files\\app.exe"},
        {L"\\\\?\\UNC\\server\\share\\app.exe", L"\\\\server\\share\\app.exe"},
        {L"C:\\already\\plain.exe", L"C:\\already\\plain.exe"},
        {L"\\\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
        {L"\\\\?\\", L""},
        {L"\\\\?\\UNC\\", L"\\\\"},
        {L"\\\\.\\C:\\device.exe", L"\\\\.\\C:\\device.exe"},
        {L"", L""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(stripFinalPathPrefix(in), out) << narrow(in);
}

// Unlike lower() above, the key must fold non-ASCII letters too (Ä to ä, Cyrillic capitals to
// small), and differently cased spellings of one path must give one key.
TEST(PathKey, LowerCasesBeyondAscii) {
    WindowsPlatformServices services;
    EXPECT_EQ(services.pathKey("C:\\Program Files\\ÄPFEL\\Приложение.EXE"), "c:\\program files\\äpfel\\приложение.exe");
    EXPECT_EQ(services.pathKey("C:\\A\\B.exe"), services.pathKey("c:\\a\\b.EXE"));
}

// Two copies of the same helper plus a helper with a version resource run while the list is taken,
// so de-duplication, the host's own exclusion and name sources are all checked in one list.
TEST(RunningPrograms, EachProgramOnceWithoutTheHostItself) {
    ASSERT_TRUE(fs::exists(helperExe())) << helperExe();
    RunningHelper first(helperExe().wstring());
    RunningHelper second(helperExe().wstring());
    RunningHelper described(describedHelperExe().wstring());
    ASSERT_TRUE(first.started() && second.started() && described.started());

    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    const std::vector<Entry> entries = installedPackages(handler);
    ASSERT_FALSE(entries.empty());

    const std::string own = narrow(ownExecutablePathW());
    // The test executable is itself a running program, so its absence shows the host filters out
    // its own path.
    EXPECT_EQ(countPath(entries, own), 0u) << "the host leaves itself out";
    EXPECT_EQ(countPath(entries, narrow(helperExe().wstring())), 1u) << "two copies of one program are one entry";
    EXPECT_EQ(countPath(entries, narrow(describedHelperExe().wstring())), 1u);

    // Set once any entry under the Windows folder is seen, so the system flag is proven on at
    // least one real entry.
    bool sawSystem = false;
    for (const Entry &e : entries) {
        // Every entry must carry exactly these three members in this order.
        EXPECT_EQ(e.order, (std::vector<std::string>{"package-name", "name", "is-system-app"}));
        const std::string path = lower(e.packageName);
        if (path == lower(narrow(helperExe().wstring()))) {
            EXPECT_EQ(e.name, "tst_win_helper") << "no version resource: the file name without extension";
            EXPECT_FALSE(e.isSystem);
        }
        if (path == lower(narrow(describedHelperExe().wstring()))) {
            EXPECT_EQ(e.name, "Described \"Helper\"") << "the first description that is not blank, trimmed";
        }
        // Wine's own services run from C:\windows\system32.
        if (path.starts_with("c:\\windows\\")) {
            EXPECT_TRUE(e.isSystem) << e.packageName;
            sawSystem = true;
        }
    }
    // Without any entry under the Windows folder the system-app rule would be untested.
    EXPECT_TRUE(sawSystem) << "Wine runs services.exe and friends from the Windows folder";
}

TEST(RunningPrograms, NamesAreSortedIgnoringCaseBeyondAscii) {
    // Copies of the helper named beyond ASCII; without a version resource their file
    // names are their names. A byte order would put "Zeta" before the accented names
    // and "Ярлык2" before "ярлык".
    const fs::path folder = fs::temp_directory_path() / (L"nimbra-names-" + std::to_wstring(GetCurrentProcessId()));
    // The folder is named by process id so parallel runs never share it.
    fs::create_directories(folder);
    const std::wstring names[] = {L"Zeta", L"ярлык", L"Émile", L"Ярлык2", L"éclair"};
    std::vector<std::unique_ptr<RunningHelper>> helpers;
    for (const std::wstring &name : names) {
        const fs::path copy = folder / (name + L".exe");
        // Overwriting lets a copy left by an earlier run with the same process id be replaced
        // instead of failing the copy.
        fs::copy_file(helperExe(), copy, fs::copy_options::overwrite_existing);
        helpers.push_back(std::make_unique<RunningHelper>(copy.wstring()));
        ASSERT_TRUE(helpers.back()->started()) << narrow(copy.wstring());
    }

    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    std::vector<std::string> order;
    for (const Entry &e : installedPackages(handler)) {
        // Keeps only entries inside the test folder; the trailing backslash stops a sibling folder
        // whose name merely starts with the same text from matching.
        if (lower(e.packageName).starts_with(lower(narrow(folder.wstring())) + "\\")) order.push_back(e.name);
    }
    // The helpers are stopped before the folder is removed, as Windows will not delete an
    // executable file that is still running.
    helpers.clear();
    fs::remove_all(folder);

    // Where Latin and Cyrillic go relative to each other is the user's language's choice.
    const auto at = [&](const char *name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    ASSERT_EQ(order.size(), 5u);
    // Ignoring case and accents, "éclair" (é-c) comes before "Émile" (é-m), and both come before
    // "Zeta"; "ярлык" is a prefix of "Ярлык2" once case is ignored, so it comes first.
    EXPECT_LT(at("éclair"), at("Émile"));
    EXPECT_LT(at("Émile"), at("Zeta"));
    EXPECT_LT(at("ярлык"), at("Ярлык2"));
}

namespace {

// The real services, except that every running program is reported a second time with
// its path upper-cased, as Windows reports a program started by a path in other letters.
// Wine always reports the file's own spelling (see below), so the list needs the help.
class RespellingServices final : public PlatformServices {
public:
    std::string nativeLogTail(std::size_t maxBytes) override { return real_.nativeLogTail(maxBytes); }
    // The count is taken before the loop, so only the original entries are respelled: three
    // programs become six, each followed later by its upper-cased path with the same system flag.
    std::vector<RunningProgram> runningPrograms() override {
        std::vector<RunningProgram> programs = real_.runningPrograms();
        const std::size_t count = programs.size();
        for (std::size_t i = 0; i < count; ++i) {
            std::wstring upper = widen(programs[i].path);
            // Upper-cases in place with the system's own case mapping, so non-ASCII letters in the
            // path are upper-cased too.
            CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
            programs.push_back({narrow(upper), programs[i].isSystem});
        }
        return programs;
    }
    // Every other service forwards unchanged to the real implementation, so only the process list
    // differs.
    std::string ownExecutablePath() override { return real_.ownExecutablePath(); }
    std::string pathKey(const std::string &path) override { return real_.pathKey(path); }
    int compareNames(const std::string &a, const std::string &b) override { return real_.compareNames(a, b); }
    std::optional<std::string> describedName(const std::string &path) override { return real_.describedName(path); }
    std::optional<std::string> resolvePath(const std::string &path) override { return real_.resolvePath(path); }
    std::optional<std::string> iconPngBase64(const std::string &path) override { return real_.iconPngBase64(path); }
    std::optional<std::string> pickExecutable() override { return real_.pickExecutable(); }
    std::optional<std::string> pickSavePath(const std::optional<std::string> &name) override {
        return real_.pickSavePath(name);
    }
    bool setSystemProxy(const std::string &server, const std::string &bypass) override {
        return real_.setSystemProxy(server, bypass);
    }
    std::optional<ProxySettings> readProxySettings() override { return real_.readProxySettings(); }
    bool writeProxySettings(const ProxySettings &settings) override { return real_.writeProxySettings(settings); }
    std::string processIdentity() override { return real_.processIdentity(); }
    bool processRunning(const std::string &identity) override { return real_.processRunning(identity); }

private:
    WindowsPlatformServices real_;
};

}  // namespace

TEST(RunningPrograms, PathsThatDifferOnlyInCaseAreOneProgram) {
    // The upper-cased spelling of the helper's path, used to start a second copy by a path that
    // differs only in letter case.
    std::wstring shouted = helperExe().wstring();
    CharUpperBuffW(shouted.data(), static_cast<DWORD>(shouted.size()));
    // Guards the premise: a path with no lower-case letters would make both spellings identical
    // and prove nothing.
    ASSERT_NE(shouted, helperExe().wstring());
    RunningHelper normal(helperExe().wstring());
    RunningHelper loud(shouted);
    ASSERT_TRUE(normal.started() && loud.started());

    WindowsPlatformServices services;
    // The key folds case, so both copies match it whatever spelling the system reports for each.
    const std::string key = services.pathKey(narrow(helperExe().wstring()));
    std::vector<std::string> reported;
    for (const RunningProgram &p : services.runningPrograms()) {
        if (services.pathKey(p.path) == key) reported.push_back(p.path);
    }
    // Exactly two matches: both copies, and no third program sharing the key.
    ASSERT_EQ(reported.size(), 2u) << "both copies are running";
    // Printed, not asserted: the test passes whether or not the system keeps the spelling a
    // program was started with.
    if (reported[0] == reported[1])
        std::cout << "Wine reports the started-by-upper-case copy in the file's own spelling: " << reported[1] << "\n";

    auto respelling = std::make_shared<RespellingServices>();
    std::size_t spellings = 0;
    // The two real copies plus their two upper-cased respellings all fold to the same key, giving
    // four.
    for (const RunningProgram &p : respelling->runningPrograms()) spellings += services.pathKey(p.path) == key;
    ASSERT_EQ(spellings, 4u);
    NimbraPlatformHandler handler(respelling);
    const std::vector<Entry> entries = installedPackages(handler);
    // Four reported spellings of one file must still collapse into a single entry.
    EXPECT_EQ(countPath(entries, narrow(helperExe().wstring())), 1u);
    // The respelled list also carries the host's own path upper-cased; it must be filtered out in
    // that spelling as well.
    EXPECT_EQ(countPath(entries, narrow(ownExecutablePathW())), 0u) << "nor in capitals";
}

TEST(DisplayName, FromTheVersionResourceElseTheFileName) {
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    WindowsPlatformServices services;
    // The test executable carries a version resource, so its display name comes from there; the
    // helper has none and falls back to its file name.
    EXPECT_EQ(handler.displayName(narrow(ownExecutablePathW())), "Nimbra VPN");
    EXPECT_EQ(handler.displayName(narrow(helperExe().wstring())), "tst_win_helper");
    // describedName gives nothing without a version resource, leaving the fallback to the handler.
    EXPECT_EQ(services.describedName(narrow(helperExe().wstring())), std::nullopt);
    EXPECT_EQ(handler.displayName(narrow(describedHelperExe().wstring())), "Described \"Helper\"");
    EXPECT_EQ(services.describedName("C:\\no\\such\\program.exe"), std::nullopt);
    // A missing file still gets a name, and only the last extension is dropped: "program.v2.exe"
    // becomes "program.v2".
    EXPECT_EQ(handler.displayName("C:\\no\\such\\program.v2.exe"), "program.v2");
}

TEST(ResolveExecutable, ArgumentErrorsMissingFilesAndRealOnes) {
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    struct Case {
        const char *what;
        EncodableValue arguments;
        const char *message;
    };
    // A missing value and a list both count as missing arguments; a map without "path" is a
    // missing path; a number or an empty string is an invalid path. Every case is an error with
    // the same code.
    const Case errors[] = {
        {"no arguments", EncodableValue(), "Missing arguments"},
        {"a list", EncodableList{EncodableValue("C:\\x.exe")}, "Missing arguments"},
        {"no path", args({{"other", EncodableValue("x")}}), "Missing path"},
        {"a number", args({{"path", EncodableValue(42)}}), "Invalid path"},
        {"empty", args({{"path", EncodableValue("")}}), "Invalid path"},
    };
    for (const Case &c : errors) {
        const MethodResult r = handler.handle({"resolve_executable", c.arguments});
        EXPECT_EQ(r.kind, MethodResult::Kind::Error) << c.what;
        EXPECT_EQ(r.errorCode, "RESOLVE_ERROR") << c.what;
        EXPECT_EQ(r.errorMessage, c.message) << c.what;
    }

    // A file that does not exist is not an error: the call succeeds with a null value.
    const MethodResult missing =
        handler.handle({"resolve_executable", args({{"path", EncodableValue("C:\\no\\such\\file.exe")}})});
    EXPECT_EQ(missing.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(missing.value.isNull());

    // The same file written three ways resolves to its one normalised path.
    const std::wstring own = ownExecutablePathW();
    std::wstring slashes = own;
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    std::wstring upper = own;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    WindowsPlatformServices services;
    // Forward slashes, upper case and the "\\?\" prefix must each resolve to the exact spelling of
    // the file as it exists, with no prefix left on the result.
    for (const std::wstring &written : {own, slashes, upper, L"\\\\?\\" + own}) {
        const auto resolved = services.resolvePath(narrow(written));
        ASSERT_TRUE(resolved.has_value()) << narrow(written);
        EXPECT_EQ(*resolved, narrow(own)) << narrow(written);
        EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
    }
    // Given the upper-cased path, the handler answers with JSON holding the file's own spelling
    // and its display name.
    const MethodResult real = handler.handle({"resolve_executable", args({{"path", EncodableValue(narrow(upper))}})});
    ASSERT_TRUE(real.value.is<std::string>());
    EXPECT_EQ(real.value.as<std::string>(), "{\"path\":" + jsonString(narrow(own)) + ",\"name\":\"Nimbra VPN\"}");

    // Only files are programs: a folder, however written, is none.
    const std::wstring folder = testsDir().wstring();
    // The tests folder with and without a trailing backslash, a drive root and the Windows folder
    // all resolve to nothing, and the handler answers null with success for each.
    for (const std::wstring &written : {folder, folder + L"\\", std::wstring(L"C:\\"), std::wstring(L"C:\\windows")}) {
        EXPECT_EQ(services.resolvePath(narrow(written)), std::nullopt) << narrow(written);
        const MethodResult none = handler.handle({"resolve_executable", args({{"path", EncodableValue(narrow(written))}})});
        EXPECT_EQ(none.kind, MethodResult::Kind::Success) << narrow(written);
        EXPECT_TRUE(none.value.isNull()) << narrow(written);
    }
}

namespace {

// The usual two-call pattern: the first call with a null buffer only reports the size, the second
// decodes into a buffer of that size. Any failure gives an empty vector, which later size checks
// fail on.
std::vector<std::uint8_t> fromBase64(const std::string &text) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                              nullptr, nullptr))
        return {};
    // The second call updates size to the bytes actually written, so the vector is trimmed to
    // that.
    bytes.resize(size);
    return bytes;
}

// Reads four bytes starting at `at` as one big-endian number, as PNG stores its integers; bytes 00
// 00 00 20 give 32. The caller must ensure at + 3 is in range.
std::uint32_t bigEndian32(const std::vector<std::uint8_t> &b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The PNG decoded by GDI+; the pixel at (x, y) as ARGB.
std::optional<std::uint32_t> pngPixel(const std::vector<std::uint8_t> &png, int x, int y) {
    // The stream owns its memory (the TRUE argument) and frees it when released.
    IStream *stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) || !stream) return std::nullopt;
    ULONG written = 0;
    stream->Write(png.data(), static_cast<ULONG>(png.size()), &written);
    // Writing left the position at the end; it is moved back to the start so GDI+ decodes from the
    // first byte.
    stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    Gdiplus::GpBitmap *bitmap = nullptr;
    std::optional<std::uint32_t> pixel;
    // A decode or pixel-read failure leaves pixel empty; the bitmap is disposed only when it was
    // created, and the stream is released in every case after it exists.
    if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &bitmap) == Gdiplus::Ok) {
        Gdiplus::ARGB argb = 0;
        if (Gdiplus::DllExports::GdipBitmapGetPixel(bitmap, x, y, &argb) == Gdiplus::Ok) pixel = argb;
        Gdiplus::DllExports::GdipDisposeImage(bitmap);
    }
    stream->Release();
    return pixel;
}

}  // namespace

TEST(PackageIcon, IsAPngOfTheProgramsIconInOneLineOfBase64) {
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    const std::string own = narrow(ownExecutablePathW());
    const MethodResult r = handler.handle({"get_package_icon", args({{"packageName", EncodableValue(own)}})});
    ASSERT_EQ(r.kind, MethodResult::Kind::Success) << r.errorCode << ": " << r.errorMessage;
    const std::string base64 = r.value.as<std::string>();
    EXPECT_EQ(base64.find_first_of("\r\n"), std::string::npos) << "one line";
    const std::vector<std::uint8_t> png = fromBase64(base64);
    // 33 bytes is the smallest PNG prefix read here: the 8-byte signature, then the first chunk's
    // 4-byte length, 4-byte type and 13 bytes of IHDR data, plus its 4-byte CRC.
    ASSERT_GE(png.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(std::memcmp(png.data(), signature, sizeof signature), 0);
    // Bytes 12 to 15 are the first chunk's type, which PNG requires to be IHDR; its width and
    // height follow at offsets 16 and 20.
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    const std::uint32_t width = bigEndian32(png, 16);
    const std::uint32_t height = bigEndian32(png, 20);
    // The icon is rendered at the system's standard icon size in both directions.
    EXPECT_EQ(width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXICON)));
    EXPECT_EQ(height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYICON)));

    // Our icon is a disc: its corner keeps the icon's transparency, its edge is opaque.
    const auto corner = pngPixel(png, 0, 0);
    // Near the top edge, half way across: for a 32-pixel icon the point (16, 2), which lies inside
    // a disc filling the square.
    const auto edge = pngPixel(png, static_cast<int>(width) / 2, 2);
    ASSERT_TRUE(corner && edge);
    // The top byte of ARGB is alpha: 0 is fully transparent, 0xFF fully opaque.
    EXPECT_EQ(*corner >> 24, 0u) << std::hex << *corner;
    EXPECT_EQ(*edge >> 24, 0xFFu) << std::hex << *edge;

    // Cached: the same text again.
    const MethodResult again = handler.handle({"get_package_icon", args({{"packageName", EncodableValue(own)}})});
    EXPECT_EQ(again.value.as<std::string>(), base64);

    // A program without an icon of its own still gets the shell's icon for programs.
    const MethodResult plain = handler.handle(
        {"get_package_icon", args({{"packageName", EncodableValue(narrow(helperExe().wstring()))}})});
    // Either result is accepted, since the shell may not supply a default icon; a success must
    // decode to a PNG (byte 1 is 'P') and a failure must carry the handler's own message.
    if (plain.kind == MethodResult::Kind::Success) {
        EXPECT_EQ(fromBase64(plain.value.as<std::string>()).at(1), 'P');
    } else {
        std::cout << "Wine's shell has no icon for a program without one: " << plain.errorMessage << "\n";
        EXPECT_EQ(plain.errorMessage, "Failed to extract icon");
    }

    // A file that does not exist has no icon and gives the icon error, not an empty success.
    const MethodResult missing =
        handler.handle({"get_package_icon", args({{"packageName", EncodableValue("C:\\no\\such\\file.exe")}})});
    EXPECT_EQ(missing.errorCode, "ICON_ERROR");
    EXPECT_EQ(missing.errorMessage, "Failed to extract icon");
}

namespace {

// Only Wine's ntdll exports wine_get_version, so finding that symbol tells Wine from Windows.
bool isWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A text value of the user's Internet Settings key, empty when there is none.
std::wstring registryText(const wchar_t *name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", name,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    return value;
}

// The default connection's proxy as InternetQueryOption reports it.
struct ConnectionProxy {
    // The PROXY_TYPE_* bits of the connection.
    DWORD flags = 0;
    // Each text is empty when WinINet reported no string for it, which is distinct from an empty
    // string.
    std::optional<std::wstring> server;
    std::optional<std::wstring> bypass;
    std::optional<std::wstring> autoconfigUrl;
    // Whole-value equality lets a test compare every option at once against the user's saved
    // settings.
    bool operator==(const ConnectionProxy &) const = default;
};

// Lets gtest print a ConnectionProxy in failure messages, writing "(none)" for a text that was not
// reported.
std::ostream &operator<<(std::ostream &out, const ConnectionProxy &p) {
    const auto text = [](const std::optional<std::wstring> &value) { return value ? narrow(*value) : std::string("(none)"); };
    return out << "flags " << p.flags << ", server " << text(p.server) << ", bypass " << text(p.bypass) << ", PAC "
               << text(p.autoconfigUrl);
}

std::optional<ConnectionProxy> readProxy() {
    // One entry per option to query; WinINet fills each entry's value in place.
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    // The size of the list, passed in and updated by the call.
    DWORD size = sizeof list;
    // A null handle queries the default connection's settings rather than those of an open
    // session.
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
    ConnectionProxy p;
    p.flags = options[0].Value.dwValue;
    std::optional<std::wstring> *texts[] = {&p.server, &p.bypass, &p.autoconfigUrl};
    for (int i = 0; i < 3; ++i) {
        // WinINet allocates each returned string; it is copied and then freed with GlobalFree, as
        // WinINet requires for these options.
        if (!options[i + 1].Value.pszValue) continue;
        *texts[i] = options[i + 1].Value.pszValue;
        GlobalFree(options[i + 1].Value.pszValue);
    }
    return p;
}

// The user's own proxy as the Internet Options dialog would leave it: a PAC address and a
// manual server with its exceptions.
bool setUsersOwnProxy() {
    std::wstring server = L"proxy.corp.example:3128";
    std::wstring bypass = L"*.corp.example;<local>";
    std::wstring pac = L"http://wpad.corp.example/proxy.pac";
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    // The combination the Internet Options dialog leaves when both a PAC address and a manual
    // server are set: direct, manual proxy and automatic configuration URL.
    options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    // The option structure takes non-const pointers, so the strings are locals whose data() stays
    // valid until the call returns.
    options[1].Value.pszValue = server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = pac.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) return false;
    // Wine 8 keeps only the server and whether it is on from that call; it reads the PAC
    // address and the exceptions from the values the settings dialog writes, so the user's
    // go there too (Windows reads its own per-connection record and ignores the copies).
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_SET_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    // The size passed includes the terminating null, as the registry expects for REG_SZ values, in
    // bytes.
    const auto setText = [key](const wchar_t *name, const std::wstring &value) {
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    };
    const bool written = setText(L"AutoConfigURL", pac) && setText(L"ProxyOverride", bypass);
    RegCloseKey(key);
    // Tells WinINet the settings changed, so later queries read the new ones.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    // The option call already succeeded; false here means the registry copies were not both
    // written.
    return written;
}

// Only its presence marks a run as the child client; the child test skips when it is unset.
constexpr char kProxyChildVariable[] = "NIMBRA_PROXY_CHILD_FILE";

// A fixed path under the temporary folder, so this process and its child client use the same
// restore record.
fs::path restoreFile() { return fs::temp_directory_path() / L"nimbra-proxy-test" / L"saved_system_proxy.json"; }

// "bypass" is added only when given, so a call without it tests the handler's handling of a
// missing exception list.
EncodableValue setArgs(const std::string &server, const std::optional<std::string> &bypass = std::nullopt) {
    EncodableMap map{{EncodableValue("server"), EncodableValue(server)},
                     {EncodableValue("restore_file"), EncodableValue(narrow(restoreFile().wstring()))}};
    if (bypass) map.emplace(EncodableValue("bypass"), EncodableValue(*bypass));
    return map;
}

// The clear call needs only the restore file.
EncodableValue restoreArgs() { return args({{"restore_file", EncodableValue(narrow(restoreFile().wstring()))}}); }

// Another client, run as a child of this program: it puts its proxy in and stays until
// told to go or killed, never putting anything back.
class ProxyClient {
public:
    ProxyClient() {
        // Event names come from this process's id, so only one client runs at a time per test
        // process.
        const std::string stem = "nimbra-proxy-client-" + std::to_string(GetCurrentProcessId());
        ready_ = CreateEventA(nullptr, TRUE, FALSE, (stem + "-ready").c_str());
        quit_ = CreateEventA(nullptr, TRUE, FALSE, (stem + "-quit").c_str());
        // Set on this process before CreateProcessW, so the child inherits both variables; the
        // file variable is removed again once the child has started.
        SetEnvironmentVariableW(widen(kProxyChildVariable).c_str(), restoreFile().wstring().c_str());
        SetEnvironmentVariableA("NIMBRA_PROXY_CHILD_EVENTS", stem.c_str());
        const std::wstring exe = ownExecutablePathW();
        // Runs this same test executable limited to the child test, which acts as the other
        // client.
        std::wstring command = L"\"" + exe + L"\" --gtest_filter=SystemProxyChild.*";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) {
            CloseHandle(process_.hThread);
            HANDLE waits[] = {ready_, process_.hProcess};
            // Waits for either the child's ready signal or its exit; only the ready event coming
            // first (WAIT_OBJECT_0) counts as started, so a child that dies early fails the check
            // instead of hanging it.
            started_ = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
        }
        SetEnvironmentVariableW(widen(kProxyChildVariable).c_str(), nullptr);
    }
    // Ends the child if it is still running, then closes the handles.
    ~ProxyClient() {
        if (process_.hProcess) {
            TerminateProcess(process_.hProcess, 9);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(ready_);
        CloseHandle(quit_);
    }
    bool started() const { return started_; }
    // The way a crash ends it: nothing of its own runs after.
    void kill() {
        // Waits until the child is gone, so the proxy state read next is the state a dead client
        // left behind.
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, 30000);
    }

private:
    HANDLE ready_ = nullptr;
    HANDLE quit_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

}  // namespace

// The other client's side. It sets its proxy through the handler, then signals ready and waits up
// to a minute on the quit event. The parent never sets that event, so the child stays until
// terminated or the minute passes.
TEST(SystemProxyChild, Client) {
    wchar_t file[MAX_PATH] = {};
    // Run directly by the test runner, this test skips; only a child started by ProxyClient has
    // the variable.
    if (!GetEnvironmentVariableW(widen(kProxyChildVariable).c_str(), file, MAX_PATH)) GTEST_SKIP() << "runs only as a child";
    char events[256] = {};
    ASSERT_TRUE(GetEnvironmentVariableA("NIMBRA_PROXY_CHILD_EVENTS", events, sizeof events));
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    const MethodResult set = handler.handle({"set_system_proxy", setArgs("127.0.0.1:7890", "<local>")});
    ASSERT_EQ(set.kind, MethodResult::Kind::Success) << set.errorMessage;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(events) + "-ready").c_str());
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, (std::string(events) + "-quit").c_str());
    ASSERT_TRUE(ready && quit);
    SetEvent(ready);
    WaitForSingleObject(quit, 60000);
}

TEST(SystemProxy, TheUsersOwnSettingsComeBackAfterADisconnectAndAfterACrash) {
    // Starts from no saved record, so the first set records the user's own settings rather than
    // stale ones.
    fs::create_directories(restoreFile().parent_path());
    fs::remove(restoreFile());
    ASSERT_TRUE(setUsersOwnProxy()) << GetLastError();
    // The baseline every later restore is compared against.
    const auto users = readProxy();
    ASSERT_TRUE(users.has_value()) << "InternetQueryOptionW failed: " << GetLastError();
    std::cout << "the user's proxy reads back as: " << *users << "\n";
    // Wine on Linux never reports a PAC address (it has no source for one there); Windows does.
    if (users->autoconfigUrl || !isWine())
        ASSERT_EQ(users->autoconfigUrl, std::wstring(L"http://wpad.corp.example/proxy.pac"));
    const auto usersPac = [] { return registryText(L"AutoConfigURL"); };
    // The registry copy of the PAC address is checked separately, since Wine reads it from there.
    ASSERT_EQ(usersPac(), L"http://wpad.corp.example/proxy.pac");
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());

    struct Case {
        const char *what;
        EncodableValue arguments;
        const char *message;
    };
    // Each bad call must be refused before anything changes: no server, an empty or non-text
    // server, and a valid server with no restore file to save the user's settings in.
    const Case errors[] = {
        {"no arguments", EncodableValue(), "Missing arguments"},
        {"no server", args({{"bypass", EncodableValue("x")}}), "Invalid server"},
        {"empty server", args({{"server", EncodableValue("")}}), "Invalid server"},
        {"a number", args({{"server", EncodableValue(8080)}}), "Invalid server"},
        {"nowhere to save the user's", args({{"server", EncodableValue("127.0.0.1:1")}}), "Missing restore_file"},
    };
    for (const Case &c : errors) {
        const MethodResult r = handler.handle({"set_system_proxy", c.arguments});
        EXPECT_EQ(r.errorCode, "PROXY_ERROR") << c.what;
        EXPECT_EQ(r.errorMessage, c.message) << c.what;
    }
    // Compares every option, so a partly applied refused call would show up here.
    EXPECT_EQ(readProxy(), users) << "a refused call changes nothing";

    // A connect and a disconnect.
    MethodResult r = handler.handle({"set_system_proxy", setArgs("127.0.0.1:2080", "localhost;127.*;<local>")});
    ASSERT_EQ(r.kind, MethodResult::Kind::Success) << r.errorMessage;
    EXPECT_EQ(r.value, EncodableValue(true));
    auto now = readProxy();
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->flags & PROXY_TYPE_PROXY) << now->flags;
    EXPECT_EQ(now->server, std::wstring(L"127.0.0.1:2080"));
    EXPECT_TRUE(fs::exists(restoreFile()));
    // The clear restores the user's flags, server, exceptions and PAC address, and removes the
    // restore file.
    r = handler.handle({"clear_system_proxy", restoreArgs()});
    ASSERT_EQ(r.kind, MethodResult::Kind::Success) << r.errorMessage;
    EXPECT_EQ(readProxy(), users) << "after the disconnect";
    EXPECT_EQ(usersPac(), L"http://wpad.corp.example/proxy.pac");
    EXPECT_FALSE(fs::exists(restoreFile()));

    // Without "bypass" the list is set empty, not left as it was.
    r = handler.handle({"set_system_proxy", setArgs("127.0.0.1:7890")});
    ASSERT_EQ(r.kind, MethodResult::Kind::Success);
    now = readProxy();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->server, std::wstring(L"127.0.0.1:7890"));
    // Wine 8 does not write the list through WinINet; it keeps reporting the user's.
    if (!isWine()) EXPECT_EQ(now->bypass.value_or(L""), L"");
    // Cleared again so the next part starts from the user's settings.
    handler.handle({"clear_system_proxy", restoreArgs()});
    EXPECT_EQ(readProxy(), users);

    // Another client's proxy: a start of this one leaves it alone while that client runs,
    // and puts the user's back once it has died without doing so itself.
    {
        ProxyClient other;
        ASSERT_TRUE(other.started());
        // The child's proxy, set with the same server the child test uses.
        const auto theirs = readProxy();
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->server, std::wstring(L"127.0.0.1:7890"));
        // The child wrote the restore record at the shared path and is still running; a clear from
        // this process is expected to leave that child's proxy in place.
        r = handler.handle({"clear_system_proxy", restoreArgs()});
        ASSERT_EQ(r.kind, MethodResult::Kind::Success) << r.errorMessage;
        EXPECT_EQ(readProxy(), theirs) << "the running client's proxy stays";
        // Terminated without running any of its own code, as a crash would end it.
        other.kill();
        EXPECT_EQ(readProxy(), theirs) << "a crash puts nothing back";
        // With that client gone, the next clear is expected to put the user's settings back from
        // the record it left and remove the file.
        r = handler.handle({"clear_system_proxy", restoreArgs()});
        ASSERT_EQ(r.kind, MethodResult::Kind::Success) << r.errorMessage;
        EXPECT_EQ(readProxy(), users) << "the next start after the crash";
        EXPECT_EQ(usersPac(), L"http://wpad.corp.example/proxy.pac");
        EXPECT_FALSE(fs::exists(restoreFile()));
    }
    // Removes the test's folder so a later run starts from nothing.
    fs::remove_all(restoreFile().parent_path());
}

TEST(NativeLogPath, FollowsTheVersionResourceUnderRoamingAppData) {
    PWSTR roaming = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
    const fs::path base(roaming);
    CoTaskMemFree(roaming);

    const fs::path own = nativeLogPathFor(ownExecutablePathW());
    // The log lives under roaming application data, in a folder named from the version resource's
    // company and then product, with a fixed file name.
    EXPECT_EQ(own, base / L"Nimbra" / L"Nimbra VPN" / L"windows_native.log");
    EXPECT_TRUE(fs::is_directory(own.parent_path())) << "the folders are created";
    // The path the process uses for its own log is the one derived from its own executable.
    EXPECT_EQ(processNativeLogPath(), own);

    // Without version resource names there is nowhere to put the log, so the path is empty and
    // logging is off.
    EXPECT_TRUE(nativeLogPathFor(helperExe().wstring()).empty()) << "no version resource: logging is off";
    EXPECT_TRUE(nativeLogPathFor(describedHelperExe().wstring()).empty()) << "no CompanyName nor ProductName";

    // The channel reads the process's log.
    NativeLog::setProcessPath(own);
    // The tick count makes the line unique, so an older run's line in the same log cannot satisfy
    // the check.
    const std::string marker = "test line " + std::to_string(GetTickCount64());
    NativeLog::process().appendLine(marker);
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    const MethodResult tail = handler.handle({"get_native_log", {}});
    NativeLog::setProcessPath({});
    ASSERT_TRUE(tail.value.is<std::string>());
    // The tail returns each logged line indented by two spaces and ended by a newline.
    EXPECT_NE(tail.value.as<std::string>().find("  " + marker + "\n"), std::string::npos);
}

namespace {

// Answers the next common item dialog of this thread as a user would: types `text` into
// its file name box (when given) and presses OK, or presses Cancel. A CBT hook sees the
// dialog when it is activated, so nothing waits for time to pass.
class DialogAnswer {
public:
    // The answer and the recorded texts are static because the hook procedure gets no object
    // pointer; so only one DialogAnswer may exist at a time, and each new one resets what was
    // seen. The hook covers this thread only, where the handler shows its modal dialog.
    explicit DialogAnswer(std::optional<std::wstring> text) {
        text_ = std::move(text);
        seen_.clear();
        hook_ = SetWindowsHookExW(WH_CBT, &DialogAnswer::hook, nullptr, GetCurrentThreadId());
    }
    ~DialogAnswer() { UnhookWindowsHookEx(hook_); }
    DialogAnswer(const DialogAnswer &) = delete;
    DialogAnswer &operator=(const DialogAnswer &) = delete;

    // The dialog's child window classes, when it had no file name box.
    static std::wstring seen() { return seen_; }
    // What the file name box held before it was typed over.
    static std::wstring suggested() { return suggested_; }

private:
    // HCBT_ACTIVATE's wparam is the window being activated; the reply is posted rather than sent,
    // so the dialog handles it after its activation completes.
    static LRESULT CALLBACK hook(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HCBT_ACTIVATE) {
            HWND dialog = reinterpret_cast<HWND>(wparam);
            wchar_t name[64] = {};
            GetClassNameW(dialog, name, 64);
            // "#32770" is the system dialog class; any other window being activated is ignored.
            if (std::wstring(name) == L"#32770") {
                if (!text_) {
                    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                } else if (HWND edit = fileNameBox(dialog)) {
                    wchar_t shown[MAX_PATH] = {};
                    GetWindowTextW(edit, shown, MAX_PATH);
                    suggested_ = shown;
                    SetWindowTextW(edit, text_->c_str());
                    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
                } else {
                    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                }
            }
        }
        // Passes every event on, so other hooks still run.
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    // Enumerates the dialog's child windows, descendants included, and returns the first visible
    // Edit control. Each class seen before it is appended to seen_ for failure messages; returning
    // FALSE stops the enumeration at the match.
    static HWND fileNameBox(HWND dialog) {
        HWND found = nullptr;
        EnumChildWindows(
            dialog,
            [](HWND child, LPARAM out) -> BOOL {
                wchar_t name[64] = {};
                GetClassNameW(child, name, 64);
                seen_ += std::wstring(name) + L" ";
                if (std::wstring(name) == L"Edit" && (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE)) {
                    *reinterpret_cast<HWND *>(out) = child;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }

    // The thread's CBT hook, removed in the destructor.
    HHOOK hook_ = nullptr;
    // Empty means cancel; otherwise the text typed before pressing OK.
    static inline std::optional<std::wstring> text_;
    static inline std::wstring seen_;
    static inline std::wstring suggested_;
};

}  // namespace

TEST(Dialogs, PickAnExecutableOrASavePathAndNullWhenCancelled) {
    // Wine's item dialogs crash when the user's folders are links to a home that has gone
    // (a prefix made under another run's temporary home): say so rather than crash.
    for (const GUID &id : {FOLDERID_Desktop, FOLDERID_Documents}) {
        // Asks the shell where each folder is; a path that is not a directory fails with a message
        // naming it.
        PWSTR path = nullptr;
        ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)));
        const fs::path folder(path);
        CoTaskMemFree(path);
        ASSERT_TRUE(fs::is_directory(folder)) << narrow(folder.wstring()) << " is missing from the Wine prefix";
    }
    NimbraPlatformHandler handler(std::make_shared<WindowsPlatformServices>());
    {
        // Cancelling either dialog is not an error: each call succeeds with a null value.
        DialogAnswer cancel(std::nullopt);
        const MethodResult r = handler.handle({"pick_executable", {}});
        EXPECT_EQ(r.kind, MethodResult::Kind::Success);
        EXPECT_TRUE(r.value.isNull());
    }
    {
        DialogAnswer cancel(std::nullopt);
        const MethodResult r = handler.handle({"pick_save_path", args({{"file_name", EncodableValue("logs.txt")}})});
        EXPECT_EQ(r.kind, MethodResult::Kind::Success);
        EXPECT_TRUE(r.value.isNull());
    }
    {
        // The chosen program is resolved and named.
        DialogAnswer choose(helperExe().wstring());
        const MethodResult r = handler.handle({"pick_executable", {}});
        ASSERT_TRUE(r.value.is<std::string>()) << "dialog children: " << narrow(DialogAnswer::seen());
        EXPECT_EQ(r.value.as<std::string>(), "{\"path\":" + jsonString(narrow(helperExe().wstring())) +
                                                 ",\"name\":\"tst_win_helper\"}");
    }
    {
        // A name without extension gets "txt".
        const fs::path folder = fs::temp_directory_path();
        const std::wstring stem = L"nimbra-save-" + std::to_wstring(GetCurrentProcessId());
        // A full path with no extension is typed; the result must be that path with ".txt" added.
        DialogAnswer choose((folder / stem).wstring());
        const MethodResult r = handler.handle({"pick_save_path", args({{"file_name", EncodableValue("logs.txt")}})});
        ASSERT_TRUE(r.value.is<std::string>()) << "dialog children: " << narrow(DialogAnswer::seen());
        EXPECT_EQ(fs::path(widen(r.value.as<std::string>())), folder / (stem + L".txt"));
        // The name passed as file_name was shown in the box before it was typed over.
        EXPECT_EQ(DialogAnswer::suggested(), L"logs.txt") << "the suggested name is offered";
    }
}
