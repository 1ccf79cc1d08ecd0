// Checks the Windows resources of the agent: the icon group, the version
// resource and the application manifest. By default in the resource script
// as MinGW's windres compiles it; with TICKET_AGENT_WINDOWS_EXE naming a
// built ticket-agent.exe, in that file's resource section, together with its
// PE headers (64-bit, GUI subsystem).

#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

namespace {

// Predefined Windows resource type numbers. Types stored as strings never match them, because
// ResId::is() compares only numeric ids.
const quint16 RtIcon = 3;
const quint16 RtGroupIcon = 14;
const quint16 RtVersion = 16;
const quint16 RtManifest = 24;

// Compared both with the numbers in the fixed version block and with the FileVersion and
// ProductVersion strings, so a version bump has to reach all of these together.
const char ExpectedVersion[] = "1.11.0.0";

// Values of the Machine field in the COFF header and the Subsystem field in the optional header,
// as peHeaders() compares them.
const quint16 MachineAmd64 = 0x8664;
const quint16 SubsystemWindowsGui = 2;

// Little-endian reads that say when they run past the end.
struct Reader
{
    // Held by reference: the byte array has to outlive the reader, so pass a named variable or a
    // member, not a temporary.
    const QByteArray &data;
    int pos = 0;
    // Once false it stays false, and each later read returns 0 without moving. Callers can
    // therefore read a whole run of fields and test this once at the end.
    bool ok = true;

    // Subtracting n from the size, instead of adding it to pos, keeps the comparison from
    // overflowing when pos is close to the largest int.
    bool has(int n) const { return ok && n >= 0 && pos <= data.size() - n; }

    quint32 read(int n)
    {
        if (!has(n)) {
            ok = false;
            return 0;
        }
        // Starts at the highest byte, so the first byte in the file ends up lowest: the bytes 4D
        // 5A give 0x5A4D.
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
            // The terminator is consumed too, leaving pos just behind it. If the data ends first,
            // the text read so far is returned and ok is false.
            const quint16 c = u16();
            if (!ok || c == 0)
                break;
            s.append(QChar(c));
        }
        return s;
    }
    // Rounds the distance from base up to a multiple of 4: with base 0, pos 5 becomes 8 and pos 8
    // stays. It does no bounds check, so pos may end up past the data, which the next read then
    // reports.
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
        // Looks at both bytes without consuming them, since in the other case they are already the
        // first character of the string. For example, FF FF 0E 00 is the number 14. With fewer
        // than two bytes left, the string branch runs and its read clears ok.
        if (r.has(2) && quint8(r.data.at(r.pos)) == 0xFF && quint8(r.data.at(r.pos + 1)) == 0xFF) {
            r.u16();
            id.isNumber = true;
            id.number = r.u16();
        } else {
            id.text = r.utf16z();
        }
        return id;
    }
    // A string id is never equal to a number, even if its text consists of the same digits.
    bool is(quint16 n) const { return isNumber && number == n; }
};

// The common form that parseRes() and ResourceSection both produce, so the checks need not know
// whether a resource came from a .res file or an executable.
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
    // Entries found before an error stay in the output list, so a caller must look at the result
    // before using it.
    Reader r{file};
    while (r.pos < file.size()) {
        const int start = r.pos;
        const quint32 dataSize = r.u32();
        const quint32 headerSize = r.u32();
        Resource res;
        res.type = ResId::read(r);
        res.name = ResId::read(r);
        // Type and name can be strings of varying length, so the fixed fields behind them start at
        // the next multiple of 4.
        r.alignTo4();
        r.u32(); // DataVersion
        r.u16(); // MemoryFlags
        res.language = r.u16();
        r.u32(); // Version
        r.u32(); // Characteristics
        // The header as parsed has to be exactly as long as it claims. The smallest one has two
        // numeric ids: 8 bytes of sizes, 4 for each id and 16 of fixed fields make 32. A mismatch
        // means that the ids were misread and the data would start at the wrong place.
        if (!r.ok || headerSize < 32 || quint32(r.pos - start) != headerSize) {
            *error = QStringLiteral("bad resource header at offset %1").arg(start);
            return false;
        }
        // The header reads succeeded, so pos is within the file and the subtraction cannot go
        // below zero. Passing this check also makes the conversions of dataSize to int below
        // lossless.
        if (dataSize > quint32(file.size() - r.pos)) {
            *error = QStringLiteral("resource data at offset %1 runs past the end").arg(r.pos);
            return false;
        }
        res.data = file.mid(r.pos, int(dataSize));
        r.pos += int(dataSize);
        // May step past the end when the last entry has no padding; the loop then simply stops.
        r.alignTo4();
        // Drops the empty marker entry, which would otherwise be listed as a resource of type 0.
        if (!(res.type.is(0) && res.name.is(0) && dataSize == 0))
            out->append(res);
    }
    return true;
}

