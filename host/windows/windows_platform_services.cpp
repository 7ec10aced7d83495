/*
 * Gives the Windows side of the platform services: process listing from Toolhelp snapshots, path
 * canonicalisation through final path names, shell icons turned into ARGB bitmaps, PNG-encoded
 * into a memory stream and then into one-line base64, file pickers through the common item
 * dialogs, and reading and writing WinINet proxy options for the default connection. The helpers
 * in the anonymous namespace hold handles, COM pointers and GDI objects in unique_ptr deleters, so
 * every early return releases them. GDI+ starts the first time an icon is asked for, before any
 * encoder or bitmap call. A process identity pairs the process id with its creation time, so a
 * later check can tell a reused id apart.
 */
#include "windows_platform_services.h"

#include "common/native_log.h"
#include "utf8.h"
#include "version_info.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <wininet.h>

#include <gdiplus.h>

#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

namespace nimbra::host::win {

namespace {

// Long paths (the "\\?\" form) may reach 32 767 characters plus the terminator.
constexpr DWORD kLongPathBuffer = 32768;

// Skips both null and INVALID_HANDLE_VALUE, because APIs report failure with one or the other; a
// UniqueHandle can therefore hold the raw result of either.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Calls Release once, so a ComPtr takes over exactly the one reference the creating call handed
// out; it never adds a reference of its own.
template <typename T>
struct ComReleaser {
    void operator()(T *p) const {
        if (p) p->Release();
    }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComReleaser<T>>;

// Owns a shell-allocated string and frees it with CoTaskMemFree; freeing null is harmless, so a
// text that was never filled needs no check.
struct CoTaskText {
    PWSTR text = nullptr;
    ~CoTaskText() { CoTaskMemFree(text); }
};

// Returns none when the process cannot be opened with limited query rights, for example because it
// has already exited, or when the name query fails. The buffer starts at the long-path size, so no
// retry is needed, and the returned size (without the terminator) trims the string.
std::optional<std::wstring> readImagePath(DWORD processId) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return std::nullopt;
    std::wstring path(kLongPathBuffer, L'\0');
    DWORD size = kLongPathBuffer;
    if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) || size == 0) return std::nullopt;
    path.resize(size);
    return path;
}

// The file-system path of a dialog's chosen item.
std::optional<std::string> chosenPath(IFileDialog *dialog) {
    IShellItem *raw = nullptr;
    // GetResult hands over one reference, which the ComPtr below releases.
    if (FAILED(dialog->GetResult(&raw)) || !raw) return std::nullopt;
    ComPtr<IShellItem> item(raw);
    CoTaskText path;
    // An item with no file-system path fails here, and an empty text also counts as no choice.
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path.text)) || !path.text || !*path.text) return std::nullopt;
    return narrow(path.text);
}

// Applies the options to the default connection in one call. The caller must keep the option array
// and any text buffers it points to alive until this returns.
bool setPerConnectionOptions(INTERNET_PER_CONN_OPTIONW *options, DWORD count) {
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;  // the default (LAN) connection
    list.dwOptionCount = count;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) return false;
    // Running programs re-read the settings only when told.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    // The results of the two notifications are ignored, because the settings are already stored
    // once the first call succeeds.
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return true;
}

// GDI+ is started once for the life of the process and never shut down: icons may be
// asked for at any time until the end.
bool gdiplusStarted() {
    // A function-local static is initialised once and thread-safely. A failed startup is
    // remembered, so later calls return false without retrying, and the token is dropped because
    // shutdown never happens.
    static const bool started = [] {
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }();
    return started;
}

