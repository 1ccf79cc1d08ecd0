#include "resources/ticketfont.h"

#include <QFontDatabase>

QString ticketFontFamily()
{
    return QStringLiteral("DejaVu Sans");
}

QStringList ticketFontFiles()
{
    return {QStringLiteral(":/fonts/DejaVuSans.ttf"),
            QStringLiteral(":/fonts/DejaVuSans-Bold.ttf")};
}

QString registerTicketFonts()
{
    // Named here so that a static link keeps the font files.
    Q_INIT_RESOURCE(fonts);
    QStringList refused;
    for (const QString &file : ticketFontFiles()) {
        const int id = QFontDatabase::addApplicationFont(file);
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(ticketFontFamily()))
            refused += file;
    }
    if (refused.isEmpty())
        return QString();
    return QStringLiteral("ticket font not loaded: the font database refused %1; tickets take the "
                          "system's sans-serif font")
        .arg(refused.join(QLatin1String(", ")));
}

QFont ticketDefaultFont()
{
    QFont font(ticketFontFamily());
    // Where the family is missing, a sans-serif rather than the first font found.
    font.setStyleHint(QFont::SansSerif);
    // The size a Linux station's (offscreen) text has always had.
    font.setPointSize(12);
    return font;
}
