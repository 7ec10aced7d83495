// The feedback e-mail's hand-over to Simple MAPI under Wine, against the stand-in
// MAPI32.dll built beside this program (mapi_stub_dll.cpp), loaded by its full path
// (with_native_mapi32 keeps Wine from putting its own in its place).
#include "features/user_feedback/platform/windows/mapi_mail.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mapi.h>

#include <string>

using nimbra::MapiMail;
using nimbra::MapiOutcome;

namespace {

std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    // A null module gives this program's own path. The folder is kept without a trailing separator
    // because callers add "\\" themselves.
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/"));
}

std::wstring systemFolder() {
    wchar_t path[MAX_PATH];
    // This is the expected home of the default library in the last test.
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, length);
}

// The stand-in, held loaded for the test so that the code under test, loading the same
// path, gets the same module and its record survives the code's FreeLibrary.
class MapiStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This load adds to the module's use count, so FreeLibrary in the code under test does not
        // unload it between the call and the checks.
        module_ = LoadLibraryW(library.c_str());
        ASSERT_NE(module_, nullptr) << "MAPI32.dll is not beside the test";
        // The casts go through void * to turn GetProcAddress's generic pointer into each typed
        // function pointer.
        answer_ = reinterpret_cast<Answer>(reinterpret_cast<void *>(GetProcAddress(module_, "mapiStubAnswer")));
        number_ = reinterpret_cast<Number>(reinterpret_cast<void *>(GetProcAddress(module_, "mapiStubNumber")));
        text_ = reinterpret_cast<Text>(reinterpret_cast<void *>(GetProcAddress(module_, "mapiStubText")));
        ASSERT_TRUE(answer_ && number_ && text_);
        // Each test starts with the stub answering success, and only the outcome test changes that
        // answer.
        answer_(SUCCESS_SUCCESS);
    }
    void TearDown() override {
        // module_ stays null if the load in SetUp failed, so nothing is freed then.
        if (module_) FreeLibrary(module_);
    }

    void answer(ULONG result) { answer_(result); }
    // The index picks among repeated records, such as one per attached file.
    ULONG_PTR number(const char *name, ULONG index = 0) { return number_(name, index); }
    std::wstring text(const char *name, ULONG index = 0) {
        const wchar_t *value = text_(name, index);
        return value ? value : L"<none>";
    }

    // The code under test gets this exact path, so it loads the module the fixture holds.
    const std::wstring library = programFolder() + L"\\MAPI32.dll";

private:
    using Answer = void (*)(ULONG);
    using Number = ULONG_PTR (*)(const char *, ULONG);
    using Text = const wchar_t *(*)(const char *, ULONG);
    HMODULE module_ = nullptr;
    Answer answer_ = nullptr;
    Number number_ = nullptr;
    Text text_ = nullptr;
};

MapiMail feedbackMail() {
    MapiMail mail;
    // The Cyrillic text, quotes, ampersand, angle brackets and CRLFs check that the subject and
    // body reach MAPI unchanged.
    mail.subject = L"VPN Support Request - Анна";
    mail.body = L"Имя: Анна\r\nEmail: anna@example.com\r\n\r\nСообщение:\r\n\"quoted\" & <b>\r\n";
    mail.recipients = {L"support@nimbra.example"};
    // The spaces in the folder name check that the paths pass through whole.
    mail.attachments = {L"C:\\Temp\\nimbra feedback\\log_environment.json", L"C:\\Temp\\nimbra feedback\\veska_logs.json",
                        L"C:\\Temp\\nimbra feedback\\tunnel_logs.json"};
    return mail;
}