// Finds the PNG encoder's CLSID by MIME type. The encoder list is one variable-length block: the
// size call gives the count and the byte total, the ImageCodecInfo array sits at the block's
// start, and its strings lie inside the same buffer. The buffer therefore has to outlive every use
// of codecs.
std::optional<CLSID> pngEncoder() {
    UINT count = 0;
    UINT bytes = 0;
    if (Gdiplus::DllExports::GdipGetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || bytes == 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(bytes);
    auto *codecs = reinterpret_cast<Gdiplus::ImageCodecInfo *>(buffer.data());
    if (Gdiplus::DllExports::GdipGetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return std::nullopt;
    for (UINT i = 0; i < count; ++i) {
        // Matches without regard to case; a codec that has no MIME type is skipped.
        if (codecs[i].MimeType && lstrcmpiW(codecs[i].MimeType, L"image/png") == 0) return codecs[i].Clsid;
    }
    return std::nullopt;
}

// GetIconInfo creates new colour and mask bitmaps that the caller has to delete, and this deleter
// does that on every return path.
struct BitmapDeleter {
    void operator()(HBITMAP b) const {
        if (b) DeleteObject(b);
    }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

struct GpBitmapDeleter {
    void operator()(Gdiplus::GpBitmap *b) const {
        if (b) Gdiplus::DllExports::GdipDisposeImage(b);
    }
};
using UniqueGpBitmap = std::unique_ptr<Gdiplus::GpBitmap, GpBitmapDeleter>;

// The icon as a 32-bit ARGB bitmap. GDI+'s own icon conversion drops the alpha channel
// of 32-bit icons (their shadows turn black), so the colour and mask bitmaps are read
// directly: the colour bitmap's alpha when it has one, else the mask's transparency.
UniqueGpBitmap iconBitmap(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return nullptr;
    // Both bitmaps are owned at once, so they are deleted even when later steps fail.
    UniqueBitmap color(info.hbmColor);
    UniqueBitmap mask(info.hbmMask);
    if (!color) {
        // A monochrome icon: GDI+ handles those itself.
        Gdiplus::GpBitmap *bitmap = nullptr;
        if (Gdiplus::DllExports::GdipCreateBitmapFromHICON(icon, &bitmap) != Gdiplus::Ok) return nullptr;
        return UniqueGpBitmap(bitmap);
    }
    BITMAP bm{};
    // The size comes from the colour bitmap, and the mask is read at the same size through the
    // same header.
    if (!GetObjectW(color.get(), sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return nullptr;
    const int width = bm.bmWidth;
    const int height = bm.bmHeight;

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Holds one 32-bit pixel per cell, with the product taken in size_t so it cannot overflow int;
    // a 32×32 icon gives 1024 pixels.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    HDC dc = GetDC(nullptr);
    // GetDIBits returns the number of rows copied, and only a full copy is used. That check comes
    // after the screen DC is released, so the DC is released on every path.
    const int rows = GetDIBits(dc, color.get(), 0, height, pixels.data(), &bi, DIB_RGB_COLORS);
    std::vector<std::uint32_t> maskPixels(pixels.size());
    int maskRows = 0;
    // Reading the monochrome mask through the same 32-bit header turns each mask bit into a black
    // or a white pixel.
    if (mask) maskRows = GetDIBits(dc, mask.get(), 0, height, maskPixels.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    if (rows != height) return nullptr;

    bool hasAlpha = false;
    // In a 32-bit DIB the top byte is alpha. If any pixel sets it, the icon carries its own alpha
    // and its pixels are kept unchanged.
    for (const std::uint32_t p : pixels) {
        if (p & 0xFF000000u) {
            hasAlpha = true;
            break;
        }
    }
    // Otherwise every pixel becomes opaque except where the mask is set. If the mask could not be
    // read in full, no pixel is transparent. Example: colour 0x00102030 with a black mask pixel
    // becomes 0xFF102030; with a white one it becomes 0.
    if (!hasAlpha) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // A set mask bit (white) is a transparent pixel.
            const bool transparent = maskRows == height && (maskPixels[i] & 0x00FFFFFFu) != 0;
            pixels[i] = transparent ? 0u : (pixels[i] | 0xFF000000u);
        }
    }
    Gdiplus::GpBitmap *bitmap = nullptr;
    // Creates a blank ARGB bitmap of the same size, which the loop below fills.
    if (Gdiplus::DllExports::GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &bitmap) !=
        Gdiplus::Ok)
        return nullptr;
    UniqueGpBitmap owned(bitmap);
    Gdiplus::Rect all(0, 0, width, height);
    Gdiplus::BitmapData data{};
    if (Gdiplus::DllExports::GdipBitmapLockBits(bitmap, &all, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB,
                                                &data) != Gdiplus::Ok)
        return nullptr;
    // Rows are copied one at a time because the locked Stride may be wider than width×4; at width
    // 48 each row copies 192 bytes to its own Stride offset.
    for (int y = 0; y < height; ++y) {
        std::memcpy(static_cast<std::uint8_t *>(data.Scan0) + static_cast<std::ptrdiff_t>(y) * data.Stride,
                    pixels.data() + static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width) * 4);
    }
    // Unlocking writes the copied pixels into the bitmap.
    Gdiplus::DllExports::GdipBitmapUnlockBits(bitmap, &data);
    return owned;
}

// Returns an empty vector on any failure, which the caller treats as no icon.
std::vector<std::uint8_t> encodePng(HICON icon) {
    const auto encoder = pngEncoder();
    if (!encoder) return {};
    UniqueGpBitmap bitmap = iconBitmap(icon);
    if (!bitmap) return {};
    IStream *rawStream = nullptr;
    // With a null HGLOBAL and TRUE, the stream allocates its own memory and frees it on release.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &rawStream)) || !rawStream) return {};
    ComPtr<IStream> stream(rawStream);
    if (Gdiplus::DllExports::GdipSaveImageToStream(bitmap.get(), stream.get(), &*encoder, nullptr) != Gdiplus::Ok)
        return {};
    ULARGE_INTEGER end{};
    // Seeking to the end gives the encoded size. An empty result, or one above 64 MiB, is refused
    // before anything is allocated.
    if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end)) || end.QuadPart == 0 ||
        end.QuadPart > 64u * 1024 * 1024)
        return {};
    std::vector<std::uint8_t> png(static_cast<std::size_t>(end.QuadPart));
    // Saving leaves the position at the end, so the stream is rewound before reading.
    if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr))) return {};
    ULONG read = 0;
    if (FAILED(stream->Read(png.data(), static_cast<ULONG>(png.size()), &read))) return {};
    // Cut to the bytes actually read.
    png.resize(read);
    return png;
}

