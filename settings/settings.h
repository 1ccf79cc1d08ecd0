#ifndef SETTINGS_UTILS_H
#define SETTINGS_UTILS_H

#include <QObject>
#include <QString>
#include <QStringList>

// The settings record: every value of settings.conf. loadSettings() reads the
// file anew and writes missing defaults back to it.
class Utils : public QObject
{
    Q_OBJECT
public:
    explicit Utils(QObject *parent = nullptr);

    void loadSettings();

    QString username;
    QString password;
    QString host;
    quint32 port = 0;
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

    // The last load's values that were not usable and whose default holds
    // instead, one "setting not usable: ..." text each, as the log gives it.
    QStringList defaultsUsed;

private:
    Q_DISABLE_COPY(Utils)
};

#endif // SETTINGS_UTILS_H
