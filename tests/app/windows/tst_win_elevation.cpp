// Administrator rights under Wine: the program's manifest asks for none, the token's
// elevation is read, arguments survive the command line, and a program (this one again)
// starts through the "runas" verb. Wine runs "runas" without a consent prompt, so the
// starts here need no one at the keyboard.
#include "core/platform/windows/elevation.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace nimbra::win;

namespace {

// Tests compare exit codes against this value, so an exit for any other reason, such as a crash or
// a start that failed, shows up as a different number.
constexpr DWORD kEchoExitCode = 23;        // argv_echo.cpp's
// This is used both as the wait limit for a started process and as the limit for
// waitForProcessEnd, so a hung start ends as a failed expectation, not a hung test run.
constexpr DWORD kProcessLimitMs = 60'000;  // a start under a busy Wine, not a pause

// This only feeds gtest messages. The first WideCharToMultiByte call, with no buffer, returns the
// byte count and the second fills the buffer. The empty case returns early because a zero-length
// input makes the sizing call fail.
std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Each character is lowered on its own, so two paths that differ only in letter case compare
// equal.
std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return text;
}

// What CommandLineToArgvW reads from a command line, the program's name left out.
std::vector<std::wstring> parsedArguments(const std::wstring &line) {
    int count = 0;
    // CommandLineToArgvW reads the first token by the program-name rules, so callers put
    // "program.exe " in front and index 0 is skipped. A null result gives an empty list, which
    // fails any comparison with an expected argument.
    LPWSTR *parsed = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> arguments;
    if (!parsed) return arguments;
    for (int i = 1; i < count; ++i) arguments.emplace_back(parsed[i]);
    // The whole array comes back as one block and is freed with one LocalFree.
    LocalFree(parsed);
    return arguments;
}

// One row pairs the argument as the program must receive it with the text quoteArgument must write
// for it.
struct Quoting {
    std::wstring argument;
    std::wstring quoted;
};

// The rules' corners: what needs quotes, quotes inside, and backslashes, which double only
// before a quote (an escaped one, or the closing one).
const std::vector<Quoting> &quotingTable() {
    // Two worked rows: `C:\data\` has nothing needing quotes, so its trailing backslash stays
    // single. `C:\Program Files\Nimbra\` has a space, so it gets quotes and its last backslash,
    // now before the closing quote, doubles. In `a\"b` one backslash before an inner quote becomes
    // three: two for itself and one escaping the quote.
    static const std::vector<Quoting> table = {
        {L"plain", L"plain"},
        {L"", LR"("")"},
        {L"two words", LR"("two words")"},
        {L"tab\there", L"\"tab\there\""},
        {L"line\nbreak", L"\"line\nbreak\""},
        {LR"(C:\data\)", LR"(C:\data\)"},
        {LR"(\\server\share\)", LR"(\\server\share\)"},
        {LR"(C:\Program Files\Nimbra\)", LR"("C:\Program Files\Nimbra\\")"},
        {LR"(ends with two \\)", LR"("ends with two \\\\")"},
        {LR"(say "hi")", LR"("say \"hi\"")"},
        {LR"(")", LR"("\"")"},
        {LR"(a\"b)", LR"("a\\\"b")"},
        {LR"(a\\"b)", LR"("a\\\\\"b")"},
        {LR"(a\b c)", LR"("a\b c")"},
        {L"--data-dir=C:\\Users\\\u0410\u043d\u043d\u0430 \u0411\\data", L"\"--data-dir=C:\\Users\\\u0410\u043d\u043d\u0430 \u0411\\data\""},
        {L"--connect", L"--connect"},
    };
    return table;
}

// The arguments come back in table order and serve as the expected result both for the joined line
// and for what the echo helper records.
std::vector<std::wstring> tableArguments() {
    std::vector<std::wstring> arguments;
    for (const Quoting &row : quotingTable()) arguments.push_back(row.argument);
    return arguments;
}

// If the wait times out the expectation fails but the code goes on. The seeded STILL_ACTIVE then
// comes back, or stays if GetExitCodeProcess fails, and matches neither 23 nor 0.
DWORD exitCodeAfterEnd(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, kProcessLimitMs), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

