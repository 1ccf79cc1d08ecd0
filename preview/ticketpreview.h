#ifndef PREVIEW_TICKETPREVIEW_H
#define PREVIEW_TICKETPREVIEW_H

#include "preview/previewoptions.h"

class QTextStream;

// One run of ticket-preview in the current working directory: loads the
// settings, composes the ticket and writes the files that the options ask
// for. Reports what it used on out and failures on err; returns the exit code.
int runPreview(const PreviewOptions &options, QTextStream &out, QTextStream &err);

#endif // PREVIEW_TICKETPREVIEW_H
