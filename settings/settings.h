#ifndef SETTINGS_UTILS_H
#define SETTINGS_UTILS_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

// paper/Resolution, when not 0: thermal ticket printers have 203 or 300
// dots per inch. A ticket has at most MaxBitmapDots dots (8 MiB at one bit
// each; 80 x 130 mm at 1200 dpi has 23 million).
constexpr int MinPaperResolution = 150;
constexpr int MaxPaperResolution = 1200;
constexpr qint64 MaxBitmapDots = 64 * 1024 * 1024;

// The settings record: every value of settings.conf.
class Utils : public QObject
{
    Q_OBJECT
public:
    explicit Utils(QObject *parent = nullptr);

    // The start-up load: reads the file anew and writes missing defaults
    // back to it, but only to a regular file (never through a link) or to a
    // new one.
    void loadSettings();
    // Reads the file anew and never writes it. A value that is missing (the
    // file half-written by an editor, say) keeps the value the record had;
    // a record never loaded takes the default. Each fault is logged once,
    // not at every reload.
    void reloadSettings();

    QString username;
    QString password;
    QString host;
    quint32 port = 0;
    quint32 keepAlive = 0; // seconds
    quint32 qos = 0;
    QString subTopicPrefix;
    QString aliveTopicPrefix;
    QString serialNumber;
    QString templatePath;
    qint32 paperUnits = 0;
    qint32 paperWidth = 0;
    qint32 paperHeight = 0;
    qint32 paperOrientation = 0;
    qint32 paperMargin = 0;
    // Dots per inch of the bitmap a ticket is sent as; 0: a vector PDF.
    // Optional: a file without it is complete.
    qint32 paperResolution = 0;

    // The last load's values that were not usable and whose default holds
    // instead, one "setting not usable: ..." text each, as the log gives it.
    QStringList defaultsUsed;

private:
    void load(bool startUp);
    void report(const QString &subject, const QString &line, bool always);

    bool _loaded = false;
    // The fault last logged per key (or for the file itself).
    QHash<QString, QString> _reported;
    QHash<QString, QString> _reportedNow;

    Q_DISABLE_COPY(Utils)
};

#endif // SETTINGS_UTILS_H
