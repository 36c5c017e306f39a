/*
 * Exercises QZipWriter and QZipReader against each other. Most tests build an archive in memory
 * through makeArchive, patch chosen fields of its central headers, local headers or end record,
 * and read it back through a QBuffer or a file. The checks cover entry kinds, names, rights,
 * timestamps and contents. Damaged archives are checked for their exact warning text, which is
 * registered with QTest::ignoreMessage before the call that emits it, and for which entries
 * survive extraction. Writer tests cover compression policy, write and open failures, entry-count
 * and 4 GiB limits, refusing to add the archive to itself, and adding after finish. Two local
 * devices raise a shared atomic stop flag at a chosen read position, so that stopping can be
 * tested at a known moment.
 */
#include "coretestmain.h"

#include "qzip_p.h"
#include "qzipreader.h"
#include "qzipwriter.h"
#include "ziptestutil.h"

#include <QBuffer>
#include <QSaveFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <memory>
#include <unistd.h>

using Quillary::QZipReader;
using Quillary::QZipWriter;
using Quillary::dateTimeToDosStamp;
using Quillary::dosStampToDateTime;
using Quillary::qzipDeflateAllocator;

using namespace ZipTest;

namespace {

// Owner read and write: the rights an entry gets when setNewEntryPermissions was not called, as
// the default-rights rows of externalAttributes_data expect.
const QFile::Permissions rw = QFile::ReadOwner | QFile::WriteOwner;
// Octal 0751 spelled as QFile flags; roundTrip and externalAttributes set it to check that chosen
// rights reach the external attributes and come back.
const QFile::Permissions mode0751 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ExeOther;

} // namespace

// QtTest runs each private slot as one test; a slot ending in _data fills the rows that the slot
// of the same name reads with QFETCH.
class TestZip : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void compressAuto_data();
    void compressAuto();
    void externalAttributes_data();
    void externalAttributes();
    void dosStamp();
    void emptyArchive();
    void finishTwice();
    void nameCleaning_data();
    void nameCleaning();
    void entryKinds_data();
    void entryKinds();
    void unknownHost();
    void utf8Names();
    void archiveComment();
    void trailingJunk();
    void notAZip_data();
    void notAZip();
    void openFailure();
    void entryAtOutOfRange();
    void storedLongerBody();
    void deflatedWithoutSize();
    void versionWithHostByte();
    void refusedBodies_data();
    void refusedBodies();
    void writeFailure();
    void deflateFailureStores();
    void tooManyEntries();
    void archiveOver4GiB_data();
    void archiveOver4GiB();
    void sourceCannotBeOpened();
    void notAddedToItself_data();
    void notAddedToItself();
    void addAfterFinish();
    void extractionStopped();
    void writingStopped();
};

void TestZip::roundTrip_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<QByteArray>("content");
    const struct { const char *name; int policy; } policies[] = {
        { "always", QZipWriter::CompressAlways },
        { "never", QZipWriter::CompressNever },
        { "auto", QZipWriter::CompressAuto },
    };
    // Crosses every compression policy with four payloads: empty, five bytes, 700000 bytes of text
    // that compresses, and 300000 random bytes.
    for (const auto &p : policies) {
        QTest::addRow("%s empty", p.name) << p.policy << QByteArray();
        QTest::addRow("%s small", p.name) << p.policy << QByteArray("hello");
        QTest::addRow("%s text", p.name) << p.policy << textBytes(700000);
        QTest::addRow("%s random", p.name) << p.policy << randomBytes(300000);
    }
}

void TestZip::roundTrip()
{
    QFETCH(int, policy);
    QFETCH(QByteArray, content);
    // DOS stamps keep only even seconds (dosStamp shows 14:37:09 coming back as 14:37:08), so the
    // stored time can be up to a second earlier than the write; taking two seconds off keeps this
    // lower bound below it.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    const QByteArray zip = makeArchive([&](QZipWriter &w) {
        w.setCompressing(QZipWriter::CompressionPolicy(policy));
        w.addDirectoryEntry(QStringLiteral("dir"));
        w.addFileFromBytes(QStringLiteral("dir/file.bin"), content);
        // Permissions set here apply only to entries added afterwards: dir/file.bin keeps the
        // default rw and "second" gets 0751, as checked below.
        w.setNewEntryPermissions(mode0751);
        w.addFileFromBytes(QStringLiteral("second"), "x");
    });
    // Entry 1 is dir/file.bin, and offset 10 of a central header is the ZIP compression method, 0
    // for stored and 8 for deflate. CompressAuto deflates from 64 bytes on, so its empty and
    // five-byte rows are stored while its text and random rows are deflated.
    QCOMPARE(le16(zip, centralHeader(zip, 1) + 10), quint16(policy == QZipWriter::CompressAlways ? 8
                                                          : policy == QZipWriter::CompressNever ? 0
                                                          : content.size() >= 64 ? 8 : 0));
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.entryCount(), 3);
    const QList<QZipReader::FileInfo> entries = reader.listEntries();
    QCOMPARE(entries.at(0).entryPath, QStringLiteral("dir"));
    QVERIFY(entries.at(0).isFolder);
    QCOMPARE(entries.at(1).entryPath, QStringLiteral("dir/file.bin"));
    QVERIFY(entries.at(1).isRegularFile);
    QCOMPARE(entries.at(1).byteSize, qint64(content.size()));
    // The reader reports User flags next to the Owner flags, so the default rw comes back as
    // ReadOwner, WriteOwner, ReadUser and WriteUser.
    QCOMPARE(entries.at(1).accessRights, rw | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(entries.at(1).modifiedAt >= before);
    QVERIFY(entries.at(1).modifiedAt <= QDateTime::currentDateTime());
    QCOMPARE(entries.at(2).accessRights, mode0751 | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QCOMPARE(reader.fileData(QStringLiteral("dir/file.bin")), content);
    QCOMPARE(reader.fileData(QStringLiteral("second")), QByteArray("x"));
    // A name with no entry yields an empty array and, as the next check shows, leaves the status
    // at StatusOk.
    QCOMPARE(reader.fileData(QStringLiteral("missing")), QByteArray());
    QCOMPARE(reader.readerStatus(), QZipReader::StatusOk);
}

void TestZip::compressAuto_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("method");
    // The rows sit on both sides of the 64-byte threshold of CompressAuto, plus the empty case.
    QTest::newRow("63 bytes stored") << 63 << 0;
    QTest::newRow("64 bytes deflated") << 64 << 8;
    QTest::newRow("empty stored") << 0 << 0;
}

