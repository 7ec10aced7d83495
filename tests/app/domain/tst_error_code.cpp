/*
 * Checks the error-code table and the text forms built from it. The first test loads both
 * translation files from the source tree named by an environment variable and walks
 * errorCodeTable. It requires each code to have a non-empty, unique name and a non-empty
 * translated text under its key. The other tests fix how errorCodeText, Error::from and
 * describeException turn errors into text, and how PlatformChannelError reads the host's code
 * strings into codes.
 */
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "domain/error.h"
#include "domain/error_code.h"
#include "test_support.h"

#include <QSet>

#include <stdexcept>

using namespace nimbra;

// Every code is told to the user in both languages, and its fixed name is its own.
TEST(ErrorCodeTable, EveryCodeHasAUniqueNameAndATextInBothLanguages) {
    const QString dir = qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets/translations");
    auto logger = std::make_shared<Logger>();
    AppLocalizationAssetLoader loader(logger, dir);
    const Json en = loader.load(QStringLiteral("en-US"));
    const Json ru = loader.load(QStringLiteral("ru-RU"));
    // Both files must load non-empty, or the walk below would report every key as missing.
    ASSERT_FALSE(en.empty());
    ASSERT_FALSE(ru.empty());

    // Names seen so far, so a repeated name is caught at its second code.
    QSet<QString> names;
    for (const ErrorCodeEntry &entry : errorCodeTable()) {
        const QString name = errorCodeName(entry.code);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(name.isEmpty());
        EXPECT_FALSE(names.contains(name)) << "two codes share a name";
        names.insert(name);
        const std::string key = errorTextKey(entry.code).toStdString();
        // The && makes the value be read only when the key exists.
        EXPECT_TRUE(en.contains(key) && !en[key].get<std::string>().empty()) << key << " is missing in en-US";
        EXPECT_TRUE(ru.contains(key) && !ru[key].get<std::string>().empty()) << key << " is missing in ru-RU";
    }
    // The walk checks only presence and uniqueness, so these spot checks pin exact spellings,
    // including text keys that do not share one prefix.
    EXPECT_EQ(errorCodeName(ErrorCode::commandPortTaken), QStringLiteral("COMMAND_PORT_TAKEN"));
    EXPECT_EQ(errorTextKey(ErrorCode::tunnelLost), QStringLiteral("vpn_tunnel_lost_message"));
    EXPECT_EQ(errorTextKey(ErrorCode::keystoreUnavailable), QStringLiteral("error_keystore_unavailable"));
}

// The text form of a code, as logs and the account check's last error show it.
TEST(ErrorCodeText, StatusNameHostCodeOrTypeName) {
    struct Case {
        const char *name;
        Error error;
        const char *text;
    };
    // The rows show the text errorCodeText picks in each case. A status error gives HTTP and the
    // number. A coded error gives the code's name. A channel error gives the host's own code text.
    // A foreign exception gives its type name. An error with none of these gives Error.
    // Error::from keeps the code of an Error it is given.
    const Case cases[] = {
        {"status", Error::fromHttpStatus(503, QStringLiteral("x")), "HTTP 503"},
        {"kind", Error(QStringLiteral("x"), ErrorCode::tunUnavailable), "TUN_UNAVAILABLE"},
        {"no code", Error(QStringLiteral("x")), "Error"},
        {"host's own code", PlatformChannelError(QStringLiteral("PROXY_ERROR"), QStringLiteral("x")), "PROXY_ERROR"},
        {"foreign", Error::from(std::invalid_argument("x")), "invalid_argument"},
        {"own stays own", Error::from(Error(QStringLiteral("x"), ErrorCode::secureStorageLocked)), "SECURE_STORAGE_LOCKED"},
    };
    for (const Case &c : cases) EXPECT_EQ(errorCodeText(c.error), QString::fromLatin1(c.text)) << c.name;

    // Error::from on a standard exception sets foreignException and keeps what() as the message.
    const Error foreign = Error::from(std::runtime_error("disk on fire"));
    EXPECT_EQ(foreign.code(), ErrorCode::foreignException);
    EXPECT_EQ(foreign.message(), QStringLiteral("disk on fire"));

    // Logs add the code's text to the message, except where there is no code to tell.
    EXPECT_EQ(describeException(std::make_exception_ptr(Error::fromHttpStatus(404, QStringLiteral("gone")))),
              QStringLiteral("gone (HTTP 404)"));
    // For an Error without a code or for a non-Error exception, describeException gives the bare
    // message with no suffix.
    EXPECT_EQ(describeException(std::make_exception_ptr(Error(QStringLiteral("plain")))), QStringLiteral("plain"));
    EXPECT_EQ(describeException(std::make_exception_ptr(std::runtime_error("raw"))), QStringLiteral("raw"));
}

// The host's codes are text from outside: they are read into a code once, at the channel.
TEST(PlatformChannelErrorCode, HostCodesBecomeCodes) {
    // Channel codes are read at construction. The two reserved constants map to their own codes, a
    // status number such as 404 becomes httpStatus, and anything else becomes hostFailure with the
    // text kept in detail.
    const PlatformChannelError missing(QString::fromLatin1(kNotImplementedCode), QStringLiteral("x"));
    EXPECT_EQ(missing.code(), ErrorCode::hostNotImplemented);
    EXPECT_EQ(PlatformChannelError(QString::fromLatin1(kBadReplyCode), QStringLiteral("x")).code(), ErrorCode::hostBadReply);

    const PlatformChannelError status(QStringLiteral("404"), QStringLiteral("x"));
    EXPECT_EQ(status.code(), ErrorCode::httpStatus);
    EXPECT_EQ(status.httpStatus(), 404);

    // The third argument comes back from details, kept apart from detail, which holds the host's
    // code text.
    const PlatformChannelError other(QStringLiteral("ICON_ERROR"), QStringLiteral("x"), QStringLiteral("details"));
    EXPECT_EQ(other.code(), ErrorCode::hostFailure);
    EXPECT_EQ(other.detail(), QStringLiteral("ICON_ERROR"));
    EXPECT_EQ(other.httpStatus(), std::nullopt);
    EXPECT_EQ(other.details(), QVariant(QStringLiteral("details")));
}