// Uses CryptBinaryToStringA's two-call pattern: a null buffer first returns the needed length
// including the terminator, and the second call fills the text. Empty input gives an empty text.
// Trailing NUL, CR and LF are trimmed, so the result is one line.
std::string base64OneLine(const std::vector<std::uint8_t> &bytes) {
    if (bytes.empty()) return {};
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &length) || length == 0)
        return {};
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(), &length)) return {};
    // The returned length leaves out the terminator.
    text.resize(length);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace

// The UNC form is tested first because it also begins with the local prefix; "\\?\UNC\srv\share\a"
// keeps "srv\share\a" and gains two leading backslashes.
std::wstring stripFinalPathPrefix(std::wstring_view path) {
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view local = L"\\\\?\\";
    if (path.starts_with(unc)) return L"\\\\" + std::wstring(path.substr(unc.size()));
    if (path.starts_with(local)) return std::wstring(path.substr(local.size()));
    return std::wstring(path);
}

// CharLowerBuffW lowers the copy in place; an empty string skips the call.
std::wstring lowerPath(std::wstring_view path) {
    std::wstring lower(path);
    if (!lower.empty()) CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return lower;
}

// The buffer holds MAX_PATH characters plus the terminator. A zero return means failure and a
// return above MAX_PATH is the size needed, so both fall back to the default.
std::wstring systemProgramPrefix() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return L"c:\\windows\\";
    return lowerPath(std::wstring_view(buffer, length)) + L"\\";
}

// GetModuleFileNameW truncates and returns the full buffer size when the path does not fit. An
// equal length therefore means retry with double the buffer (260, then 520, and so on). The result
// is empty on failure or once the buffer reaches the long-path size.
std::wstring ownExecutablePathW() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= kLongPathBuffer) return {};
        path.resize(path.size() * 2);
    }
}

// Returns at most the last maxBytes of the process log that the entry point set up.
std::string WindowsPlatformServices::nativeLogTail(std::size_t maxBytes) {
    return NativeLog::process().readTail(maxBytes);
}

// Skips any process whose image path cannot be read right now, so the list can be shorter than the
// snapshot. Each entry pairs the UTF-8 path with whether its lower-cased form starts with the
// Windows directory prefix.
std::vector<RunningProgram> WindowsPlatformServices::runningPrograms() {
    std::vector<RunningProgram> programs;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // The snapshot call reports failure as INVALID_HANDLE_VALUE, which the handle's null test does
    // not catch.
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return programs;
    const std::wstring systemPrefix = systemProgramPrefix();
    PROCESSENTRY32W entry{};
    // Process32FirstW requires dwSize to be set before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // The idle and the kernel's System process have no image to read.
        if (entry.th32ProcessID == 0 || entry.th32ProcessID == 4) continue;
        const auto path = readImagePath(entry.th32ProcessID);
        if (!path || path->empty()) continue;
        programs.push_back({narrow(*path), lowerPath(*path).starts_with(systemPrefix)});
    }
    return programs;
}

std::string WindowsPlatformServices::ownExecutablePath() { return narrow(ownExecutablePathW()); }

// Two spellings of a path that differ only in case give the same key.
std::string WindowsPlatformServices::pathKey(const std::string &path) { return narrow(lowerPath(widen(path))); }