void TestZip::compressAuto()
{
    QFETCH(int, size);
    QFETCH(int, method);
    const QByteArray content(size, 'a');
    const QByteArray zip = makeArchive([&](QZipWriter &w) {
        w.setCompressing(QZipWriter::CompressAuto);
        w.addFileFromBytes(QStringLiteral("f"), content);
    });
    const int cd = centralHeader(zip, 0);
    // The method must agree in the central header (offset 10) and the local header (offset 8).
    QCOMPARE(int(le16(zip, cd + 10)), method);
    QCOMPARE(int(le16(zip, localHeader(zip, 0) + 8)), method);
    // Offset 20 is the compressed size and 24 the uncompressed size: a stored body is exactly the
    // content, while 64 identical bytes must deflate to fewer.
    if (method == 0)
        QCOMPARE(int(le32(zip, cd + 20)), size);
    else
        QVERIFY(int(le32(zip, cd + 20)) < size);
    QCOMPARE(int(le32(zip, cd + 24)), size);
}

void TestZip::externalAttributes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("rights");
    QTest::addColumn<quint32>("attributes");
    // The upper 16 bits of the external attributes hold a Unix mode: 0x8180 is octal 0100600, a
    // regular file with owner read and write; 0x4180 is 040600 and 0x41E9 is 040751, both folders.
    QTest::newRow("file, default rights") << 0 << int(rw) << quint32(0x81800000);
    QTest::newRow("folder, default rights") << 1 << int(rw) << quint32(0x41800000);
    QTest::newRow("folder, 0751") << 1 << int(mode0751) << quint32(0x41E90000);
    QTest::newRow("link, default rights") << 2 << int(rw) << quint32(0x21800000);
}

void TestZip::externalAttributes()
{
    QFETCH(int, kind);
    QFETCH(int, rights);
    QFETCH(quint32, attributes);
    const QByteArray zip = makeArchive([&](QZipWriter &w) {
        if (rights != int(rw))
            w.setNewEntryPermissions(QFile::Permissions(rights));
        if (kind == 0)
            w.addFileFromBytes(QStringLiteral("e"), "data");
        else if (kind == 1)
            w.addDirectoryEntry(QStringLiteral("e"));
        else
            w.addLinkEntry(QStringLiteral("e"), QStringLiteral("target"));
    });
    const int cd = centralHeader(zip, 0);
    QCOMPARE(le32(zip, cd + 38), attributes);
    // Version made by 0x0300 puts host 3 (Unix) in the high byte, version needed is 20, and flag
    // 0x0800 is bit 11, which marks names as UTF-8.
    QCOMPARE(le16(zip, cd + 4), quint16(0x0300));
    QCOMPARE(le16(zip, cd + 6), quint16(20));
    QCOMPARE(le16(zip, cd + 8), quint16(0x0800));
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    const QZipReader::FileInfo info = reader.entryAt(0);
    QCOMPARE(bool(info.isRegularFile), kind == 0);
    QCOMPARE(bool(info.isFolder), kind == 1);
    QCOMPARE(bool(info.isLink), kind == 2);
    // A link entry's body is its target text.
    if (kind == 2)
        QCOMPARE(reader.fileData(QStringLiteral("e")), QByteArray("target"));
}

void TestZip::dosStamp()
{
    // 9 is an odd second count: DOS time keeps seconds divided by two in the low five bits, so 9
    // is stored as 4 and reads back as 8.
    const QDateTime at(QDate(2026, 3, 14), QTime(14, 37, 9));
    const quint32 stamp = dateTimeToDosStamp(at);
    QCOMPARE(stamp & 0x1F, quint32(4));
    QCOMPARE(dosStampToDateTime(stamp), QDateTime(QDate(2026, 3, 14), QTime(14, 37, 8)));
    // An invalid QDateTime maps to stamp 0, and stamp 0 maps back to an invalid one, so a missing
    // time survives a round trip.
    QCOMPARE(dateTimeToDosStamp(QDateTime()), quint32(0));
    QVERIFY(!dosStampToDateTime(0).isValid());
    // Hour 24 is no time of day.
    QVERIFY(!dosStampToDateTime((stamp & 0xFFFF0000) | (24u << 11)).isValid());
}

