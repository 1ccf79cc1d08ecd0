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
enum PreviewExit { ExitOk = 0, ExitUsage = 1, ExitTemplate = 2, ExitRequest = 3, ExitOutput = 4 };

// Parses the command line. Returns false with a message in *error for a
// command line that cannot be run; --help and --version print and exit.
bool parsePreviewOptions(const QStringList &arguments, PreviewOptions *options, QString *error);

#endif // PREVIEW_PREVIEWOPTIONS_H