// The parts of a PE image the checks need: its headers' machine and
// subsystem, and its sections, to find the resource section's bytes.
struct PeImage
{
    // Virtual values say where the section lies once loaded, raw values where its bytes are in the
    // file. fileOffset() translates between the two.
    struct Section
    {
        quint32 virtualAddress = 0;
        quint32 virtualSize = 0;
        quint32 rawOffset = 0;
        quint32 rawSize = 0;
    };

    quint16 machine = 0;
    quint16 subsystem = 0;
    // Taken from the data directory. It is an address in the loaded image, not a file position,
    // and 0 when the executable has no resources.
    quint32 resourceRva = 0;
    quint32 resourceSize = 0;
    QList<Section> sections;

    // File offset of size bytes at rva, or -1 when no section holds them all.
    qint64 fileOffset(quint32 rva, quint32 size) const
    {
        for (const Section &section : sections) {
            // 64-bit arithmetic, so that an rva and size near the 32-bit limit cannot wrap round
            // and appear to fit.
            const quint64 begin = section.virtualAddress;
            const quint64 end
                = begin + qMin(section.rawSize, qMax(section.virtualSize, section.rawSize));
            // Example: a section at virtual address 0x5000 with raw offset 0x2400 maps rva 0x5010
            // to file offset 0x2410. The whole range has to lie in one section, since neighbours
            // in memory need not be neighbours in the file.
            if (rva >= begin && quint64(rva) + size <= end)
                return qint64(section.rawOffset) + (rva - begin);
        }
        return -1;
    }
};

bool parsePe(const QByteArray &file, PeImage *pe, QString *error)
{
    Reader r{file};
    if (r.u16() != 0x5A4D) { // "MZ"
        *error = QStringLiteral("no MZ header");
        return false;
    }
    // The field at 0x3C of the DOS header holds the file offset of the PE signature.
    r.pos = 0x3C;
    const quint32 peOffset = r.u32();
    // Checked before the conversion to int below, which could otherwise turn a large offset into a
    // negative position.
    if (!r.ok || peOffset > quint32(file.size())) {
        *error = QStringLiteral("PE header offset out of the file");
        return false;
    }
    r.pos = int(peOffset);
    if (r.u32() != 0x00004550) { // "PE\0\0"
        *error = QStringLiteral("no PE signature");
        return false;
    }
    pe->machine = r.u16();
    const quint16 sectionCount = r.u16();
    r.pos += 12; // time stamp, symbol table, symbol count
    const quint16 optionalHeaderSize = r.u16();
    r.u16(); // characteristics
    // Remembered because the fields below are at fixed distances from here, and the section table
    // follows at the size given in the file header.
    const int optionalHeader = r.pos;
    // This has to come before the fixed offsets below: they hold for the 64-bit PE32+ layout,
    // while a 32-bit optional header has its directory count and directories elsewhere.
    if (r.u16() != 0x20B) {
        *error = QStringLiteral("not a PE32+ optional header");
        return false;
    }
    r.pos = optionalHeader + 68;
    pe->subsystem = r.u16();
    r.pos = optionalHeader + 108;
    const quint32 directoryCount = r.u32();
    // Resources are the third entry of the data directory, so with fewer than three the bytes read
    // below would belong to something else.
    if (!r.ok || directoryCount < 3) {
        *error = QStringLiteral("no resource directory entry");
        return false;
    }
    r.pos = optionalHeader + 112 + 2 * 8; // the third data directory: resources
    pe->resourceRva = r.u32();
    pe->resourceSize = r.u32();
    // Uses the stored header size instead of assuming a number of data directories, because that
    // number can vary.
    r.pos = optionalHeader + optionalHeaderSize;
    for (int i = 0; i < sectionCount && r.ok; ++i) {
        PeImage::Section section;
        // A section header has 40 bytes: 8 of name, 16 of the four fields read here and 16 skipped
        // at the end.
        r.pos += 8; // name
        section.virtualSize = r.u32();
        section.virtualAddress = r.u32();
        section.rawSize = r.u32();
        section.rawOffset = r.u32();
        r.pos += 16; // relocations, line numbers, characteristics
        // The first comparison guards the subtraction in the second. Together they ensure that an
        // offset returned by fileOffset() lies within the file, which readData() and
        // readExecutable() rely on when they cut out bytes.
        if (section.rawOffset > quint32(file.size())
            || section.rawSize > quint32(file.size()) - section.rawOffset) {
            *error = QStringLiteral("section %1 runs past the end of the file").arg(i);
            return false;
        }
        pe->sections.append(section);
    }
    if (!r.ok) {
        *error = QStringLiteral("PE headers cut short");
        return false;
    }
    return true;
}

