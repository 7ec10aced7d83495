// The host's platform-neutral pieces. Built twice: natively, and with MinGW-w64 to run
// under Wine, so the Windows host is checked with the same cases.
#include "common/json_text.h"
#include "common/native_log.h"
#include "common/nimbra_platform_handler.h"
#include "common/system_proxy_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

using namespace nimbra::host;
namespace fs = std::filesystem;

namespace {

// The steady-clock count in the name keeps directories from separate runs apart; the directory and
// its parents are created at once.
fs::path freshDir(const std::string &name) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path dir = fs::temp_directory_path() / ("nimbra-host-" + name + "-" + std::to_string(stamp));
    fs::create_directories(dir);
    return dir;
}

// Truncates any existing file, so a size of 0 leaves an empty file.
void writeBytes(const fs::path &path, std::size_t size, char fill = 'x') {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(size, fill);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(JsonText, EscapesQuotesTabsAndControlBytesAndKeepsUtf8) {
    EXPECT_EQ(jsonString("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(jsonString("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(jsonString(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
    // A std::string of length 1 is needed because a "\0" literal would convert to an empty string.
    EXPECT_EQ(jsonString(std::string(1, '\0')), R"("\u0000")");
    EXPECT_EQ(jsonString("Ё\x7f/"), "\"Ё\x7f/\"");
}

// A log line is a 23-byte timestamp, two spaces, the text and a newline. With 1048577 bytes
// already present, the file is deleted before the append, leaving 23 + 2 + 17 + 1 = 43 bytes.
TEST(NativeLog, SizeRuleDeletesOnlyFilesLargerThanOneMebibyte) {
    const fs::path dir = freshDir("size");
    const NativeLog log(dir / "windows_native.log");

    writeBytes(log.path(), 1048577);
    log.appendLine("after a full file");
    const std::string restarted = readAll(log.path());
    EXPECT_EQ(restarted.size(), 23u + 2 + 17 + 1) << "the oversized file is deleted and starts again";
    EXPECT_EQ(restarted.substr(23), "  after a full file\n");

    // With exactly 1048576 bytes the file is not deleted, so the 27-byte line for "x" is added to
    // it.
    writeBytes(log.path(), 1048576);
    log.appendLine("x");
    EXPECT_EQ(fs::file_size(log.path()), 1048576u + 23 + 2 + 1 + 1) << "exactly 1 MiB is appended to";
    fs::remove_all(dir);
}

TEST(NativeLog, LinesCarryTheLocalTimeStamp) {
    const fs::path dir = freshDir("stamp");
    const NativeLog log(dir / "windows_native.log");
    log.appendLine("runner: starting");
    const std::string line = readAll(log.path());
    ASSERT_EQ(line.size(), 23u + 2 + 16 + 1);
    // The separators at offsets 4, 7, 10, 13, 16 and 19 give the 23-byte layout YYYY-MM-DD
    // HH:MM:SS.mmm; the digits themselves depend on the clock, so they are not checked.
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '-');
    EXPECT_EQ(line[10], ' ');
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line.substr(23), "  runner: starting\n");
    fs::remove_all(dir);
}

TEST(NativeLog, TailRules) {
    const fs::path dir = freshDir("tail");
    // An empty path gives a fixed message for reads, and appends to it do nothing.
    EXPECT_EQ(NativeLog(fs::path()).readTail(10), "(native log path could not be resolved)");
    NativeLog(fs::path()).appendLine("ignored");  // no path: nothing happens

    const NativeLog log(dir / "windows_native.log");
    EXPECT_EQ(log.readTail(10), "(windows_native.log not found)");
    writeBytes(log.path(), 0);
    EXPECT_EQ(log.readTail(10), "(windows_native.log is empty)");

    // 600 KiB plus "END" is larger than the channel's maximum. The tail is then a truncation note
    // followed by exactly kChannelTailBytes of the file's end, so it must finish with "END".
    writeBytes(log.path(), 600 * 1024, 'a');
    {
        std::ofstream out(log.path(), std::ios::binary | std::ios::app);
        out << "END";
    }
    const std::string tail = log.readTail(NativeLog::kChannelTailBytes);
    const std::string note = "(truncated: last 512 KB of 600 KB)\n";
    ASSERT_EQ(tail.size(), note.size() + NativeLog::kChannelTailBytes);
    EXPECT_EQ(tail.substr(0, note.size()), note);
    EXPECT_EQ(tail.substr(tail.size() - 3), "END");

    writeBytes(log.path(), 100, 'b');
    // At exactly the requested maximum, the file comes back whole with no note.
    EXPECT_EQ(log.readTail(100), std::string(100, 'b')) << "a file of exactly the maximum comes whole";
    fs::remove_all(dir);
}

namespace {

// Scripted operating system for the handler: answers what the test sets and records
// what the handler asked for.
class ScriptedServices final : public PlatformServices {
public:
    // Fields are public so each test can script the answers and read back the calls.
    std::vector<RunningProgram> programs;
    // The handler's own path, which the handler leaves out of the running-program list whatever
    // its case.
    std::string own = "C:\\Nimbra\\nimbra_vpn.exe";
    std::map<std::string, std::string> described;
    std::map<std::string, std::string> resolved;
    // One answer for every path; nullopt and an empty string are both failures for the handler.
    std::optional<std::string> icon;
    std::optional<std::string> picked;
    std::optional<std::string> savePath;
    std::optional<std::string> saveSuggestion;
    bool proxyOk = true;
    // Every setSystemProxy call, in order, so a test can check what reached the system and whether
    // anything did at all.
    std::vector<std::pair<std::string, std::string>> proxyCalls;
    // The desktop's proxy as the system holds it; none reads as a refusal.
    std::optional<ProxySettings> desktop = ProxySettings{};
    // This client's identity, which a set records as the owner; running holds the identities of
    // clients still alive, and the keeper consults both at clear.
    std::string identity = "100:1";
    std::set<std::string> running{"100:1"};
    // These counters grow on each lookup, so an unchanged count after a repeated request shows the
    // handler answered from its cache.
    int describeCalls = 0;
    int iconCalls = 0;

    std::string nativeLogTail(std::size_t maxBytes) override { return "tail " + std::to_string(maxBytes); }
    std::vector<RunningProgram> runningPrograms() override { return programs; }
    std::string ownExecutablePath() override { return own; }
    std::string pathKey(const std::string &path) override {
        std::string key = path;
        // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F; "C:\A.EXE"
        // and "c:\a.exe" give the same key.
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }
    // The scripted names are ASCII: lower-cased bytes are their order.
    int compareNames(const std::string &a, const std::string &b) override { return pathKey(a).compare(pathKey(b)); }
    std::optional<std::string> describedName(const std::string &path) override {
        ++describeCalls;
        const auto it = described.find(path);
        if (it == described.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> resolvePath(const std::string &path) override {
        const auto it = resolved.find(path);
        if (it == resolved.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> iconPngBase64(const std::string &) override {
        ++iconCalls;
        return icon;
    }
    std::optional<std::string> pickExecutable() override { return picked; }
    std::optional<std::string> pickSavePath(const std::optional<std::string> &suggested) override {
        // Records what the handler passed, so a test can tell a missing suggestion from a given
        // one.
        saveSuggestion = suggested;
        return savePath;
    }
    bool setSystemProxy(const std::string &server, const std::string &bypass) override {
        proxyCalls.emplace_back(server, bypass);
        // Fails when scripted to, or when the desktop's settings are unreadable, leaving the
        // settings untouched.
        if (!proxyOk || !desktop) return false;
        // On success the desktop holds exactly the manual server and bypass, which the keeper test
        // compares with its ours value.
        desktop = ProxySettings{{"mode", "manual"}, {"server", server}, {"bypass", bypass}};
        return true;
    }
    std::optional<ProxySettings> readProxySettings() override { return desktop; }
    bool writeProxySettings(const ProxySettings &settings) override {
        if (!proxyOk || !desktop) return false;
        desktop = settings;
        return true;
    }
    std::string processIdentity() override { return identity; }
    bool processRunning(const std::string &name) override { return running.count(name) > 0; }
};

EncodableValue args(std::initializer_list<std::pair<const char *, EncodableValue>> members) {
    EncodableMap map;
    // Unlike the Linux file's helper, this one passes the key pointer straight to EncodableValue.
    for (const auto &[k, v] : members) map.emplace(EncodableValue(k), v);
    return map;
}

void expectError(const MethodResult &r, const std::string &code, const std::string &message) {
    EXPECT_EQ(r.kind, MethodResult::Kind::Error);
    EXPECT_EQ(r.errorCode, code);
    EXPECT_EQ(r.errorMessage, message);
}

}  // namespace

TEST(NimbraPlatformHandler, RunningProgramsAreDedupedByCaseFilteredSortedAndEscaped) {
    auto os = std::make_shared<ScriptedServices>();
    // Of the two Zed entries, which differ only in case, the first is kept. The empty path and the
    // host itself are dropped.
    os->programs = {
        {"C:\\Apps\\Zed\\zed.exe", false},
        {"C:\\NIMBRA\\NIMBRA_VPN.EXE", false},  // the host itself, in another case
        {"C:\\Windows\\System32\\svchost.exe", true},
        {"c:\\apps\\zed\\ZED.exe", false},       // the same program again
        {"C:\\Apps\\tab\there\\\"q\".exe", false},
        {"", false},
    };
    os->described["C:\\Apps\\Zed\\zed.exe"] = " \tAlpha Editor\r\n";
    os->described["C:\\Windows\\System32\\svchost.exe"] = "   ";  // blank: falls back to the file name
    NimbraPlatformHandler handler(os);
    const MethodResult r = handler.handle({"get_installed_packages", {}});
    ASSERT_EQ(r.kind, MethodResult::Kind::Success);
    // Names are trimmed and sorted by compareNames: '"' (0x22) sorts before 'a', and "alpha
    // editor" before "svchost". The tab and the quotes in the path come out JSON-escaped.
    EXPECT_EQ(r.value.as<std::string>(),
              "[{\"package-name\":\"C:\\\\Apps\\\\tab\\there\\\\\\\"q\\\".exe\",\"name\":\"\\\"q\\\"\",\"is-system-app\":false},"
              "{\"package-name\":\"C:\\\\Apps\\\\Zed\\\\zed.exe\",\"name\":\"Alpha Editor\",\"is-system-app\":false},"
              "{\"package-name\":\"C:\\\\Windows\\\\System32\\\\svchost.exe\",\"name\":\"svchost\",\"is-system-app\":true}]");

    const int asked = os->describeCalls;
    handler.handle({"get_installed_packages", {}});
    // The names were already cached by the first request, so the repeat must not ask describedName
    // again.
    EXPECT_EQ(os->describeCalls, asked) << "display names are cached for the life of the process";

    os->programs.clear();
    EXPECT_EQ(handler.handle({"get_installed_packages", {}}).value.as<std::string>(), "[]");
}

TEST(NimbraPlatformHandler, DisplayNameFallsBackToTheFileNameWithoutItsLastExtension) {
    auto os = std::make_shared<ScriptedServices>();
    NimbraPlatformHandler handler(os);
    // Only the last extension goes: "tool.v2.exe" gives "tool.v2", while a name that starts with a
    // dot and has no other dot, such as ".hidden", is kept whole.
    EXPECT_EQ(handler.displayName("C:\\x\\tool.v2.exe"), "tool.v2");
    EXPECT_EQ(handler.displayName("/usr/bin/.hidden"), ".hidden");
    EXPECT_EQ(handler.displayName("/usr/bin/firefox"), "firefox");
    // Either slash counts as a separator, and the last one present wins.
    EXPECT_EQ(handler.displayName("C:/mixed\\slash/app.EXE"), "app");
}

TEST(NimbraPlatformHandler, ResolveExecutableChecksItsArguments) {
    auto os = std::make_shared<ScriptedServices>();
    os->resolved["c:\\progra~1\\app.exe"] = "C:\\Program Files\\app.exe";
    NimbraPlatformHandler handler(os);
    expectError(handler.handle({"resolve_executable", {}}), "RESOLVE_ERROR", "Missing arguments");
    // A list is not a map, so it is reported the same way as no arguments at all.
    expectError(handler.handle({"resolve_executable", EncodableList{}}), "RESOLVE_ERROR", "Missing arguments");
    expectError(handler.handle({"resolve_executable", args({{"other", "x"}})}), "RESOLVE_ERROR", "Missing path");
    expectError(handler.handle({"resolve_executable", args({{"path", 5}})}), "RESOLVE_ERROR", "Invalid path");
    expectError(handler.handle({"resolve_executable", args({{"path", ""}})}), "RESOLVE_ERROR", "Invalid path");

    // A path that cannot be resolved is no error: the reply is a successful null.
    const MethodResult missing = handler.handle({"resolve_executable", args({{"path", "C:\\nope.exe"}})});
    EXPECT_EQ(missing.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(missing.value.isNull());

    const MethodResult found = handler.handle({"resolve_executable", args({{"path", "c:\\progra~1\\app.exe"}})});
    // The name comes from the file name, because described has no entry for this path.
    EXPECT_EQ(found.value.as<std::string>(), R"({"path":"C:\\Program Files\\app.exe","name":"app"})");
}

TEST(NimbraPlatformHandler, PickExecutableUsesTheChosenPathWhenItCannotBeResolved) {
    auto os = std::make_shared<ScriptedServices>();
    NimbraPlatformHandler handler(os);
    EXPECT_TRUE(handler.handle({"pick_executable", {}}).value.isNull()) << "cancelled";
    os->picked = "C:\\odd\\thing.exe";
    EXPECT_EQ(handler.handle({"pick_executable", {}}).value.as<std::string>(),
              R"({"path":"C:\\odd\\thing.exe","name":"thing"})");
    // Once the picked path resolves, the reply carries the resolved path instead of the picked
    // one.
    os->resolved["C:\\odd\\thing.exe"] = "D:\\real\\thing.exe";
    EXPECT_EQ(handler.handle({"pick_executable", {}}).value.as<std::string>(),
              R"({"path":"D:\\real\\thing.exe","name":"thing"})");
}

TEST(NimbraPlatformHandler, PackageIconChecksArgumentsAndCachesByPathKey) {
    auto os = std::make_shared<ScriptedServices>();
    NimbraPlatformHandler handler(os);
    expectError(handler.handle({"get_package_icon", {}}), "ICON_ERROR", "Missing arguments");
    expectError(handler.handle({"get_package_icon", args({{"path", "x"}})}), "ICON_ERROR", "Missing packageName");
    expectError(handler.handle({"get_package_icon", args({{"packageName", true}})}), "ICON_ERROR", "Invalid packageName");
    expectError(handler.handle({"get_package_icon", args({{"packageName", "C:\\a.exe"}})}), "ICON_ERROR",
                "Failed to extract icon");
    // An empty string counts as a failure, just as nullopt does. Neither failure is cached,
    // because the same path succeeds two steps later.
    os->icon = std::string();
    expectError(handler.handle({"get_package_icon", args({{"packageName", "C:\\a.exe"}})}), "ICON_ERROR",
                "Failed to extract icon");
    os->icon = "iVBORw0K";
    EXPECT_EQ(handler.handle({"get_package_icon", args({{"packageName", "C:\\a.exe"}})}).value.as<std::string>(),
              "iVBORw0K");
    const int calls = os->iconCalls;
    os->icon.reset();
    // The upper-case path maps to the same key, so the cached reply comes back even though the
    // service now has no icon and is not called.
    EXPECT_EQ(handler.handle({"get_package_icon", args({{"packageName", "C:\\A.EXE"}})}).value.as<std::string>(),
              "iVBORw0K");
    EXPECT_EQ(os->iconCalls, calls);
}

TEST(NimbraPlatformHandler, SystemProxyArgumentsAndFailures) {
    auto os = std::make_shared<ScriptedServices>();
    NimbraPlatformHandler handler(os);
    const fs::path dir = freshDir("proxy-arguments");
    const std::string file = (dir / "saved_system_proxy.json").string();
    expectError(handler.handle({"set_system_proxy", {}}), "PROXY_ERROR", "Missing arguments");
    // A server that is empty, and one that is missing, both give "Invalid server".
    expectError(handler.handle({"set_system_proxy", args({{"server", ""}, {"restore_file", file}})}), "PROXY_ERROR", "Invalid server");
    expectError(handler.handle({"set_system_proxy", args({{"bypass", "x"}, {"restore_file", file}})}), "PROXY_ERROR", "Invalid server");
    // Without a place for the desktop's own settings they could not come back: no change.
    expectError(handler.handle({"set_system_proxy", args({{"server", "127.0.0.1:2080"}})}), "PROXY_ERROR", "Missing restore_file");
    // No argument error reaches the system.
    EXPECT_TRUE(os->proxyCalls.empty());

    const MethodResult set = handler.handle({"set_system_proxy", args({{"server", "127.0.0.1:2080"}, {"restore_file", file}})});
    EXPECT_EQ(set.value, EncodableValue(true));
    ASSERT_EQ(os->proxyCalls.size(), 1u);
    EXPECT_EQ(os->proxyCalls[0], std::make_pair(std::string("127.0.0.1:2080"), std::string()))
        << "no bypass means an empty bypass list";
    handler.handle({"set_system_proxy", args({{"server", "127.0.0.1:2080"}, {"bypass", "localhost;*.lan"}, {"restore_file", file}})});
    EXPECT_EQ(os->proxyCalls[1].second, "localhost;*.lan");
    // Clearing after our own set restores the saved settings and removes the record, so the failed
    // set below starts without a file.
    EXPECT_EQ(handler.handle({"clear_system_proxy", args({{"restore_file", file}})}).value, EncodableValue(true));

    os->proxyOk = false;
    // This message is what the handler reports for any failure of setSystemProxy, scripted or not.
    expectError(handler.handle({"set_system_proxy", args({{"server", "h:1"}, {"restore_file", file}})}), "PROXY_ERROR",
                "InternetSetOption failed");
    EXPECT_FALSE(fs::exists(file)) << "a refused set leaves nothing to restore";
    fs::remove_all(dir);
}

// The desktop's proxy is the user's: ours goes in over saved settings and leaves by
// putting them back, after a crash too, but never over a change the user made since nor
// under another running client's feet.
TEST(SystemProxyKeeper, TheUsersSettingsComeBackUnlessChangedSinceOrHeldByARunningClient) {
    const fs::path dir = freshDir("proxy-keeper");
    const std::string file = (dir / "saved_system_proxy.json").string();
    const ProxySettings user{{"mode", "auto"}, {"autoconfig_url", "http://wpad.corp/proxy.pac"}, {"server", "corp:3128"}};
    const ProxySettings ours{{"mode", "manual"}, {"server", "127.0.0.1:2080"}, {"bypass", "<local>"}};
    // Both helpers name the same record file, so a set and a later clear in one case meet at that
    // file.
    const auto set = [&](NimbraPlatformHandler &handler) {
        return handler.handle({"set_system_proxy", args({{"server", "127.0.0.1:2080"}, {"bypass", "<local>"}, {"restore_file", file}})});
    };
    const auto clear = [&](NimbraPlatformHandler &handler) {
        return handler.handle({"clear_system_proxy", args({{"restore_file", file}})});
    };
    struct Case {
        const char *what;
        // Between our set and the clear: the user, a crash, another client.
        std::function<void(ScriptedServices &)> meanwhile;
        bool restored;
        bool fileKept;
    };
    const Case cases[] = {
        {"a disconnect", [](ScriptedServices &) {}, true, false},
        {"the next start after a crash", [](ScriptedServices &os) { os.identity = "200:7"; os.running = {"200:7"}; }, true, false},
        {"a second set over ours", [&](ScriptedServices &os) { NimbraPlatformHandler again(std::shared_ptr<PlatformServices>(&os, [](auto *) {})); set(again); }, true, false},
        {"the user changed it since", [](ScriptedServices &os) { os.desktop = ProxySettings{{"mode", "none"}}; }, false, false},
        {"the user changed it, then a crash", [](ScriptedServices &os) { os.desktop = ProxySettings{{"mode", "none"}}; os.identity = "200:7"; os.running = {"200:7"}; }, false, false},
        {"another client still runs", [](ScriptedServices &os) { os.identity = "200:7"; os.running = {"100:1", "200:7"}; }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto os = std::make_shared<ScriptedServices>();
        os->desktop = user;
        NimbraPlatformHandler handler(os);
        ASSERT_EQ(set(handler).value, EncodableValue(true));
        EXPECT_EQ(os->desktop, ours);
        ASSERT_TRUE(fs::exists(file)) << "saved before the change";
        const auto saved = decodeSavedProxySettings(readAll(file));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->previous, user);
        EXPECT_EQ(saved->applied, ours);
        EXPECT_EQ(saved->owner, "100:1");
        c.meanwhile(*os);
        // Captured after meanwhile, so an unrestored desktop is expected to be whatever the case
        // left it.
        const ProxySettings before = *os->desktop;
        EXPECT_EQ(clear(handler).value, EncodableValue(true));
        EXPECT_EQ(*os->desktop, c.restored ? user : before);
        EXPECT_EQ(fs::exists(file), c.fileKept);
        // Each case must start without a record; remove does nothing if the file is already gone.
        fs::remove(file);
    }

    // Nothing saved: nothing of ours to undo, with or without a file named.
    auto os = std::make_shared<ScriptedServices>();
    os->desktop = user;
    NimbraPlatformHandler handler(os);
    EXPECT_EQ(clear(handler).value, EncodableValue(true));
    EXPECT_EQ(handler.handle({"clear_system_proxy", {}}).value, EncodableValue(true));
    EXPECT_EQ(os->desktop, user);

    // Settings that cannot be read are never replaced; a record that cannot be read is
    // reported and dropped.
    os->desktop.reset();
    // With the settings unreadable there is nothing to save, so the set stops before any system
    // call and writes no record.
    expectError(set(handler), "PROXY_ERROR", "The system proxy settings cannot be read");
    EXPECT_TRUE(os->proxyCalls.empty());
    EXPECT_FALSE(fs::exists(file));
    os->desktop = user;
    // An owner that is a number makes the record undecodable; clear reports it, deletes the file
    // and leaves the desktop as it is.
    std::ofstream(file) << "{\"owner\": 5}";
    expectError(clear(handler), "PROXY_ERROR", "The saved system proxy settings are unreadable");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(os->desktop, user);
    fs::remove_all(dir);
}

TEST(SystemProxyKeeper, RecordsRoundTripAndAnythingElseIsRefused) {
    // Quotes and a non-ASCII character in the values check that encoding and decoding preserve
    // them exactly.
    const SavedProxySettings full{"100:1", {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad/\u00e9.pac'"}}, ProxySettings{{"mode", "'manual'"}}};
    // A record with no applied settings must round-trip as nullopt and not as empty settings.
    const SavedProxySettings unfinished{"100:1", {}, std::nullopt};
    for (const SavedProxySettings &record : {full, unfinished}) EXPECT_EQ(decodeSavedProxySettings(encodeSavedProxySettings(record)), record);
    // Refused inputs include text that is not an object, a missing or non-string owner, a missing
    // or non-object previous, a non-string value, a non-object applied, and truncated JSON.
    for (const char *text : {"", "[]", "{}", "{\"owner\": 1, \"previous\": {}}", "{\"owner\": \"x\"}",
                             "{\"owner\": \"x\", \"previous\": {\"mode\": 3}}", "{\"owner\": \"x\", \"previous\": []}",
                             "{\"owner\": \"x\", \"previous\": {}, \"applied\": \"manual\"}", "{\"owner\": \"x\", \"previous\": {"})
        EXPECT_FALSE(decodeSavedProxySettings(text)) << text;
}

TEST(NimbraPlatformHandler, SavePathLogTailAndUnknownMethods) {
    auto os = std::make_shared<ScriptedServices>();
    NimbraPlatformHandler handler(os);
    EXPECT_TRUE(handler.handle({"pick_save_path", {}}).value.isNull());
    // Without a file_name argument, no suggestion is passed on, and a nullopt answer from the
    // dialog gives a null reply.
    EXPECT_FALSE(os->saveSuggestion.has_value());
    os->savePath = "C:\\logs\\report.txt";
    EXPECT_EQ(handler.handle({"pick_save_path", args({{"file_name", "report.txt"}})}).value.as<std::string>(),
              "C:\\logs\\report.txt");
    EXPECT_EQ(os->saveSuggestion, std::optional<std::string>("report.txt"));

    // The scripted tail echoes its byte limit, showing that the handler asks for 524288 bytes (512
    // KiB).
    EXPECT_EQ(handler.handle({"get_native_log", {}}).value.as<std::string>(), "tail 524288");
    // A method the handler does not know gives NotImplemented, not an error.
    EXPECT_EQ(handler.handle({"format_disk", {}}).kind, MethodResult::Kind::NotImplemented);
}