void TestZip::emptyArchive()
{
    // An archive with no entries is the 22-byte end record alone: its signature at 0, and the
    // directory size at 12 and directory offset at 16, both zero.
    const QByteArray zip = makeArchive([](QZipWriter &) {});
    QCOMPARE(zip.size(), 22);
    QCOMPARE(le32(zip, 0), quint32(0x06054b50));
    QCOMPARE(le32(zip, 12), quint32(0));
    QCOMPARE(le32(zip, 16), quint32(0));
    // Our own empty archive is an archive with no entries, not a damaged file.
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.entryCount(), 0);
    QTemporaryDir out;
    // Extracting an archive with no entries counts as success.
    QVERIFY(reader.extractTree(out.path()));
}

void TestZip::finishTwice()
{
    QBuffer buffer;
    // The writer is handed an already open device; finish closes it, and the second finish must
    // not append another directory or end record.
    buffer.open(QIODevice::WriteOnly);
    {
        QZipWriter writer(&buffer);
        writer.addFileFromBytes(QStringLiteral("a"), "alpha");
        writer.finish();
        QVERIFY(!buffer.isOpen());
        writer.finish();
    }
    const QByteArray zip = buffer.data();
    // Counting the signature bytes proves exactly one end record and one central header were
    // written.
    QCOMPARE(zip.count(QByteArray("PK\x05\x06")), 1);
    QCOMPARE(zip.count(QByteArray("PK\x01\x02")), 1);
}

void TestZip::nameCleaning_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("path");
    // Leading "./", "/", "../" and leading dots are stripped and a trailing slash is dropped, but
    // ".." inside a path is kept as written.
    QTest::newRow("dot slash") << "./a.txt" << "a.txt";
    QTest::newRow("absolute") << "/a.txt" << "a.txt";
    QTest::newRow("plain") << "a.txt" << "a.txt";
    QTest::newRow("folder slash") << "dir/" << "dir";
    QTest::newRow("leading dots") << "../up" << "up";
    QTest::newRow("hidden") << ".hidden" << "hidden";
    QTest::newRow("inner dots stay") << "a/../b" << "a/../b";
}

void TestZip::nameCleaning()
{
    QFETCH(QString, stored);
    QFETCH(QString, path);
    const QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(stored, "content"); });
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.entryAt(0).entryPath, path);
    // Lookup works by the cleaned name, not the stored one.
    QCOMPARE(reader.fileData(path), QByteArray("content"));
}

void TestZip::entryKinds_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<quint32>("attributes");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("rights");
    // Each set holds one kind of access for owner, user, group and other; the DOS-style rows below
    // are built from these.
    const int all = int(QFile::ReadOwner | QFile::ReadUser | QFile::ReadGroup | QFile::ReadOther);
    const int write = int(QFile::WriteOwner | QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther);
    const int exe = int(QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther);
    // Host 3 rows carry a Unix mode in the upper 16 bits: mode 0644 becomes owner and user read
    // and write, plus group and other read.
    QTest::newRow("unix 0100644") << 3 << (0100644u << 16) << "file"
                                  << int(QFile::ReadOwner | QFile::ReadUser | QFile::WriteOwner | QFile::WriteUser
                                         | QFile::ReadGroup | QFile::ReadOther);
    QTest::newRow("unix 040755") << 3 << (040755u << 16) << "folder"
                                 << int(QFile::ReadOwner | QFile::ReadUser | QFile::WriteOwner | QFile::WriteUser
                                        | QFile::ExeOwner | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::ExeOther);
    // 0x7777 is every QFile permission flag set: both 0120777 and 020777 read back as links with
    // full rights.
    QTest::newRow("unix 0120777") << 3 << (0120777u << 16) << "link" << 0x7777;
    QTest::newRow("unix 020777") << 3 << (020777u << 16) << "link" << 0x7777;
    // Hosts 0, 11 and 14 carry DOS attribute bits instead: 0x01 (read-only) gives read for all
    // without write, 0x10 marks a folder with full rights, and 0x20 a plain file with read and
    // write.
    QTest::newRow("fat read-only") << 0 << 0x01u << "file" << all;
    QTest::newRow("ntfs folder") << 11 << 0x10u << "folder" << (all | write | exe);
    QTest::newRow("vfat file") << 14 << 0x20u << "file" << (all | write);
}

void TestZip::entryKinds()
{
    QFETCH(int, host);
    QFETCH(quint32, attributes);
    QFETCH(QString, kind);
    QFETCH(int, rights);
    QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("e"), "x"); });
    const int cd = centralHeader(zip, 0);
    // Puts the host into the high byte of version made by and replaces the attributes; the body
    // stays as written.
    put16(zip, cd + 4, quint16(host << 8));
    put32(zip, cd + 38, attributes);
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    const QZipReader::FileInfo info = reader.entryAt(0);
    // The kind is turned into text so that a mismatch prints readable names.
    QCOMPARE(info.isRegularFile ? "file" : info.isFolder ? "folder" : info.isLink ? "link" : "none", qPrintable(kind));
    QCOMPARE(int(info.accessRights), rights);
}