// The resource section: directories of types, names and languages, three
// levels, whose leaves give each resource's data by RVA.
class ResourceSection
{
public:
    // File and image are kept by reference and must outlive this object. The section bytes have to
    // begin at the root directory, because offsets inside the tree count from there.
    ResourceSection(const QByteArray &file, const PeImage &pe, const QByteArray &section)
        : _file(file)
        , _pe(pe)
        , _section(section)
    {
    }

    // Starts at the root directory, level 0, with an empty path. As with parseRes(), a failed read
    // may leave some resources in the list.
    bool read(QList<Resource> *out, QString *error) { return readDirectory(0, 0, {}, out, error); }

private:
    // The two 16-bit counts of a directory can add up to 131070; this limit rejects a corrupt
    // directory before its entries are walked.
    static const int MaxEntries = 4096;

    ResId entryId(quint32 nameField, bool *ok) const
    {
        ResId id;
        // The high bit tells a string from a number. The numeric branch leaves ok untouched, so
        // the caller has to set it beforehand.
        if (!(nameField & 0x80000000u)) {
            id.isNumber = true;
            id.number = quint16(nameField);
            return id;
        }
        // These strings carry their length in front and have no terminating NUL, which is why
        // utf16z() cannot read them.
        Reader r{_section, int(nameField & 0x7FFFFFFFu)};
        const quint16 length = r.u16();
        for (int i = 0; i < length && r.ok; ++i)
            id.text.append(QChar(r.u16()));
        *ok = r.ok;
        return id;
    }

    bool readDirectory(int offset, int level, const QList<ResId> &path, QList<Resource> *out,
                       QString *error)
    {
        Reader r{_section, offset};
        r.pos += 12; // characteristics, time stamp, version
        // Only the sum matters, so the order in which the two reads are evaluated makes no
        // difference.
        const int count = r.u16() + r.u16(); // named entries, then numbered ones
        if (!r.ok || count > MaxEntries) {
            *error = QStringLiteral("bad resource directory at %1").arg(offset);
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const quint32 nameField = r.u32();
            const quint32 offsetField = r.u32();
            // Carries a failed read of the entry itself into the check below; entryId() overwrites
            // it only for string names.
            bool ok = r.ok;
            const ResId id = entryId(nameField, &ok);
            if (!ok) {
                *error = QStringLiteral("bad resource entry in directory at %1").arg(offset);
                return false;
            }
            // A new list for each entry, so that siblings do not see each other's ids. At a leaf
            // it holds type, name and language, in that order.
            const QList<ResId> entryPath = path + QList<ResId>{id};
            const bool isDirectory = offsetField & 0x80000000u;
            // Type and name lead to directories, the language to the data.
            if (isDirectory != (level < 2)) {
                *error = QStringLiteral("resource tree not three levels deep at %1").arg(offset);
                return false;
            }
            // The remaining 31 bits are an offset from the start of the section. The level check
            // above also limits the recursion to three levels, even if an offset leads back to a
            // directory already visited.
            const int target = int(offsetField & 0x7FFFFFFFu);
            if (isDirectory ? !readDirectory(target, level + 1, entryPath, out, error)
                            : !readData(target, entryPath, out, error))
                return false;
        }
        return true;
    }

