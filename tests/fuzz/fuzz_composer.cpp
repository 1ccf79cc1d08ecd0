// A ticket request and a template into the ticket composer. The input is the
// request payload, a NUL byte and the template file's content; without a NUL
// byte the whole input is the payload and the built-in template is used.
//
// Whatever the request holds, composing succeeds (unless the template file
// is larger than a template may be) and the values it brings print as text:
// the page has exactly the markup of its template.

#include "tests/fuzz/fuzzcheck.h"

#include "ticket/composer.h"
#include "ticket/print.h"
#include "ticket/requestjson.h"
#include "ticket/ticketjob.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstddef>
#include <cstdint>

namespace {

QTemporaryDir *workDir = nullptr;

QString templateText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QTextStream(&file).readAll();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Composing lays the ticket out once to check it: that takes fonts.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    workDir = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int separator = input.indexOf('\0');
    const QByteArray payload = separator < 0 ? input : input.left(separator);

    QString path = QStringLiteral(":/index.html");
    if (separator >= 0) {
        path = workDir->filePath(QStringLiteral("template.html"));
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(input.mid(separator + 1)) == input.size() - separator - 1);
    }
    const QString expectedMarkup = templateText(path);

    const bool templateTooLarge = separator >= 0 && input.size() - separator - 1 > MaxTemplateBytes;
    const TicketJob job = composeTicket(payload, separator < 0 ? QString() : path);
    // A request over the cap is refused unread, whatever it holds.
    FUZZ_CHECK(job.tooLarge == (payload.size() > MaxRequestBytes));
    Print composer;
    const bool failed = composer.setJob(job);
    // A template within the size of a file may still give a ticket too large to lay out.
    FUZZ_CHECK(failed == (job.tooLarge || templateTooLarge || !job.templateUnusable.isEmpty()));
    if (failed)
        return 0;
    // The date and time bring no markup and the request's values are
    // escaped, so only the template's own tags remain.
    FUZZ_CHECK(composer.page.count(QLatin1Char('<')) == expectedMarkup.count(QLatin1Char('<')));
    FUZZ_CHECK(composer.page.count(QLatin1Char('>')) == expectedMarkup.count(QLatin1Char('>')));

    QCoreApplication::sendPostedEvents();
    return 0;
}