// CompareStringEx returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2 or 3), so
// subtracting CSTR_EQUAL gives -1, 0 or 1, and a return of 0 means the call failed.
int WindowsPlatformServices::compareNames(const std::string &a, const std::string &b) {
    const std::wstring first = widen(a);
    const std::wstring second = widen(b);
    const int order = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, first.data(),
                                      static_cast<int>(first.size()), second.data(), static_cast<int>(second.size()),
                                      nullptr, nullptr, 0);
    // Should the call fail, code-unit order still sorts.
    if (order == 0) return first.compare(second);
    return order - CSTR_EQUAL;
}

std::optional<std::string> WindowsPlatformServices::describedName(const std::string &path) {
    return versionString(widen(path), L"FileDescription");
}

// Returns the file's canonical path, with links resolved and letter case as stored, or none for a
// missing file, a folder, or a result that does not fit.
std::optional<std::string> WindowsPlatformServices::resolvePath(const std::string &path) {
    const std::wstring file = widen(path);
    if (file.empty()) return std::nullopt;
    // No access rights: only the name is wanted, and a running or locked program still
    // opens. Without backup semantics a folder does not open; the attributes make sure.
    UniqueHandle handle(CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle || handle.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    std::wstring finalPath(kLongPathBuffer, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), finalPath.data(), kLongPathBuffer,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A length at or above the buffer size is the size needed, not a written path, so it is
    // refused.
    if (length == 0 || length > kLongPathBuffer - 1) return std::nullopt;
    finalPath.resize(length);
    return narrow(stripFinalPathPrefix(finalPath));
}

// Returns none when GDI+ is not running, when the shell gives no large icon, or when encoding
// fails.
std::optional<std::string> WindowsPlatformServices::iconPngBase64(const std::string &path) {
    if (!gdiplusStarted()) return std::nullopt;
    SHFILEINFOW info{};
    if (!SHGetFileInfoW(widen(path).c_str(), 0, &info, sizeof info, SHGFI_ICON | SHGFI_LARGEICON) || !info.hIcon)
        return std::nullopt;
    const std::vector<std::uint8_t> png = encodePng(info.hIcon);
    // SHGFI_ICON hands over an icon the caller must destroy; it is destroyed after encoding
    // whether or not encoding worked.
    DestroyIcon(info.hIcon);
    std::string base64 = base64OneLine(png);
    if (base64.empty()) return std::nullopt;
    return base64;
}

// Needs COM on the calling thread; the dialog is owned by the active window, which may be null.
std::optional<std::string> WindowsPlatformServices::pickExecutable() {
    IFileOpenDialog *raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&raw))) || !raw)
        return std::nullopt;
    ComPtr<IFileOpenDialog> dialog(raw);
    const COMDLG_FILTERSPEC filter{L"Applications", L"*.exe"};
    dialog->SetFileTypes(1, &filter);
    FILEOPENDIALOGOPTIONS options = 0;
    // The current options are read and extended, so the dialog's defaults are kept.
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST);
    if (FAILED(dialog->Show(GetActiveWindow()))) return std::nullopt;  // cancelled, or no dialog
    return chosenPath(dialog.get());
}

// The suggested name is set only when it is non-empty, and "txt" is appended when the user types
// no extension.
std::optional<std::string> WindowsPlatformServices::pickSavePath(const std::optional<std::string> &suggestedFileName) {
    IFileSaveDialog *raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&raw))) || !raw)
        return std::nullopt;
    ComPtr<IFileSaveDialog> dialog(raw);
    const COMDLG_FILTERSPEC filters[] = {{L"Text files", L"*.txt"}, {L"All files", L"*.*"}};
    dialog->SetFileTypes(2, filters);
    dialog->SetDefaultExtension(L"txt");
    if (suggestedFileName && !suggestedFileName->empty()) dialog->SetFileName(widen(*suggestedFileName).c_str());
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (FAILED(dialog->Show(GetActiveWindow()))) return std::nullopt;
    return chosenPath(dialog.get());
}

// The flags combine direct and proxy, so hosts on the bypass list go direct. The wide strings live
// until setPerConnectionOptions returns, which keeps the text pointers valid.
bool WindowsPlatformServices::setSystemProxy(const std::string &server, const std::string &bypass) {
    std::wstring serverText = widen(server);
    std::wstring bypassText = widen(bypass);
    INTERNET_PER_CONN_OPTIONW options[3]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = serverText.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypassText.data();
    return setPerConnectionOptions(options, 3);
}