    bool readData(int offset, const QList<ResId> &path, QList<Resource> *out, QString *error) const
    {
        Reader r{_section, offset};
        // Unlike the offsets in the directories, this one is an RVA and has to go through the
        // section table to find the bytes in the file.
        const quint32 rva = r.u32();
        const quint32 size = r.u32();
        const qint64 at = _pe.fileOffset(rva, size);
        if (!r.ok || at < 0) {
            *error
                = QStringLiteral("resource data entry at %1 points outside the file").arg(offset);
            return false;
        }
        Resource res;
        // The level check in readDirectory() guarantees exactly three ids here.
        res.type = path.at(0);
        res.name = path.at(1);
        res.language = path.at(2).number;
        res.data = _file.mid(int(at), int(size));
        out->append(res);
        return true;
    }

    const QByteArray &_file;
    const PeImage &_pe;
    const QByteArray _section;
};

// One node of a VS_VERSIONINFO tree: key, value and children.
struct VersionBlock
{
    QString key;
    quint16 type = 0; // 1: text value, 0: binary value
    QByteArray value;
    QList<VersionBlock> children;
};

// Parses the block at start, which may not extend past end, and calls itself for the children.
// Positions are offsets into the whole resource, so the 4-byte alignment is the same at every
// depth.
bool parseVersionBlock(const QByteArray &data, int start, int end, VersionBlock *block)
{
    Reader r{data, start};
    const quint16 length = r.u16();
    const quint16 valueLength = r.u16();
    block->type = r.u16();
    block->key = r.utf16z();
    r.alignTo4();
    const int blockEnd = start + length;
    // Six bytes are the three 16-bit fields at the front. The limit from the parent keeps a child
    // from claiming bytes of its siblings.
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
        // A second reader looks at the child's length without moving the first, which needs that
        // length afterwards to step over the child.
        Reader peek{data, r.pos};
        const quint16 childLength = peek.u16();
        if (!peek.ok || childLength == 0 || !parseVersionBlock(data, r.pos, blockEnd, &child))
            return false;
        block->children.append(child);
        // The recursive call has accepted this length as at least 6, so each round moves forward
        // and the loop ends.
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
        .arg(ms >> 16)
        .arg(ms & 0xFFFF)
        .arg(ls >> 16)
        .arg(ls & 0xFFFF);
}

} // namespace

// initTestCase() fills the members from either source, and the checks after it only read them.
// QtTest runs it first and runs none of the checks if it fails or skips.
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
    void peHeaders();

private:
    void compileScript(const QString &windres);
    void readExecutable();
    const Resource *find(quint16 type, quint16 name) const;
    QList<Resource> findAll(quint16 type) const;

    QTemporaryDir _dir;
    QString _executable; // empty: the resource script is checked
    // Filled only when an executable is checked; otherwise it keeps its zeros, and peHeaders()
    // skips.
    PeImage _pe;
    QList<Resource> _resources;
    // Keyed by names such as "FileVersion". If several string tables have the same key, the one
    // inserted last remains.
    QHash<QString, QString> _versionStrings;
    VersionBlock _versionInfo;
};

void TestWindowsResources::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Unset and empty mean the same here: check the resource script.
    _executable = qEnvironmentVariable("TICKET_AGENT_WINDOWS_EXE");
    if (_executable.isEmpty()) {
        const QString windres
            = QStandardPaths::findExecutable(QStringLiteral("x86_64-w64-mingw32-windres"));
        if (windres.isEmpty())
            QSKIP("x86_64-w64-mingw32-windres not found (binutils-mingw-w64-x86-64)");
        compileScript(windres);
    } else {
        // A path that is set but has no file behind it skips the tests instead of failing them,
        // since the Windows build is a separate step.
        if (!QFile::exists(_executable))
            QSKIP(
                qPrintable(QStringLiteral("SKIP: no Windows build at %1 (scripts/windows makes it)")
                               .arg(_executable)));
        readExecutable();
    }
    // A failing QVERIFY in compileScript() or readExecutable() returns only from that helper, so
    // the failure has to be picked up here before the resources are used.
    if (QTest::currentTestFailed())
        return;

    // The version strings, gathered from every string table.
    const Resource *version = find(RtVersion, 1);
    QVERIFY2(version, "no RT_VERSION resource with id 1");
    QVERIFY2(parseVersionBlock(version->data, 0, version->data.size(), &_versionInfo),
             "malformed VS_VERSIONINFO");
    // The tree is StringFileInfo, then one table per language, then the strings. Other children of
    // the root hold no such strings and are passed over.
    for (const VersionBlock &fileInfo : qAsConst(_versionInfo.children)) {
        if (fileInfo.key != QLatin1String("StringFileInfo"))
            continue;
        for (const VersionBlock &table : fileInfo.children) {
            for (const VersionBlock &entry : table.children)
                _versionStrings.insert(entry.key, textValue(entry.value));
        }
    }
}

