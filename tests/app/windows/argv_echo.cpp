// Started by tst_win_elevation: writes the arguments after the first to the file the
// first names, each as UTF-16 followed by a NUL, exactly as the command line carried
// them, and ends with kEchoExitCode so that the test knows it ran to the end.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {
constexpr int kEchoExitCode = 23;
}

int main() {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count < 2) return 1;
    FILE *out = _wfopen(arguments[1], L"wb");
    if (!out) return 2;
    for (int i = 2; i < count; ++i) std::fwrite(arguments[i], sizeof(wchar_t), std::wcslen(arguments[i]) + 1, out);
    const bool written = std::fclose(out) == 0;
    LocalFree(arguments);
    return written ? kEchoExitCode : 3;
}
