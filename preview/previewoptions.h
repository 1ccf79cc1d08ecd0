#ifndef PREVIEW_PREVIEWOPTIONS_H
#define PREVIEW_PREVIEWOPTIONS_H

#include <QString>
#include <QStringList>

// What one run of ticket-preview is asked to do.
struct PreviewOptions
{
    QString serviceName;
    QString ticketNumber;
    QString requestFile; // empty: a sample request from serviceName and ticketNumber
    QString pdfFile; // empty: no PDF
    QString pngFile; // empty: no PNG
    int resolution = 0; // of the PNG, in dots per inch
};

// Exit codes of ticket-preview.
// A template that cannot be read fails as check and test-print fail: the
// station would print nothing. A bad command line is 2, as for most tools.
enum PreviewExit { ExitOk = 0, ExitTemplate = 1, ExitUsage = 2, ExitRequest = 3, ExitOutput = 4 };

// Parses the command line of a preview. A service name and number as
// words (not --service and --number) are taken only after the command word
// `preview` (afterCommand); else a word is an unknown command. Returns
// false with a message in *error for a command line that cannot be run;
// --help and --version print and exit.
bool parsePreviewOptions(const QStringList &arguments, bool afterCommand, PreviewOptions *options,
                         QString *error);

// The commands and their arguments, for a usage message.
QString previewUsage();

#endif // PREVIEW_PREVIEWOPTIONS_H
