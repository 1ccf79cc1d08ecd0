// Compiles the executable's Windows resource script with MinGW's windres and
// checks the compiled .res: the icon group, the version resource and the
// application manifest.

#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

namespace {

const quint16 RtIcon = 3;
const quint16 RtGroupIcon = 14;
const quint16 RtVersion = 16;
const quint16 RtManifest = 24;

const char ExpectedVersion[] = "1.11.0.0";

// Little-endian reads that say when they run past the end.
struct Reader
{
    const QByteArray &data;
    int pos = 0;
    bool ok = true;

    bool has(int n) const { return ok && n >= 0 && pos <= data.size() - n; }

    quint32 read(int n)
    {
        if (!has(n)) {
            ok = false;
            return 0;
        }
        quint32 value = 0;
        for (int i = n - 1; i >= 0; --i)
            value = (value << 8) | quint8(data.at(pos + i));
        pos += n;
        return value;
    }
    quint8 u8() { return quint8(read(1)); }
    quint16 u16() { return quint16(read(2)); }
    quint32 u32() { return read(4); }

    // A NUL-terminated UTF-16 string.
    QString utf16z()
    {
        QString s;
        while (ok) {
            const quint16 c = u16();
            if (!ok || c == 0)
                break;
            s.append(QChar(c));
        }
        return s;
    }
    void alignTo4(int base = 0) { pos = base + ((pos - base + 3) & ~3); }
};

// A type or name in a .res header: a number (after 0xFFFF) or a string.
struct ResId
{
    bool isNumber = false;
    quint16 number = 0;
    QString text;

    static ResId read(Reader &r)
    {
        ResId id;
        if (r.has(2) && quint8(r.data.at(r.pos)) == 0xFF && quint8(r.data.at(r.pos + 1)) == 0xFF) {
            r.u16();
            id.isNumber = true;
            id.number = r.u16();
        } else {
            id.text = r.utf16z();
        }
        return id;
    }
    bool is(quint16 n) const { return isNumber && number == n; }
};

struct Resource
{
    ResId type;
    ResId name;
    quint16 language = 0;
    QByteArray data;
};

// A .res file: a series of headers each followed by its data, both padded to
// 4 bytes. The first entry is an empty marker (type 0, name 0).
bool parseRes(const QByteArray &file, QList<Resource> *out, QString *error)
{
    Reader r{file};
    while (r.pos < file.size()) {
        const int start = r.pos;
        const quint32 dataSize = r.u32();
        const quint32 headerSize = r.u32();
        Resource res;
        res.type = ResId::read(r);
        res.name = ResId::read(r);
        r.alignTo4();
        r.u32(); // DataVersion
        r.u16(); // MemoryFlags
        res.language = r.u16();
        r.u32(); // Version
        r.u32(); // Characteristics
        if (!r.ok || headerSize < 32 || quint32(r.pos - start) != headerSize) {
            *error = QStringLiteral("bad resource header at offset %1").arg(start);
            return false;
        }
        if (dataSize > quint32(file.size() - r.pos)) {
            *error = QStringLiteral("resource data at offset %1 runs past the end").arg(r.pos);
            return false;
        }
        res.data = file.mid(r.pos, int(dataSize));
        r.pos += int(dataSize);
        r.alignTo4();
        if (!(res.type.is(0) && res.name.is(0) && dataSize == 0))
            out->append(res);
    }
    return true;
}

// One node of a VS_VERSIONINFO tree: key, value and children.
struct VersionBlock
{
    QString key;
    quint16 type = 0; // 1: text value, 0: binary value
    QByteArray value;
    QList<VersionBlock> children;
};

bool parseVersionBlock(const QByteArray &data, int start, int end, VersionBlock *block)
{
    Reader r{data, start};
    const quint16 length = r.u16();
    const quint16 valueLength = r.u16();
    block->type = r.u16();
    block->key = r.utf16z();
    r.alignTo4();
    const int blockEnd = start + length;
    if (!r.ok || length < 6 || blockEnd > end)
        return false;
    // Text values count UTF-16 units, binary ones bytes.
    const int valueBytes = block->type == 1 ? valueLength * 2 : valueLength;
    if (r.pos + valueBytes > blockEnd)
        return false;
    block->value = data.mid(r.pos, valueBytes);
    r.pos += valueBytes;
    r.alignTo4();
    while (r.pos < blockEnd) {
        VersionBlock child;
        Reader peek{data, r.pos};
        const quint16 childLength = peek.u16();
        if (!peek.ok || childLength == 0 || !parseVersionBlock(data, r.pos, blockEnd, &child))
            return false;
        block->children.append(child);
        r.pos += childLength;
        r.alignTo4();
    }
    return true;
}

// A text value: UTF-16 up to its terminating NUL.
QString textValue(const QByteArray &value)
{
    Reader r{value};
    return r.utf16z();
}

QString versionText(quint32 ms, quint32 ls)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(ms >> 16).arg(ms & 0xFFFF).arg(ls >> 16).arg(ls & 0xFFFF);
}

} // namespace

class TestWindowsResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void iconGroupHasOne64x64TrueColourImage();
    void iconImageIsTheBuiltInIcon();
    void fixedVersion();
    void versionStrings_data();
    void versionStrings();
    void manifest();

private:
    const Resource *find(quint16 type, quint16 name) const;
    QList<Resource> findAll(quint16 type) const;

    QTemporaryDir m_dir;
    QList<Resource> m_resources;
    QHash<QString, QString> m_versionStrings;
    VersionBlock m_versionInfo;
};

void TestWindowsResources::initTestCase()
{
    const QString windres = QStandardPaths::findExecutable(QStringLiteral("x86_64-w64-mingw32-windres"));
    if (windres.isEmpty())
        QSKIP("x86_64-w64-mingw32-windres not found (binutils-mingw-w64-x86-64)");
    QVERIFY(m_dir.isValid());

    QStringList args;
    // windres preprocesses with MinGW's gcc; without it, the host's C
    // preprocessor does the same job for this script.
    if (QStandardPaths::findExecutable(QStringLiteral("x86_64-w64-mingw32-gcc")).isEmpty()) {
        const QString cpp = QStandardPaths::findExecutable(QStringLiteral("cpp"));
        QVERIFY2(!cpp.isEmpty(), "no C preprocessor for windres");
        args << QStringLiteral("--preprocessor=") + cpp
             << QStringLiteral("--preprocessor-arg=-DRC_INVOKED");
    }
    const QString resFile = m_dir.filePath(QStringLiteral("ticket-agent.res"));
    args << QStringLiteral("--input-format=rc") << QStringLiteral("--output-format=res")
         << QStringLiteral("-i") << QStringLiteral(TICKET_AGENT_RESOURCE_SCRIPT)
         << QStringLiteral("-o") << resFile;

    QProcess proc;
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(windres, args);
    QVERIFY2(proc.waitForFinished(60000), "windres did not finish");
    const QByteArray output = proc.readAll();
    QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0, output.constData());

    QFile file(resFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString error;
    QVERIFY2(parseRes(file.readAll(), &m_resources, &error), qPrintable(error));

    // The version strings, gathered from every string table.
    const Resource *version = find(RtVersion, 1);
    QVERIFY2(version, "no RT_VERSION resource with id 1");
    QVERIFY2(parseVersionBlock(version->data, 0, version->data.size(), &m_versionInfo),
             "malformed VS_VERSIONINFO");
    for (const VersionBlock &fileInfo : qAsConst(m_versionInfo.children)) {
        if (fileInfo.key != QLatin1String("StringFileInfo"))
            continue;
        for (const VersionBlock &table : fileInfo.children) {
            for (const VersionBlock &entry : table.children)
                m_versionStrings.insert(entry.key, textValue(entry.value));
        }
    }
}

const Resource *TestWindowsResources::find(quint16 type, quint16 name) const
{
    for (const Resource &res : m_resources) {
        if (res.type.is(type) && res.name.is(name))
            return &res;
    }
    return nullptr;
}

QList<Resource> TestWindowsResources::findAll(quint16 type) const
{
    QList<Resource> found;
    for (const Resource &res : m_resources) {
        if (res.type.is(type))
            found.append(res);
    }
    return found;
}

void TestWindowsResources::iconGroupHasOne64x64TrueColourImage()
{
    const QList<Resource> groups = findAll(RtGroupIcon);
    QCOMPARE(groups.size(), 1);
    const QList<Resource> icons = findAll(RtIcon);
    QCOMPARE(icons.size(), 1);

    // GRPICONDIR: reserved, type 1 (icon), count, then 14-byte entries.
    Reader r{groups.first().data};
    QCOMPARE(r.u16(), quint16(0));
    QCOMPARE(r.u16(), quint16(1));
    QCOMPARE(r.u16(), quint16(1));
    const quint8 width = r.u8();
    const quint8 height = r.u8();
    r.u8(); // colour count
    r.u8(); // reserved
    r.u16(); // planes
    const quint16 bitCount = r.u16();
    const quint32 bytesInRes = r.u32();
    const quint16 iconId = r.u16();
    QVERIFY(r.ok);
    QCOMPARE(width, quint8(64));
    QCOMPARE(height, quint8(64));
    QCOMPARE(bitCount, quint16(32));
    QVERIFY2(icons.first().name.is(iconId), "group entry does not name the RT_ICON");
    QCOMPARE(quint32(icons.first().data.size()), bytesInRes);

    // The image itself: a DIB of 64 x (2 * 64) pixels, image and mask, at 32 bits.
    Reader dib{icons.first().data};
    QCOMPARE(dib.u32(), quint32(40));
    QCOMPARE(dib.u32(), quint32(64));
    QCOMPARE(dib.u32(), quint32(128));
    QCOMPARE(dib.u16(), quint16(1));
    QCOMPARE(dib.u16(), quint16(32));
    QVERIFY(dib.ok);
}

