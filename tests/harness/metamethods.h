#ifndef TESTS_HARNESS_METAMETHODS_H
#define TESTS_HARNESS_METAMETHODS_H

#include <QMetaMethod>
#include <QMetaObject>
#include <QString>
#include <QStringList>

namespace TestSupport {

// The methods a meta-object adds to its base, in meta-object order, each as
// "kind access signature", for example "slot protected onDisconnected()".
inline QStringList ownMethods(const QMetaObject *metaObject)
{
    QStringList methods;
    for (int i = metaObject->methodOffset(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        const char *kind = method.methodType() == QMetaMethod::Signal ? "signal"
            : method.methodType() == QMetaMethod::Slot                ? "slot"
                                                                      : "method";
        const char *access = method.access() == QMetaMethod::Public ? "public"
            : method.access() == QMetaMethod::Protected             ? "protected"
                                                                    : "private";
        methods << QStringLiteral("%1 %2 %3")
                       .arg(QLatin1String(kind), QLatin1String(access),
                            QString::fromLatin1(method.methodSignature()));
    }
    return methods;
}

// The signatures of the methods it adds of one kind and access, e.g.
// "slot protected", in meta-object order.
inline QStringList ownMethods(const QMetaObject *metaObject, const QString &kindAndAccess)
{
    const QString prefix = kindAndAccess + QLatin1Char(' ');
    QStringList list;
    for (const QString &method : ownMethods(metaObject)) {
        if (method.startsWith(prefix))
            list << method.mid(prefix.size());
    }
    return list;
}

} // namespace TestSupport

Q_DECLARE_METATYPE(const QMetaObject *)

#endif // TESTS_HARNESS_METAMETHODS_H