namespace {

// The default connection's options that make up its proxy: the kind (direct, manual,
// PAC address, detection), the manual server and bypass list, the PAC address and the
// detection flags.
constexpr DWORD kTextOptions[] = {INTERNET_PER_CONN_PROXY_SERVER, INTERNET_PER_CONN_PROXY_BYPASS,
                                  INTERNET_PER_CONN_AUTOCONFIG_URL};
// Runs parallel to kTextOptions: the same index names the same option as a key in ProxySettings.
constexpr const char *kTextNames[] = {"server", "bypass", "autoconfig_url"};

// Reads five options in one query: the caller's flags option, the three texts and the detection
// flags. Numbers are stored in decimal, and texts that WinINet leaves null are left out of the
// map. Each returned text was allocated by WinINet and is freed with GlobalFree after it is
// copied.
std::optional<ProxySettings> queryProxySettings(DWORD flagsOption) {
    INTERNET_PER_CONN_OPTIONW options[5]{};
    options[0].dwOption = flagsOption;
    for (int i = 0; i < 3; ++i) options[i + 1].dwOption = kTextOptions[i];
    options[4].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = 5;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
    ProxySettings settings;
    settings.emplace("flags", std::to_string(options[0].Value.dwValue));
    for (int i = 0; i < 3; ++i) {
        if (!options[i + 1].Value.pszValue) continue;
        settings.emplace(kTextNames[i], narrow(options[i + 1].Value.pszValue));
        GlobalFree(options[i + 1].Value.pszValue);
    }
    settings.emplace("autodiscovery_flags", std::to_string(options[4].Value.dwValue));
    return settings;
}

// Returns none when the key is missing, the value is not a number or is out of range, or
// characters trail the number; "12x" uses 2 of its 3 characters and is refused.
std::optional<DWORD> numberOf(const ProxySettings &settings, const char *name) {
    const auto it = settings.find(name);
    if (it == settings.end()) return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(it->second, &used);
        if (used != it->second.size()) return std::nullopt;
        return static_cast<DWORD>(value);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<ProxySettings> WindowsPlatformServices::readProxySettings() {
    // Since Internet Explorer 8 the kind as the user chose it, detection included, is
    // read through FLAGS_UI; older systems know only FLAGS.
    if (auto settings = queryProxySettings(INTERNET_PER_CONN_FLAGS_UI)) return settings;
    return queryProxySettings(INTERNET_PER_CONN_FLAGS);
}

// Fails only when "flags" is missing or not a number. The three texts are always written, as an
// empty text when the key is absent, so an absent key clears that option. The detection flags are
// written only when present and numeric, giving 4 or 5 options.
bool WindowsPlatformServices::writeProxySettings(const ProxySettings &settings) {
    const std::optional<DWORD> flags = numberOf(settings, "flags");
    if (!flags) return false;
    std::wstring texts[3];
    INTERNET_PER_CONN_OPTIONW options[5]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;  // written through FLAGS on every version
    options[0].Value.dwValue = *flags;
    DWORD count = 1;
    for (int i = 0; i < 3; ++i) {
        const auto it = settings.find(kTextNames[i]);
        texts[i] = it == settings.end() ? std::wstring() : widen(it->second);
        options[count].dwOption = kTextOptions[i];
        options[count].Value.pszValue = texts[i].data();
        ++count;
    }
    if (const std::optional<DWORD> detection = numberOf(settings, "autodiscovery_flags")) {
        options[count].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
        options[count].Value.dwValue = *detection;
        ++count;
    }
    return setPerConnectionOptions(options, count);
}

// Forms "pid:start", where start is the creation FILETIME joined into one 64-bit decimal; pid 1234
// gives "1234:" followed by that number.
std::string WindowsPlatformServices::processIdentity() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const ULONGLONG start = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return std::to_string(GetCurrentProcessId()) + ':' + std::to_string(start);
}

// True only when the process with that id is still active and its creation time matches the text
// after the colon. Malformed text, an id that cannot be opened, or an exited process gives false.
bool WindowsPlatformServices::processRunning(const std::string &identity) {
    const auto colon = identity.find(':');
    // A colon at position 0 leaves no id to parse.
    if (colon == std::string::npos || colon == 0) return false;
    DWORD pid = 0;
    try {
        pid = static_cast<DWORD>(std::stoul(identity.substr(0, colon)));
    } catch (const std::exception &) {
        return false;
    }
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    DWORD code = 0;
    // GetExitCodeProcess reports STILL_ACTIVE while the process runs.
    if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return false;
    // A process id comes round again; with its start time it names one process only.
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return false;
    const ULONGLONG start = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    // The time is compared as text, so an identity must use the same decimal form that
    // processIdentity writes.
    return identity.substr(colon + 1) == std::to_string(start);
}

}  // namespace nimbra::host::win