void TestWindowsResources::compileScript(const QString &windres)
{
    QStringList args;
    // windres preprocesses with MinGW's gcc; without it, the host's C
    // preprocessor does the same job for this script.
    if (QStandardPaths::findExecutable(QStringLiteral("x86_64-w64-mingw32-gcc")).isEmpty()) {
        const QString cpp = QStandardPaths::findExecutable(QStringLiteral("cpp"));
        QVERIFY2(!cpp.isEmpty(), "no C preprocessor for windres");
        // Naming a preprocessor replaces windres' default command, which defines RC_INVOKED
        // itself, so the macro has to be passed explicitly.
        args << QStringLiteral("--preprocessor=") + cpp
             << QStringLiteral("--preprocessor-arg=-DRC_INVOKED");
    }
    const QString resFile = _dir.filePath(QStringLiteral("ticket-agent.res"));
    args << QStringLiteral("--input-format=rc") << QStringLiteral("--output-format=res")
         << QStringLiteral("-i") << QStringLiteral(TICKET_AGENT_RESOURCE_SCRIPT)
         << QStringLiteral("-o") << resFile;

    QProcess proc;
    // Puts the error messages of windres into the output that the check below shows on failure.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(windres, args);
    // Also false when the program could not be started. The limit is 60 seconds.
    QVERIFY2(proc.waitForFinished(60000), "windres did not finish");
    const QByteArray output = proc.readAll();
    // The exit code means something only after a normal exit, so both are checked.
    QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0, output.constData());

    QFile file(resFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString error;
    QVERIFY2(parseRes(file.readAll(), &_resources, &error), qPrintable(error));
}

void TestWindowsResources::readExecutable()
{
    QFile file(_executable);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray image = file.readAll();

    QString error;
    QVERIFY2(parsePe(image, &_pe, &error), qPrintable(error));
    QVERIFY2(_pe.resourceRva != 0 && _pe.resourceSize != 0, "no resource section");
    // Resource directory addresses are RVAs; the bytes are cut out of the file only after this
    // translation has succeeded.
    const qint64 at = _pe.fileOffset(_pe.resourceRva, _pe.resourceSize);
    QVERIFY2(at >= 0, "the resource directory lies outside the file");
    // The reader refers to image and _pe, which both live until this function ends. The resources
    // it appends have their own byte arrays.
    ResourceSection section(image, _pe, image.mid(int(at), int(_pe.resourceSize)));
    QVERIFY2(section.read(&_resources, &error), qPrintable(error));
}

const Resource *TestWindowsResources::find(quint16 type, quint16 name) const
{
    // Compares type and name only: with several languages, the first one in the list is returned.
    // The pointer is valid as long as _resources is not modified.
    for (const Resource &res : _resources) {
        if (res.type.is(type) && res.name.is(name))
            return &res;
    }
    return nullptr;
}

