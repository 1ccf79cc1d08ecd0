/*
 * Finds a print job by document name: the spooler's list is fetched in two calls, first its size
 * and then its data, and the highest matching id wins. A queue that cannot be opened or listed
 * gives 0, the same as no match.
 */
#include "ticket/spoolerjob.h"

#include <QByteArray>

#include <windows.h>
#include <winspool.h>

#include <string>

namespace {

// A ticket queue holds a handful of jobs; the list read is capped all the same.
const DWORD MaxJobsListed = 1024;
const DWORD MaxListBytes = 4 * 1024 * 1024;

} // namespace

int findSpoolerJob(const QString &queue, const QString &document)
{
    std::wstring name = queue.toStdWString();
    HANDLE printer = nullptr;
    if (!OpenPrinterW(&name[0], &printer, nullptr))
        return 0;
    DWORD needed = 0;
    DWORD count = 0;
    // Without a buffer this call only sets needed; an empty queue leaves it 0, which skips the
    // second call.
    EnumJobsW(printer, 0, MaxJobsListed, 1, nullptr, 0, &needed, &count);
    int found = 0;
    if (needed > 0 && needed <= MaxListBytes) {
        QByteArray buffer(int(needed), Qt::Uninitialized);
        if (EnumJobsW(printer, 0, MaxJobsListed, 1, reinterpret_cast<LPBYTE>(buffer.data()), needed,
                      &needed, &count)) {
            const auto *jobs = reinterpret_cast<const JOB_INFO_1W *>(buffer.constData());
            for (DWORD i = 0; i < count; ++i) {
                // The record's strings lie inside buffer, so the name is copied while it lives.
                const QString jobDocument
                    = jobs[i].pDocument ? QString::fromWCharArray(jobs[i].pDocument) : QString();
                if (jobDocument == document && int(jobs[i].JobId) > found)
                    found = int(jobs[i].JobId);
            }
        }
    }
    ClosePrinter(printer);
    return found;
}
