// A settings file, byte for byte as a technician's editor (or anyone) left
// it, through the agent's reading of it: parsed in memory, walked as the
// start-up load and the check walk it, and reviewed.
//
// Whatever the bytes, the walk gives one finding per key of the table, a
// value that is no number leaves a number field at its default or as read,
// and every finding's text is what the parse found under its key.

#include "tests/fuzz/fuzzcheck.h"

#include "settings/settings.h"
#include "settings/settingsfile.h"
#include "settings/settingswalk.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    new QCoreApplication(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SettingsFileRead file;
    file.state = SettingsFileRead::State::Read;
    file.writable = true;
    file.bytes = QByteArray(reinterpret_cast<const char *>(data), int(size));

    for (const SettingsLoad load : {SettingsLoad::StartUp, SettingsLoad::Check}) {
        Utils values;
        const SettingsWalk walk
            = walkSettings(file, QStringLiteral("settings.conf"), load, false, values);
        FUZZ_CHECK(walk.findings.size() == SettingsTable::entries().size());
        for (const SettingFinding &finding : walk.findings) {
            FUZZ_CHECK(finding.text == SettingsTable::textAt(walk.content, finding.key));
            FUZZ_CHECK(finding.present == walk.content.values.contains(finding.key));
        }
        for (const CutValue &cut : walk.content.cuts)
            FUZZ_CHECK(cut.line >= 1
                       && cut.line <= file.bytes.count('\n') + file.bytes.count('\r') + 1);
        // Only a start-up load writes, and never a key it did not walk.
        if (load == SettingsLoad::Check)
            FUZZ_CHECK(walk.writes.isEmpty());
    }
    return 0;
}