void TestZip::unknownHost()
{
    QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("e"), "x"); });
    // Host 19 is not one the reader handles: entryAt warns and returns an info with no kind and no
    // path, yet fileData still finds the body by name.
    put16(zip, centralHeader(zip, 0) + 4, quint16(19 << 8));
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    // QtTest also fails the test if this exact warning never appears, so the message must match
    // character for character.
    QTest::ignoreMessage(QtWarningMsg, "QZip: Zip entry format at 0 is not supported.");
    const QZipReader::FileInfo info = reader.entryAt(0);
    QVERIFY(!info.isKnownKind());
    QVERIFY(info.entryPath.isEmpty());
    QCOMPARE(reader.fileData(QStringLiteral("e")), QByteArray("x"));
}

void TestZip::utf8Names()
{
    // A non-ASCII name; the next check shows its UTF-8 bytes appear verbatim in the archive.
    const QString name = QStringLiteral("caf\u00e9/\u65e5\u672c.txt");
    const QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(name, "bytes"); });
    QVERIFY(zip.contains(name.toUtf8()));
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.entryAt(0).entryPath, name);
    QCOMPARE(reader.fileData(name), QByteArray("bytes"));
}

void TestZip::archiveComment()
{
    const QByteArray base = makeArchive([](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), "alpha"); });
    QByteArray zip = base;
    // Offset 20 of the end record is the comment length; 0xFFFF is its largest value and 0xFFFF
    // bytes follow, so the record starts 22 + 65535 bytes from the end, the farthest point the
    // reader still finds.
    put16(zip, endRecord(zip) + 20, 0xFFFF);
    zip += QByteArray(0xFFFF, 'c');
    {
        QBuffer buffer;
        buffer.setData(zip);
        QZipReader reader(&buffer);
        QCOMPARE(reader.entryCount(), 1);
        QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray("alpha"));
    }
    // One byte more and the end record lies beyond the search.
    zip += 'c';
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QTest::ignoreMessage(QtWarningMsg, "QZip: EndOfDirectory not found");
    // When no end record is found, the reader lists no entries.
    QCOMPARE(reader.entryCount(), 0);
}

void TestZip::trailingJunk()
{
    QByteArray zip = makeArchive([](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), "alpha"); });
    // The comment length claims 20 bytes but only nine follow: the reader warns, yet still lists
    // and reads the entry.
    put16(zip, endRecord(zip) + 20, 20);
    zip += "only9byte";
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QTest::ignoreMessage(QtWarningMsg, "QZip: failed to parse zip file.");
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray("alpha"));
}

void TestZip::notAZip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("three bytes") << QByteArray("PK\x03");
    // Zero, three and 40 bytes, none of which holds an end record.
    QTest::newRow("text") << QByteArray("this is not an archive at all, just text");
}

void TestZip::notAZip()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.zip"));
    QVERIFY(write(path, bytes));
    // Opening by path succeeds here, so the status stays StatusOk and only the warning and the
    // empty listing show the problem.
    QZipReader reader(path);
    QTest::ignoreMessage(QtWarningMsg, "QZip: not a zip file!");
    QCOMPARE(reader.entryCount(), 0);
    QCOMPARE(reader.readerStatus(), QZipReader::StatusOk);
    // Not an archive: extraction reports it instead of a silent success.
    QVERIFY(!reader.extractTree(dir.filePath(QStringLiteral("out"))));
}

void TestZip::openFailure()
{
    QTemporaryDir dir;
    // A missing file sets StatusOpenFailed at construction; every later query then answers empty,
    // and extraction creates nothing.
    QZipReader reader(dir.filePath(QStringLiteral("missing.zip")));
    QCOMPARE(reader.readerStatus(), QZipReader::StatusOpenFailed);
    QVERIFY(!reader.archiveExists());
    QCOMPARE(reader.entryCount(), 0);
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray());
    QVERIFY(!reader.extractTree(dir.filePath(QStringLiteral("out"))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("out/a"))));

    QBuffer writeOnly;
    writeOnly.open(QIODevice::WriteOnly);
    // A device open only for writing cannot be read, which the reader reports as StatusReadFailed
    // rather than as an open failure.
    QZipReader wrongMode(&writeOnly);
    QCOMPARE(wrongMode.entryCount(), 0);
    QCOMPARE(wrongMode.readerStatus(), QZipReader::StatusReadFailed);
}

void TestZip::entryAtOutOfRange()
{
    const QByteArray zip = makeArchive([](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), "alpha"); });
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    // Indices below zero or at entryCount give an info of no kind instead of failing.
    QVERIFY(!reader.entryAt(-1).isKnownKind());
    QVERIFY(!reader.entryAt(1).isKnownKind());
    QVERIFY(reader.entryAt(0).isKnownKind());
}