TEST_F(MapiStubTest, TheComposerGetsTheWholeMessageWithItsRecipientAndFiles) {
    const MapiMail mail = feedbackMail();
    // 0x1234 stands as the parent window value and must arrive as uiParam.
    const MapiOutcome outcome = nimbra::sendMailThroughMapi(mail, library, 0x1234);
    EXPECT_EQ(outcome.kind, MapiOutcome::Kind::opened);

    // This is asserted so that every record read afterwards comes from exactly one call.
    ASSERT_EQ(number("calls"), 1u);
    EXPECT_EQ(number("flags"), static_cast<ULONG_PTR>(MAPI_DIALOG | MAPI_LOGON_UI)) << "the user sees and sends it";
    EXPECT_EQ(number("uiParam"), 0x1234u);
    EXPECT_EQ(number("session"), 0u);
    EXPECT_EQ(number("extras"), 0u) << "no type, date, conversation, originator or flags";
    EXPECT_EQ(text("subject"), mail.subject);
    EXPECT_EQ(text("body"), mail.body);

    ASSERT_EQ(number("recipients"), 1u);
    EXPECT_EQ(number("recipientClass"), static_cast<ULONG_PTR>(MAPI_TO));
    EXPECT_EQ(text("recipientName"), L"support@nimbra.example");
    // The name stays bare while the address carries the SMTP: prefix.
    EXPECT_EQ(text("recipientAddress"), L"SMTP:support@nimbra.example");

    ASSERT_EQ(number("files"), 3u);
    const wchar_t *names[] = {L"log_environment.json", L"veska_logs.json", L"tunnel_logs.json"};
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(text("filePath", i), mail.attachments[i]);
        EXPECT_EQ(text("fileName", i), names[i]);
        // ULONG(-1) is widened only after the cast, so the expected value is 0xFFFFFFFF, not a
        // pointer-wide all-ones value.
        EXPECT_EQ(number("filePosition", i), static_cast<ULONG_PTR>(static_cast<ULONG>(-1))) << "not placed in the text";
    }
}

TEST_F(MapiStubTest, WithoutARecipientTheUserFillsItIn) {
    MapiMail mail = feedbackMail();
    mail.recipients.clear();
    EXPECT_EQ(nimbra::sendMailThroughMapi(mail, library).kind, MapiOutcome::Kind::opened);
    // With no recipients, the message still opens with its files, and the dialog flag leaves the
    // address to the user.
    EXPECT_EQ(number("recipients"), 0u);
    EXPECT_EQ(number("files"), 3u);
}

TEST_F(MapiStubTest, TheMailProgramsAnswerDecidesTheOutcome) {
    const struct {
        ULONG answer;
        MapiOutcome::Kind kind;
    } cases[] = {{SUCCESS_SUCCESS, MapiOutcome::Kind::opened},
                 {MAPI_USER_ABORT, MapiOutcome::Kind::cancelled},
                 {MAPI_E_LOGIN_FAILURE, MapiOutcome::Kind::failed},
                 {MAPI_E_ATTACHMENT_NOT_FOUND, MapiOutcome::Kind::failed}};
    for (const auto &c : cases) {
        // The stub's answer is set before each call, so every case sees its own reply.
        answer(c.answer);
        const MapiOutcome outcome = nimbra::sendMailThroughMapi(feedbackMail(), library);
        EXPECT_EQ(outcome.kind, c.kind) << c.answer;
        // A code is checked only for failures, since opened and cancelled outcomes are not
        // asserted to carry one.
        if (c.kind == MapiOutcome::Kind::failed) {
            EXPECT_EQ(outcome.code, c.answer);
        }
    }
}

TEST(MapiMail, AMissingLibraryOrExportIsReportedAndTheDefaultIsSystem32s) {
    EXPECT_EQ(nimbra::sendMailThroughMapi(feedbackMail(), programFolder() + L"\\no_such_mapi.dll").kind,
              MapiOutcome::Kind::noLibrary);
    // kernel32.dll loads but lacks the export the code looks for, which separates noExport from
    // noLibrary.
    EXPECT_EQ(nimbra::sendMailThroughMapi(feedbackMail(), systemFolder() + L"\\kernel32.dll").kind,
              MapiOutcome::Kind::noExport);
    // A MAPI32.dll beside the program (this test's stand-in is one) is never the default.
    EXPECT_EQ(nimbra::systemMapiLibraryPath(), systemFolder() + L"\\MAPI32.dll");
}

}  // namespace