QList<Resource> TestWindowsResources::findAll(quint16 type) const
{
    QList<Resource> found;
    for (const Resource &res : _resources) {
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
    // One byte each, which is enough for 64; the format writes 256 as 0.
    const quint8 width = r.u8();
    const quint8 height = r.u8();
    r.u8(); // colour count
    r.u8(); // reserved
    r.u16(); // planes
    const quint16 bitCount = r.u16();
    const quint32 bytesInRes = r.u32();
    // The group does not contain the image but names it by resource id, so this number has to
    // match the name of the RT_ICON entry.
    const quint16 iconId = r.u16();
    QVERIFY(r.ok);
    QCOMPARE(width, quint8(64));
    QCOMPARE(height, quint8(64));
    QCOMPARE(bitCount, quint16(32));
    QVERIFY2(icons.first().name.is(iconId), "group entry does not name the RT_ICON");
    QCOMPARE(quint32(icons.first().data.size()), bytesInRes);

    // The image itself: a DIB of 64 x (2 * 64) pixels, image and mask, at 32 bits.
    Reader dib{icons.first().data};
    // The size of a BITMAPINFOHEADER. An icon image stored as PNG would fail here, as it begins
    // with the PNG signature instead.
    QCOMPARE(dib.u32(), quint32(40));
    QCOMPARE(dib.u32(), quint32(64));
    // Twice the visible height, because the colour rows and the mask rows are counted together: 2
    // * 64 = 128.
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
    // Skips width, height, colour count, reserved byte, planes and bit count: 4 * 1 + 2 * 2 = 8
    // bytes.
    r.pos += 8;
    const quint32 size = r.u32();
    const quint32 offset = r.u32();
    QVERIFY(r.ok);
    // Checking the offset first keeps the subtraction from wrapping, and no sum of the two values
    // can overflow.
    QVERIFY(offset <= quint32(icoData.size()) && size <= quint32(icoData.size()) - offset);

    const QList<Resource> icons = findAll(RtIcon);
    QCOMPARE(icons.size(), 1);
    // An RT_ICON resource holds just the image, without the directory of the .ico file, so only
    // that part of the file is compared.
    QVERIFY2(icons.first().data == icoData.mid(int(offset), int(size)),
             "the executable's icon differs from resources/labelicon.ico");
}

void TestWindowsResources::fixedVersion()
{
    // VS_FIXEDFILEINFO: signature, struct version, file MS/LS, product MS/LS, ...
    QCOMPARE(_versionInfo.key, QStringLiteral("VS_VERSION_INFO"));
    // Thirteen 32-bit fields of 4 bytes each.
    QCOMPARE(_versionInfo.value.size(), 52);
    Reader r{_versionInfo.value};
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
    // These numbers are stored apart from the version strings, so versionStrings() checks the text
    // separately.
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
    QTest::newRow("original file name") << "OriginalFilename"
                                        << "ticket-agent.exe";
    // The wording of these two is left open; an empty expectation makes versionStrings() ask only
    // for some text.
    QTest::newRow("product name") << "ProductName" << QString();
    QTest::newRow("file description") << "FileDescription" << QString();
}

void TestWindowsResources::versionStrings()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);

    // Tells a missing key from one with an empty value, for which value() would return the same
    // empty string.
    QVERIFY2(_versionStrings.contains(key), qPrintable(key + QLatin1String(" missing")));
    const QString value = _versionStrings.value(key);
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

    // These stay empty if the manifest lacks the element or attribute, and the comparisons at the
    // end then fail.
    QString level;
    QString controlsVersion;
    QString controlsToken;
    QXmlStreamReader xml(manifests.first().data);
    // atEnd() is also true after a parse error, so the loop ends on malformed XML and hasError()
    // has to be asked afterwards.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attrs = xml.attributes();
        // name() is the local name without a namespace prefix, so the match does not depend on
        // which prefix the manifest uses.
        if (xml.name() == QLatin1String("requestedExecutionLevel")) {
            level = attrs.value(QLatin1String("level")).toString();
        } else if (xml.name() == QLatin1String("assemblyIdentity")
                   && attrs.value(QLatin1String("name"))
                       == QLatin1String("Microsoft.Windows.Common-Controls")) {
            // A manifest can have several assemblyIdentity elements, one of them for the
            // application itself. Only the common controls dependency counts here.
            controlsVersion = attrs.value(QLatin1String("version")).toString();
            controlsToken = attrs.value(QLatin1String("publicKeyToken")).toString();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The program starts with the rights of whoever launches it, without an elevation prompt.
    QCOMPARE(level, QStringLiteral("asInvoker"));
    // Version 6 of the common controls is the one that supports visual styles.
    QCOMPARE(controlsVersion, QStringLiteral("6.0.0.0"));
    QCOMPARE(controlsToken, QStringLiteral("6595b64144ccf1df"));
}

// A program Windows starts without a console window, for 64-bit Windows.
void TestWindowsResources::peHeaders()
{
    if (_executable.isEmpty())
        QSKIP("the resource script has no PE headers; they are checked in the built executable");
    QCOMPARE(_pe.machine, MachineAmd64);
    QCOMPARE(_pe.subsystem, SubsystemWindowsGui);
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestWindowsResources)
#include "tst_windows_resources.moc"