void TestZip::storedLongerBody()
{
    // Two entries; the first claims two more body bytes (the next header's start).
    QByteArray zip = makeArchive([](QZipWriter &w) {
        w.setCompressing(QZipWriter::CompressNever);
        w.addFileFromBytes(QStringLiteral("a"), "alpha");
        w.addFileFromBytes(QStringLiteral("b"), "beta");
    });
    // Claims a compressed size of 7 for a five-byte stored body; the expected results show reads
    // and extraction still give five bytes for "a" and leave "b" intact.
    put32(zip, centralHeader(zip, 0) + 20, 7);
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray("alpha"));
    QTemporaryDir out;
    QVERIFY(reader.extractTree(out.path()));
    QCOMPARE(read(out.filePath(QStringLiteral("a"))), QByteArray("alpha"));
    QCOMPARE(read(out.filePath(QStringLiteral("b"))), QByteArray("beta"));
}

void TestZip::deflatedWithoutSize()
{
    const QByteArray content = textBytes(100000);
    QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), content); });
    // An uncompressed size of zero: the reader must inflate to the end of the stream rather than
    // trust the field, returning all 100000 bytes.
    put32(zip, centralHeader(zip, 0) + 24, 0);
    // A compressed size beyond the device is clamped to what is there.
    put32(zip, centralHeader(zip, 0) + 20, 0xFFFFFFF0);
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.fileData(QStringLiteral("a")), content);
}

void TestZip::versionWithHostByte()
{
    // Some tools put the host system into the high byte of "version needed" too.
    QByteArray zip = makeArchive([](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), textBytes(500)); });
    // 0x030A is host 3 with version 10; read whole it would be 778, so only the low byte may
    // decide whether the entry is supported.
    put16(zip, centralHeader(zip, 0) + 6, 0x030A);
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.fileData(QStringLiteral("a")), textBytes(500));
}

void TestZip::refusedBodies_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("warning");
    // Each row names one damage to entry "a" and the warning it must produce; the 268435456 in the
    // size row is 256 MiB, the most one entry may hold in memory.
    QTest::newRow("crc mismatch") << "crc" << "QZip: CRC-32 mismatch in entry 0, the data is corrupted";
    QTest::newRow("truncated deflate") << "truncate" << "QZip: Z_DATA_ERROR: Input data is corrupted";
    QTest::newRow("corrupt deflate") << "corrupt" << "QZip: Z_DATA_ERROR: Input data is corrupted";
    QTest::newRow("4 GiB claim") << "claim4g" << "QZip: entry 0 is larger than 268435456 bytes, too large to hold in memory";
    QTest::newRow("bomb: inflates beyond claim") << "bomb" << "QZip: entry 0 inflates beyond its stored size, refusing it";
    QTest::newRow("stored truncated") << "storedcut" << "QZip: the data of entry 0 is truncated";
    QTest::newRow("encrypted") << "encrypted" << "QZip: Unsupported encryption method is needed to extract the data.";
    QTest::newRow("version 46")
        << "version" << "QZip: .ZIP specification version 46 implementationis needed to extract the data.";
    QTest::newRow("version 45 with ZIP64 sizes")
        << "zip64" << "QZip: .ZIP specification version 45 implementationis needed to extract the data.";
    QTest::newRow("method 12") << "method" << "QZip: Unsupported compression method 12 is needed to extract the data.";
    QTest::newRow("local header beyond end") << "offset" << "QZip: Failed to read the local header of entry 0";
}