std::wstring imageOf(HANDLE process) {
    // 32768 characters covers the longest extended-length path. `size` goes in as the buffer's
    // capacity and comes out as the characters written, which the resize keeps. A failure gives an
    // empty string that matches no real path.
    std::wstring path(32768, L'\0');
    DWORD size = DWORD(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

fs::path temporaryFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t file[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    // With 0 as the unique number, GetTempFileNameW creates an empty file under a new name with
    // the "nva" prefix, so the path exists before the helper writes to it. Each caller removes it.
    GetTempFileNameW(folder, L"nva", 0, file);
    return fs::path(file);
}

std::vector<std::wstring> nulSeparated(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are read as UTF-16 units, and an odd trailing byte is dropped by the division.
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::copy(bytes.begin(), bytes.begin() + text.size() * sizeof(wchar_t), reinterpret_cast<char *>(text.data()));
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    // Only text ended by a NUL becomes a part. The bytes for "a\0b\0" give {"a","b"}, while "a\0b"
    // gives only {"a"}.
    for (std::size_t at = text.find(L'\0'); at != std::wstring::npos; at = text.find(L'\0', start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

}  // namespace

TEST(ArgumentQuoting, EachArgumentIsWrittenByTheRulesAndReadsBackUnchanged) {
    // Each row is checked both ways: the quoting must match exactly, and CommandLineToArgvW must
    // read it back as the one argument unchanged.
    for (const Quoting &row : quotingTable()) {
        SCOPED_TRACE(narrow(row.argument));
        EXPECT_EQ(quoteArgument(row.argument), row.quoted) << narrow(quoteArgument(row.argument));
        EXPECT_EQ(parsedArguments(L"program.exe " + row.quoted), std::vector<std::wstring>{row.argument});
    }
    // Together on one line, as a relaunch passes them.
    EXPECT_EQ(parsedArguments(L"program.exe " + joinArguments(tableArguments())), tableArguments());
    // An empty list joins to an empty string, with no stray space.
    EXPECT_EQ(joinArguments({}), L"");
}

// This program carries the client's resources, manifest included.
TEST(ProgramManifest, AsksForTheUsersOwnRightsAndTheLoaderAppliesIt) {
    // Resource 1 of the manifest type in this executable, the null module, is the manifest the
    // loader reads for a program.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const auto *data = static_cast<const char *>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(data, nullptr);
    // The resource is not NUL-terminated, so the string is built from its size.
    const std::string manifest(data, SizeofResource(nullptr, found));
    // Each setting is a plain substring search, so it shows only that the text appears, not in
    // which element.
    for (const char *setting : {R"(level="asInvoker")", "PerMonitorV2", R"(name="Microsoft.Windows.Common-Controls")",
                                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">true</longPathAware>"}) {
        EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
    }
    // With asInvoker and no requireAdministrator, the program gets administrator rights only when
    // started elevated, as the tests below do.
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    // Read at the start: the process is per-monitor DPI aware without asking in code.
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(ProcessElevation, IsReadWithoutError) {
    // The error starts as a failure value, so the check shows that isProcessElevated wrote
    // success.
    DWORD error = ERROR_GEN_FAILURE;
    const bool elevated = isProcessElevated(&error);
    EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
    // Wine's processes run with an administrator's token unless told otherwise.
    std::cout << "elevated: " << (elevated ? "yes" : "no") << '\n';
}

TEST(ElevatedStart, TheProgramRunsWithEveryArgumentAsGiven) {
    const fs::path echo = fs::path(currentExecutablePath()).parent_path() / L"tst_win_argv_echo.exe";
    ASSERT_TRUE(fs::exists(echo)) << echo.string();
    // The output path goes first, and the file is compared with the table alone, so the helper
    // records the arguments after the path.
    const fs::path out = temporaryFile();
    std::vector<std::wstring> arguments{out.wstring()};
    const std::vector<std::wstring> table = tableArguments();
    arguments.insert(arguments.end(), table.begin(), table.end());

    const ElevatedStart started = startElevated(echo.wstring(), arguments);
    // Both are asserted before the handle is used, because a failed start has no process to wait
    // on.
    ASSERT_EQ(started.error, DWORD(ERROR_SUCCESS));
    ASSERT_NE(started.process.get(), nullptr);
    EXPECT_EQ(exitCodeAfterEnd(started.process.get()), kEchoExitCode);
    EXPECT_EQ(nulSeparated(out), table);
    fs::remove(out);
}

TEST(ElevatedStart, ARelaunchStartsThisVeryProgram) {
    // This test program again, asked to run no test at all.
    const ElevatedStart started = relaunchElevated({L"--gtest_filter=NoSuchSuite.NoSuchTest"});
    ASSERT_EQ(started.error, DWORD(ERROR_SUCCESS));
    ASSERT_NE(started.process.get(), nullptr);
    // Both paths are lowered, so a difference only in letter case between the image name and this
    // program's path does not fail the test.
    EXPECT_EQ(lower(imageOf(started.process.get())), lower(currentExecutablePath()));
    // A filter that matches no test makes the relaunched copy exit with 0 without running
    // anything.
    EXPECT_EQ(exitCodeAfterEnd(started.process.get()), 0u);
}

TEST(ElevatedStart, AMissingProgramGivesTheSystemsErrorAndNoProcess) {
    const fs::path missing = fs::path(currentExecutablePath()).parent_path() / L"no_such_program.exe";
    const ElevatedStart started = startElevated(missing.wstring(), {L"--connect"});
    // Only that some error is reported is checked, not which one.
    EXPECT_NE(started.error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(started.process.get(), nullptr);
}

TEST(ProcessEnd, IsSeenOnceTheProcessHasEndedAndNotBefore) {
    // A zero timeout on this running process must return false at once.
    EXPECT_FALSE(waitForProcessEnd(GetCurrentProcessId(), 0)) << "this process still runs";

    const fs::path echo = fs::path(currentExecutablePath()).parent_path() / L"tst_win_argv_echo.exe";
    const fs::path out = temporaryFile();
    // Only the output path is passed, so the helper has nothing but that to process.
    const ElevatedStart started = startElevated(echo.wstring(), {out.wstring()});
    ASSERT_EQ(started.error, DWORD(ERROR_SUCCESS));
    ASSERT_NE(started.process.get(), nullptr);
    // waitForProcessEnd works from an id, so the id is taken from the handle startElevated
    // returned.
    const DWORD id = GetProcessId(started.process.get());
    EXPECT_TRUE(waitForProcessEnd(id, kProcessLimitMs));
    // A zero wait on the handle confirms independently that the process had ended when
    // waitForProcessEnd said so.
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), WAIT_OBJECT_0) << "it had really ended";
    fs::remove(out);
}
