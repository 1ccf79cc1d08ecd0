#ifndef TESTS_HARNESS_MESSAGERECORDER_H
#define TESTS_HARNESS_MESSAGERECORDER_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TestSupport {

// Every message raised while it lives (qDebug, qCDebug(ERR), ...), with its
// type and category. One at a time: it is the process's message handler.
class MessageRecorder
{
public:
    // Forward: each message also goes on to the handler that was installed
    // before (Qt Test's own, so that QTest::ignoreMessage still applies).
    enum Mode { Keep, Forward };

    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    explicit MessageRecorder(Mode mode = Keep);
    ~MessageRecorder();

    QList<Message> messages() const;
    // The texts of one category, in order.
    QStringList texts(const QString &category) const;
    // Every message as "category: text".
    QStringList lines() const;

private:
    Q_DISABLE_COPY(MessageRecorder)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_MESSAGERECORDER_H