void TestZip::refusedBodies()
{
    QFETCH(QString, damage);
    QFETCH(QString, warning);
    // The bomb row uses 50 MiB of zeros, which deflate to a small body; every other row uses 5000
    // bytes of text.
    const QByteArray content = damage == QLatin1String("bomb") ? QByteArray(50 * 1024 * 1024, '\0') : textBytes(5000);
    QByteArray zip = makeArchive([&](QZipWriter &w) {
        // storedcut needs a stored body to cut; every other row deflates, so that the deflate
        // checks have a stream to damage.
        w.setCompressing(damage == QLatin1String("storedcut") ? QZipWriter::CompressNever : QZipWriter::CompressAlways);
        w.addFileFromBytes(QStringLiteral("a"), content);
        // "b" follows "a" so that extraction can show one bad entry does not stop the others.
        w.addFileFromBytes(QStringLiteral("b"), "intact");
    });
    const int cd = centralHeader(zip, 0);
    const int local = localHeader(zip, 0);
    // 30 is the fixed local header size and 1 the length of the name "a"; with no extra field, the
    // body starts here.
    const int body = local + 30 + 1;
    const int bodySize = int(le32(zip, cd + 20));
    if (damage == QLatin1String("crc")) {
        // Offset 16 is the CRC-32; flipping its lowest bit makes the check fail after an otherwise
        // good inflate.
        put32(zip, cd + 16, le32(zip, cd + 16) ^ 1);
    } else if (damage == QLatin1String("truncate")) {
        // Halving the compressed size makes inflate run out of input before the stream ends.
        put32(zip, cd + 20, quint32(bodySize / 2));
    } else if (damage == QLatin1String("corrupt")) {
        // Overwrites bytes 2 to 39 of the deflate stream and keeps its first two bytes.
        for (int i = 2; i < 40; ++i)
            zip[body + i] = char(0xFF);
    } else if (damage == QLatin1String("claim4g")) {
        // An uncompressed size of 0xFFFFFFFF exceeds the 256 MiB in-memory limit, so the body is
        // refused before it is inflated.
        put32(zip, cd + 24, 0xFFFFFFFF);
    } else if (damage == QLatin1String("bomb")) {
        // 50 MiB of output against a claimed 1000 bytes: the reader refuses the entry once its
        // output passes the claim.
        put32(zip, cd + 24, 1000);
    } else if (damage == QLatin1String("storedcut")) {
        // The body is cut after 100 bytes and the directory follows at once.
        const QByteArray directory = zip.mid(centralHeader(zip, 0));
        // Everything past the first 100 body bytes is dropped, b's local header included, and the
        // directory is moved up. Offset 16 of the end record is the directory offset, updated to
        // match.
        zip = zip.left(body + 100) + directory;
        put32(zip, endRecord(zip) + 16, quint32(body + 100));
    } else if (damage == QLatin1String("encrypted")) {
        // 0x0801 keeps the UTF-8 flag and sets bit 0, the encryption flag.
        put16(zip, cd + 8, 0x0801);
    } else if (damage == QLatin1String("version")) {
        // A version needed of 46 is refused; in the zip64 row, 45 is refused together with the
        // 0xFFFFFFFF size that marks ZIP64 sizes.
        put16(zip, cd + 6, 46);
    } else if (damage == QLatin1String("zip64")) {
        put16(zip, cd + 6, 45);
        put32(zip, cd + 24, 0xFFFFFFFF);
    } else if (damage == QLatin1String("method")) {
        // Only the local header's method changes while the central header still says 8; the
        // expected refusal shows the local value is the one read.
        put16(zip, local + 8, 12);
    } else if (damage == QLatin1String("offset")) {
        // Points the local header offset 10 bytes before the end, too close for a 30-byte header.
        put32(zip, cd + 42, quint32(zip.size() - 10));
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.zip"));
    QVERIFY(write(path, zip));
    QZipReader reader(path);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray());

    // Extraction fails that entry and keeps the rest.
    const QString out = dir.filePath(QStringLiteral("out"));
    // Extraction is expected to emit a damage-specific warning, matched by prefix, and then the
    // refusal that names entry "a".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: ")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: refusing entry \"a\"")));
    // extractTree returns false when any entry is refused, yet it still writes the remaining
    // entries.
    QVERIFY(!reader.extractTree(out));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/a")));
    // In storedcut, b's header was cut away with a's body, so "b" is not checked there.
    if (damage != QLatin1String("storedcut"))
        QCOMPARE(read(out + QStringLiteral("/b")), QByteArray("intact"));
}

void TestZip::writeFailure()
{
    // /dev/full opens normally, but every write to it fails for lack of space; QFAIL makes its
    // absence a failure rather than a skip.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QFAIL("/dev/full is needed to show write failures");
    {
        QZipWriter writer(QStringLiteral("/dev/full"));
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOk);
        writer.addFileFromBytes(QStringLiteral("small"), "tiny");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: writing the archive failed")));
        // Adding the tiny entry raised no failure; the test expects it to surface when finish
        // writes, and the status to record it.
        writer.finish();
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusWriteFailed);
    }
    QZipWriter writer(QStringLiteral("/dev/full"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: writing the archive failed")));
    // A 1 MiB random body fails while it is being added, and finish fails again, keeping
    // StatusWriteFailed.
    writer.addFileFromBytes(QStringLiteral("large"), randomBytes(1 << 20));
    QCOMPARE(writer.writerStatus(), QZipWriter::StatusWriteFailed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QZip: writing the archive failed")));
    writer.finish();
    QCOMPARE(writer.writerStatus(), QZipWriter::StatusWriteFailed);
}

void TestZip::deflateFailureStores()
{
    const QByteArray content = textBytes(10000);
    // A hook that returns null makes zlib's deflate setup fail with Z_MEM_ERROR, the case under
    // test.
    qzipDeflateAllocator = [](void *, unsigned, unsigned) -> void * { return nullptr; };
    QTest::ignoreMessage(QtWarningMsg, "QZip: Z_MEM_ERROR: Not enough memory to compress file, skipping");
    const QByteArray zip = makeArchive([&](QZipWriter &w) { w.addFileFromBytes(QStringLiteral("a"), content); });
    // The hook is reset before any check, because a failing QCOMPARE returns from the test and
    // would leave it set for the tests that follow.
    qzipDeflateAllocator = nullptr;
    // Stored instead of an empty deflated body: the content is not lost.
    QCOMPARE(le16(zip, centralHeader(zip, 0) + 10), quint16(0));
    // Method 0 and a compressed size equal to the content show the entry was stored.
    QCOMPARE(le32(zip, centralHeader(zip, 0) + 20), quint32(content.size()));
    QBuffer buffer;
    buffer.setData(zip);
    QZipReader reader(&buffer);
    QCOMPARE(reader.fileData(QStringLiteral("a")), content);
}

void TestZip::tooManyEntries()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        QZipWriter writer(&buffer);
        writer.setCompressing(QZipWriter::CompressNever);
        // Names 0 to 65534 fill the 16-bit entry count exactly; empty stored bodies keep the
        // archive small.
        for (int i = 0; i < 0xFFFF; ++i)
            writer.addFileFromBytes(QString::number(i), QByteArray());
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOk);
        QTest::ignoreMessage(QtWarningMsg, "QZip: an archive holds at most 65535 entries, skipping \"65535\"");
        // The 65536th entry is refused with StatusOtherFailure, and the archive still finishes
        // when the writer leaves scope.
        writer.addFileFromBytes(QStringLiteral("65535"), QByteArray());
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
    }
    const QByteArray zip = buffer.data();
    // Offset 10 of the end record is the total entry count, here at its largest value, 0xFFFF.
    QCOMPARE(le16(zip, endRecord(zip) + 10), quint16(0xFFFF));
    QBuffer in;
    in.setData(zip);
    QZipReader reader(&in);
    QCOMPARE(reader.entryCount(), 0xFFFF);
    // The last entry, at index 0xFFFE, is named "65534".
    QCOMPARE(reader.entryAt(0xFFFE).entryPath, QStringLiteral("65534"));
}