void TestWindowsResources::iconImageIsTheBuiltInIcon()
{
    QFile ico(QStringLiteral(TICKET_AGENT_SOURCE_DIR "/resources/labelicon.ico"));
    QVERIFY(ico.open(QIODevice::ReadOnly));
    const QByteArray icoData = ico.readAll();

    // ICONDIR with one 16-byte entry that points at the image.
    Reader r{icoData};
    QCOMPARE(r.u16(), quint16(0));
    QCOMPARE(r.u16(), quint16(1));
    QCOMPARE(r.u16(), quint16(1));
    r.pos += 8;
    const quint32 size = r.u32();
    const quint32 offset = r.u32();
    QVERIFY(r.ok);
    QVERIFY(offset <= quint32(icoData.size()) && size <= quint32(icoData.size()) - offset);

    const QList<Resource> icons = findAll(RtIcon);
    QCOMPARE(icons.size(), 1);
    QVERIFY2(icons.first().data == icoData.mid(int(offset), int(size)),
             "the executable's icon differs from resources/labelicon.ico");
}

void TestWindowsResources::fixedVersion()
{
    // VS_FIXEDFILEINFO: signature, struct version, file MS/LS, product MS/LS, ...
    QCOMPARE(m_versionInfo.key, QStringLiteral("VS_VERSION_INFO"));
    QCOMPARE(m_versionInfo.value.size(), 52);
    Reader r{m_versionInfo.value};
    QCOMPARE(r.u32(), quint32(0xFEEF04BD));
    r.u32();
    const quint32 fileMs = r.u32();
    const quint32 fileLs = r.u32();
    const quint32 productMs = r.u32();
    const quint32 productLs = r.u32();
    r.u32(); // flags mask
    r.u32(); // flags
    r.u32(); // OS
    const quint32 fileType = r.u32();
    QVERIFY(r.ok);
    QCOMPARE(versionText(fileMs, fileLs), QLatin1String(ExpectedVersion));
    QCOMPARE(versionText(productMs, productLs), QLatin1String(ExpectedVersion));
    QCOMPARE(fileType, quint32(1)); // VFT_APP
}

void TestWindowsResources::versionStrings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // empty: any non-empty text

    QTest::newRow("file version") << "FileVersion" << ExpectedVersion;
    QTest::newRow("product version") << "ProductVersion" << ExpectedVersion;
    QTest::newRow("original file name") << "OriginalFilename" << "ticket-agent.exe";
    QTest::newRow("product name") << "ProductName" << QString();
    QTest::newRow("file description") << "FileDescription" << QString();
}

void TestWindowsResources::versionStrings()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);

    QVERIFY2(m_versionStrings.contains(key), qPrintable(key + QLatin1String(" missing")));
    const QString value = m_versionStrings.value(key);
    if (expected.isEmpty())
        QVERIFY(!value.isEmpty());
    else
        QCOMPARE(value, expected);
}

void TestWindowsResources::manifest()
{
    const QList<Resource> manifests = findAll(RtManifest);
    QCOMPARE(manifests.size(), 1);
    // Id 1 is the manifest Windows reads when it starts an executable.
    QVERIFY(manifests.first().name.is(1));

    QString level;
    QString controlsVersion;
    QString controlsToken;
    QXmlStreamReader xml(manifests.first().data);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attrs = xml.attributes();
        if (xml.name() == QLatin1String("requestedExecutionLevel")) {
            level = attrs.value(QLatin1String("level")).toString();
        } else if (xml.name() == QLatin1String("assemblyIdentity")
                   && attrs.value(QLatin1String("name")) == QLatin1String("Microsoft.Windows.Common-Controls")) {
            controlsVersion = attrs.value(QLatin1String("version")).toString();
            controlsToken = attrs.value(QLatin1String("publicKeyToken")).toString();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(level, QStringLiteral("asInvoker"));
    QCOMPARE(controlsVersion, QStringLiteral("6.0.0.0"));
    QCOMPARE(controlsToken, QStringLiteral("6595b64144ccf1df"));
}

QTEST_GUILESS_MAIN(TestWindowsResources)
#include "tst_windows_resources.moc"