namespace {

// Endless bytes from a pipe, without the cost of making them.
class EndlessSource : public QIODevice
{
public:
    // Sequential, so a writer cannot learn its size ahead.
    bool isSequential() const override { return true; }

protected:
    // Reports every requested byte as read without filling the buffer, so reading never ends and
    // costs almost nothing.
    qint64 readData(char *, qint64 maxSize) override { return maxSize; }
    // Writes are refused.
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

void TestZip::archiveOver4GiB_data()
{
    QTest::addColumn<bool>("fromPipe");
    QTest::newRow("size known ahead") << false;
    // Known only as it comes: stopped where the archive would pass 4 GiB.
    QTest::newRow("size known as it comes") << true;
}

void TestZip::archiveOver4GiB()
{
    QFETCH(bool, fromPipe);
    // The archive goes to sink; only the writer's running size matters here, not the bytes.
    NullDevice sink;
    sink.open(QIODevice::WriteOnly);
    QZipWriter writer(&sink);
    writer.setCompressing(QZipWriter::CompressNever);
    // 15 blocks of 256 MiB total 3840 MiB plus headers, under 4 GiB; a sixteenth block brings the
    // data alone to 4096 MiB, which the writer refuses.
    const QByteArray block(256 * 1024 * 1024, 'z');
    for (int i = 0; i < 15; ++i)
        writer.addFileFromBytes(QStringLiteral("block%1").arg(i), block);
    QCOMPARE(writer.writerStatus(), QZipWriter::StatusOk);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^QZip: the archive would reach 4 GiB.*\"last\"")));
    EndlessSource endless;
    endless.open(QIODevice::ReadOnly);
    // From the pipe the size is unknown until the bytes arrive, so the writer has to stop as its
    // output nears the limit; EndlessSource never ends, so only that limit can end the call.
    if (fromPipe)
        writer.addFileFromDevice(QStringLiteral("last"), &endless);
    else
        writer.addFileFromBytes(QStringLiteral("last"), block);
    QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
}

void TestZip::sourceCannotBeOpened()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        QZipWriter writer(&buffer);
        // The parent directory does not exist, so opening this file for reading fails.
        QFile missing(QStringLiteral("/nonexistent/source/file"));
        writer.addFileFromDevice(QStringLiteral("missing"), &missing);
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOpenFailed);
        // After a failed source, the writer still accepts entries.
        writer.addFileFromBytes(QStringLiteral("later"), "still added");
    }
    QBuffer in;
    in.setData(buffer.data());
    QZipReader reader(&in);
    // Leaving the scope destroyed the writer, and the read-back shows that this finished the
    // archive: only "later" is listed.
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.fileData(QStringLiteral("later")), QByteArray("still added"));
}

void TestZip::notAddedToItself_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("by its path") << "path";
    QTest::newRow("by a hard link") << "hard link";
    QTest::newRow("into a save file") << "save file";
}

void TestZip::notAddedToItself()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("self.zip"));
    {
        // saved is opened only in the save-file row; it is declared before writer, so it is
        // destroyed after it, and the writer never holds a pointer to a destroyed device.
        QSaveFile saved(path);
        std::unique_ptr<QZipWriter> writer;
        if (how == QLatin1String("save file")) {
            QVERIFY(saved.open(QIODevice::WriteOnly));
            writer.reset(new QZipWriter(&saved));
        } else {
            writer.reset(new QZipWriter(path));
        }
        writer->addFileFromBytes(QStringLiteral("a"), "alpha");
        QString other = path;
        if (how == QLatin1String("hard link")) {
            other = dir.filePath(QStringLiteral("link.zip"));
            // A hard link gives the archive a second name, so comparing paths alone would not
            // catch it.
            QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);
        } else if (how == QLatin1String("save file")) {
            // Its temporary file has no name of its own: the process's descriptor shows it.
            other = QStringLiteral("/proc/self/fd/%1").arg(saved.handle());
        }
        QFile self(other);
        QTest::ignoreMessage(QtWarningMsg, "QZip: the archive cannot hold itself, skipping \"self.zip\"");
        // In all three rows the writer refuses the source as the archive itself and leaves it
        // closed, as the isOpen check below shows.
        writer->addFileFromDevice(QStringLiteral("self.zip"), &self);
        QCOMPARE(writer->writerStatus(), QZipWriter::StatusOtherFailure);
        QVERIFY(!self.isOpen());
        writer->finish();
        if (how == QLatin1String("save file")) {
            // Finishing leaves a save file open for its owner to commit.
            QVERIFY(saved.isOpen());
            // commit renames the finished temporary file to path, where the reader opens it.
            QVERIFY(saved.commit());
        }
    }
    QZipReader reader(path);
    // Only "a" is in the archive; the attempt to add it to itself left no entry.
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray("alpha"));
}

void TestZip::addAfterFinish()
{
    // Opening the finished file again would empty it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("done.zip"));
    QZipWriter writer(path);
    writer.addFileFromBytes(QStringLiteral("a"), "alpha");
    writer.finish();
    // The bytes after the first finish are kept, to show that nothing later changes them.
    const QByteArray finished = read(path);
    QTest::ignoreMessage(QtWarningMsg, "QZip: the archive is finished, skipping \"late\"");
    writer.addFileFromBytes(QStringLiteral("late"), "too late");
    QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
    // A second finish after the refused add leaves the file byte for byte as it was.
    writer.finish();
    QCOMPARE(read(path), finished);
    QZipReader reader(path);
    QCOMPARE(reader.fileData(QStringLiteral("a")), QByteArray("alpha"));
}

namespace {

// Bytes in memory that raise a stop flag once they are read inside [from, to):
// as a close request would, at a moment the test knows.
class StoppingBuffer : public QBuffer
{
public:
    // from and to are read positions; stop is not owned and must outlive the buffer.
    StoppingBuffer(const QByteArray &bytes, qint64 from, qint64 to, std::atomic<bool> *stop)
        : m_from(from), m_to(to), m_stop(stop)
    {
        setData(bytes);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The position is tested before reading, so the flag rises for a read that starts inside
        // the range, even if it runs past to.
        if (pos() >= m_from && pos() < m_to)
            *m_stop = true;
        return QBuffer::readData(data, maxSize);
    }

private:
    qint64 m_from;
    qint64 m_to;
    std::atomic<bool> *m_stop;
};

} // namespace

// An extraction that is stopped ends at once, keeps what it made whole and
// says what that is; the file it was writing is not left half-made.
void TestZip::extractionStopped()
{
    const QByteArray zip = makeArchive([](QZipWriter &w) {
        w.setCompressing(QZipWriter::CompressAuto);
        w.addDirectoryEntry(QStringLiteral("d"));
        // The entries in order are d, d/a, d/b, d/c and d/e, five in all; local header 3 is d/c
        // and local header 4 is d/e.
        for (const char *name : { "d/a", "d/b", "d/c", "d/e" })
            w.addFileFromBytes(QString::fromLatin1(name), textBytes(300000));
    });
    std::atomic<bool> stop(false);
    // Stopped while the body of d/c is read.
    StoppingBuffer buffer(zip, localHeader(zip, 3), localHeader(zip, 4), &stop);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QZipReader reader(&buffer);
    // The reader watches the same atomic that the buffer raises.
    reader.setStopFlag(&stop);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("QZip: extraction stopped; 3 of 5 entries were written below \"%1\"")
                                        .arg(out)));
    QVERIFY(!reader.extractTree(out));
    QVERIFY(stop);
    // d, d/a and d/b are the 3 of 5 named in the warning; d/c, begun when the flag rose, is
    // absent, not half-written.
    QCOMPARE(treeOf(out), QStringList({ "d", "d/a", "d/b" }));
    QCOMPARE(read(out + QStringLiteral("/d/b")), textBytes(300000));
    QCOMPARE(reader.errorString(), QStringLiteral("Stopped before the end: 3 of the archive's 5 entries were unpacked "
                                                  "into %1 and stay there; the rest were not.").arg(out));
}

// A writer that is stopped ends the entry it reads at its next piece, adds
// nothing more and says why; what it finished stays readable.
void TestZip::writingStopped()
{
    std::atomic<bool> stop(false);
    // 4 MiB of text; the flag rises on the first read that starts between 2 and 3 MiB.
    StoppingBuffer source(textBytes(4 * 1024 * 1024), 2 * 1024 * 1024, 3 * 1024 * 1024, &stop);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QBuffer archive;
    QVERIFY(archive.open(QIODevice::WriteOnly));
    {
        QZipWriter writer(&archive);
        writer.setStopFlag(&stop);
        writer.addFileFromBytes(QStringLiteral("before"), "first");
        QTest::ignoreMessage(QtWarningMsg, "QZip: stopped, skipping \"large\"");
        writer.addFileFromDevice(QStringLiteral("large"), &source);
        QVERIFY(stop);
        // Reading ended before the 4 MiB end, so the writer checks the flag while reading the
        // source, not only after it; the position is printed on failure.
        QVERIFY2(source.pos() < 4 * 1024 * 1024, qPrintable(QString::number(source.pos())));
        // Once stopped, later adds are skipped too.
        writer.addFileFromBytes(QStringLiteral("after"), "not added");
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
        QCOMPARE(writer.errorString(), QStringLiteral("Stopped before the end."));
    }
    QBuffer in;
    in.setData(archive.data());
    QZipReader reader(&in);
    // "large" was discarded and "after" was never added: only "before" is listed.
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.fileData(QStringLiteral("before")), QByteArray("first"));
}

QUILLARY_CORE_TEST_MAIN(TestZip)
#include "tst_zip.moc"
