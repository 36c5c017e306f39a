/*
 * Tests the writer's path for entries larger than its 1 MiB piece: the bytes of the central and
 * local headers, data descriptors when the archive cannot seek, and reading the archive back. Two
 * devices fake bad sources: FailingDevice stops giving data partway, and ChangingFile changes the
 * file's size once the writer has read part of it. In both cases the writer must drop the entry,
 * report StatusOtherFailure and still write the entries around it. Two more tests check that a 4
 * GiB entry is refused unread and that packing 200 MiB keeps peak memory bounded.
 */
#include "testmain.h"

#include "bridge.h"
#include "peakmemory.h"
#include "qzipreader.h"
#include "qzipwriter.h"
#include "ziptestutil.h"

#include <QBuffer>
#include <QRegularExpression>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <thread>

#include <unistd.h>

using Quillary::QZipReader;
using Quillary::QZipWriter;

using namespace ZipTest;

// Entries larger than the writer's piece of 1 MiB: read and deflated piece by
// piece, their sizes and CRC patched into the local header afterwards, or
// written after the body where the archive cannot seek.

namespace {

// The writer's piece size, around which the data rows place their sizes.
constexpr int Piece = 1024 * 1024;

// Serves the first bytes of a content, then fails as a bad disk would.
class FailingDevice : public QIODevice
{
public:
    // failAt counts bytes from the start; size() reports the whole content, so the writer plans
    // for all of it and meets the failure partway.
    FailingDevice(const QByteArray &content, qint64 failAt) : m_content(content), m_failAt(failAt) {}
    qint64 size() const override { return m_content.size(); }

protected:
    // Serves bytes only up to failAt, then returns -1 on every later call. With 4 MiB of content
    // and failAt at 2 MiB + 500, reads succeed through two pieces and part of the third; failAt 0
    // fails on the first call.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_at >= m_failAt)
            return -1;
        const qint64 n = qMin(maxSize, qMin(m_failAt, qint64(m_content.size())) - m_at);
        std::memcpy(data, m_content.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    // Read only: any write fails.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_content;
    qint64 m_failAt;
    qint64 m_at = 0;
};

// A file that another thread truncates or extends to newSize at the moment
// the writer asks for more bytes, once it has read at least changeAt of them.
class ChangingFile : public QFile
{
public:
    ChangingFile(const QString &path, qint64 changeAt, qint64 newSize)
        : QFile(path), m_changeAt(changeAt), m_newSize(newSize)
    {
    }
    // Set once the size change has succeeded; the test checks it to be sure the change happened
    // while the writer was reading.
    bool changed = false;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Acts only once: after the first change, later reads pass straight through.
        if (!changed && pos() >= m_changeAt) {
            const QByteArray path = QFile::encodeName(fileName());
            int rc = -1;
            // truncate() both shrinks and extends the file; it runs on another thread but is
            // joined at once, so the change is done before this read goes on.
            std::thread other([&]() { rc = ::truncate(path.constData(), m_newSize); });
            other.join();
            changed = rc == 0;
        }
        return QFile::readData(data, maxSize);
    }

private:
    qint64 m_changeAt;
    qint64 m_newSize;
};

// zlib CRC-32 of the whole array, the value the central header must hold; crc32(0, nullptr, 0)
// gives the starting value.
quint32 crcOf(const QByteArray &bytes)
{
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(bytes.constData()),
                         uInt(bytes.size())));
}

} // namespace

class TestZipStream : public QObject
{
    Q_OBJECT

private slots:
    void largeEntries_data();
    void largeEntries();
    void droppedEntry_data();
    void droppedEntry();
    void sourceChangesSize_data();
    void sourceChangesSize();
    void entryOver4GiBRefused();
    void memoryStaysBounded();
};

void TestZipStream::largeEntries_data()
{
    // source is "file" (an unopened QFile), "bytes" or "sequential" (the file behind a sequential
    // device); archive is "file", "buffer" or "sequential"; policy is kept as an int and cast back
    // when the writer is set.
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("random");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<int>("policy");
    const int autoPolicy = QZipWriter::CompressAuto;
    const int never = QZipWriter::CompressNever;
    QTest::newRow("text, five pieces, file to file") << 5 * Piece + 123 << false << "file" << "file" << autoPolicy;
    QTest::newRow("random, three pieces, file to file") << 3 * Piece << true << "file" << "file" << autoPolicy;
    QTest::newRow("stored, three pieces") << 3 * Piece + 7 << true << "bytes" << "buffer" << never;
    // Rows sit on both sides of the piece boundary, from Piece - 1 to Piece + 1, for each kind of
    // source and archive.
    QTest::newRow("one byte short of a piece") << Piece - 1 << false << "bytes" << "buffer" << autoPolicy;
    QTest::newRow("exactly one piece") << Piece << false << "file" << "buffer" << autoPolicy;
    QTest::newRow("one piece and a byte") << Piece + 1 << false << "bytes" << "buffer" << autoPolicy;
    QTest::newRow("from a pipe, text") << 2 * Piece + 5 << false << "sequential" << "buffer" << autoPolicy;
    QTest::newRow("from a pipe, exactly one piece") << Piece << true << "sequential" << "buffer" << autoPolicy;
    QTest::newRow("from a pipe, small") << 100 << false << "sequential" << "buffer" << autoPolicy;
    QTest::newRow("into a pipe, text") << 4 * Piece + 1 << false << "file" << "sequential" << autoPolicy;
    QTest::newRow("into a pipe, stored") << 2 * Piece + 9 << true << "bytes" << "sequential" << never;
    QTest::newRow("into a pipe, from a pipe") << Piece << false << "sequential" << "sequential" << autoPolicy;
    QTest::newRow("into a pipe, small") << Piece - 1 << true << "file" << "sequential" << autoPolicy;
    QTest::newRow("into a pipe, exactly one piece") << Piece << false << "file" << "sequential" << autoPolicy;
}

void TestZipStream::largeEntries()
{
    QFETCH(int, size);
    QFETCH(bool, random);
    QFETCH(QString, source);
    QFETCH(QString, archive);
    QFETCH(int, policy);
    const QByteArray content = random ? randomBytes(size) : textBytes(size);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    QVERIFY(write(sourcePath, content));
    const QString archivePath = dir.filePath(QStringLiteral("a.zip"));

    // These outlive the writer's scope, since the writer writes into them until it is destroyed.
    QBuffer buffer;
    QFile archiveFile(archivePath);
    SequentialDevice pipe(&archiveFile);
    {
        // The writer lives in its own scope so it is gone before the archive file is closed and
        // read.
        std::unique_ptr<QZipWriter> writer;
        if (archive == QLatin1String("file")) {
            writer.reset(new QZipWriter(archivePath));
        } else if (archive == QLatin1String("buffer")) {
            buffer.open(QIODevice::WriteOnly);
            writer.reset(new QZipWriter(&buffer));
        } else {
            QVERIFY(archiveFile.open(QIODevice::WriteOnly));
            pipe.open(QIODevice::WriteOnly);
            writer.reset(new QZipWriter(&pipe));
        }
        writer->setCompressing(QZipWriter::CompressionPolicy(policy));
        // The big entry sits between two small ones, so its index is 1 and the position of the
        // next entry shows whether its body and descriptor have the right length.
        writer->addFileFromBytes(QStringLiteral("before"), "first entry");
        QFile file(sourcePath);
        QBuffer bytes;
        bytes.setData(content);
        SequentialDevice fromPipe(&file);
        if (source == QLatin1String("file")) {
            // The file is handed over without being opened here.
            writer->addFileFromDevice(QStringLiteral("big"), &file);
        } else if (source == QLatin1String("bytes")) {
            writer->addFileFromBytes(QStringLiteral("big"), content);
        } else {
            QVERIFY(file.open(QIODevice::ReadOnly));
            fromPipe.open(QIODevice::ReadOnly);
            writer->addFileFromDevice(QStringLiteral("big"), &fromPipe);
        }
        writer->addFileFromBytes(QStringLiteral("after"), textBytes(3000));
        writer->finish();
        QCOMPARE(writer->writerStatus(), QZipWriter::StatusOk);
    }
    archiveFile.close();
    const QByteArray zip = archive == QLatin1String("buffer") ? buffer.data() : read(archivePath);

    // Sizes and CRC stand in the central header in every case.
    const int cd = centralHeader(zip, 1);
    const quint32 compressed = le32(zip, cd + 20);
    QCOMPARE(le32(zip, cd + 16), crcOf(content));
    QCOMPARE(le32(zip, cd + 24), quint32(size));
    QCOMPARE(le16(zip, cd + 10), quint16(policy == QZipWriter::CompressNever ? 0 : 8));
    // Random bytes grow under deflate; text longer than 1000 bytes must shrink below a quarter of
    // its size.
    if (random && policy != QZipWriter::CompressNever)
        QVERIFY(compressed > quint32(size));
    else if (!random && size > 1000)
        QVERIFY(compressed < quint32(size) / 4);

    // Only a sequential archive needs a data descriptor, and only for an entry
    // whose end was not in its first piece.
    const bool endSeen = size < Piece || (size == Piece && source != QLatin1String("sequential"));
    const bool descriptor = archive == QLatin1String("sequential") && !endSeen;
    const quint16 flags = le16(zip, cd + 8);
    // Flag bit 0x0008 marks a data descriptor; the local header must carry the same flags and
    // method as the central one.
    QCOMPARE(bool(flags & 0x0008), descriptor);
    const int local = localHeader(zip, 1);
    QCOMPARE(le32(zip, local), quint32(0x04034b50));
    QCOMPARE(le16(zip, local + 6), flags);
    QCOMPARE(le16(zip, local + 8), le16(zip, cd + 10));
    // The local header's fixed part is 30 bytes, then the 3-byte name "big", then the body, with
    // no extra field expected. The next entry's header follows the body at once, or after a
    // 16-byte descriptor of signature, CRC and the two sizes.
    const int bodyEnd = local + 30 + 3 + int(compressed);
    if (descriptor) {
        // With a descriptor, the local CRC and sizes stay zero and the descriptor repeats the 12
        // central bytes after its signature.
        QCOMPARE(le32(zip, local + 14), quint32(0));
        QCOMPARE(le32(zip, local + 18), quint32(0));
        QCOMPARE(le32(zip, local + 22), quint32(0));
        QCOMPARE(le32(zip, bodyEnd), quint32(0x08074b50));
        QCOMPARE(zip.mid(bodyEnd + 4, 12), zip.mid(cd + 16, 12));
        QCOMPARE(localHeader(zip, 2), bodyEnd + 16);
    } else {
        // Without a descriptor, the local header holds the final CRC and sizes, the same 12 bytes
        // as the central header.
        QCOMPARE(zip.mid(local + 14, 12), zip.mid(cd + 16, 12));
        QCOMPARE(localHeader(zip, 2), bodyEnd);
    }

    QBuffer in;
    in.setData(zip);
    // Read back from memory in every case; all three entries must come out whole.
    QZipReader reader(&in);
    QCOMPARE(reader.entryCount(), 3);
    QCOMPARE(reader.fileData(QStringLiteral("before")), QByteArray("first entry"));
    QCOMPARE(reader.fileData(QStringLiteral("big")), content);
    QCOMPARE(reader.fileData(QStringLiteral("after")), textBytes(3000));
}

void TestZipStream::droppedEntry_data()
{
    // failAt 0 fails on the very first read; the other rows fail inside the third piece of a 4 MiB
    // source.
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("failAt");
    QTest::newRow("seekable, fails in the third piece") << false << 2 * Piece + 500;
    QTest::newRow("seekable, fails at once") << false << 0;
    QTest::newRow("sequential, fails in the third piece") << true << 2 * Piece + 500;
}

void TestZipStream::droppedEntry()
{
    QFETCH(bool, sequential);
    QFETCH(int, failAt);
    const QByteArray content = textBytes(4 * Piece);
    // Adds "before", optionally the failing entry, then "after"; the reference archive is the same
    // without the failing entry. ignoreMessage also fails the test if the writer does not print
    // that warning.
    auto fill = [&](QZipWriter &w, bool withBad) {
        w.setCompressing(QZipWriter::CompressAuto);
        w.addFileFromBytes(QStringLiteral("before"), textBytes(2000));
        if (withBad) {
            FailingDevice bad(content, failAt);
            QTest::ignoreMessage(QtWarningMsg, "QZip: reading \"bad\" failed, skipping");
            w.addFileFromDevice(QStringLiteral("bad"), &bad);
            // The failure status stays set through later successful entries, as checked again
            // after finish().
            QCOMPARE(w.writerStatus(), QZipWriter::StatusOtherFailure);
        }
        w.addFileFromBytes(QStringLiteral("after"), "still here");
    };
    const QByteArray reference = makeArchive([&](QZipWriter &w) { fill(w, false); });
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The pipe writes into the same buffer, so zip is taken from buffer in both cases.
    SequentialDevice pipe(&buffer);
    pipe.open(QIODevice::WriteOnly);
    {
        QZipWriter writer(sequential ? static_cast<QIODevice *>(&pipe) : &buffer);
        fill(writer, true);
        writer.finish();
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
    }
    const QByteArray zip = buffer.data();
    // Where it can, the writer overwrites what the dropped entry left: the
    // archive is the one without it. On a pipe, whatever of it was written
    // before the failure stays there, unlisted.
    if (!sequential)
        QCOMPARE(zip.size(), reference.size());
    else
        QVERIFY(zip.size() >= reference.size());
    // Either way the reader must list only "before" and "after", with their bytes.
    QBuffer in;
    in.setData(zip);
    QZipReader reader(&in);
    QStringList names;
    for (const QZipReader::FileInfo &info : reader.listEntries())
        names.append(info.entryPath);
    QCOMPARE(names, QStringList({ "before", "after" }));
    QCOMPARE(reader.fileData(QStringLiteral("before")), textBytes(2000));
    QCOMPARE(reader.fileData(QStringLiteral("after")), QByteArray("still here"));
}

void TestZipStream::sourceChangesSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("changeAt");
    QTest::addColumn<int>("newSize");
    // Sources are 5 MiB, 2 MiB or 600000 bytes of text; changeAt is how far the reads have gone
    // when the size changes and newSize where the file then ends. Shrinking to Piece / 2 leaves
    // the file shorter than what has already been read.
    QTest::newRow("shrinks to half after its first piece") << 5 * Piece << Piece << 5 * Piece / 2;
    QTest::newRow("shrinks below what was read") << 5 * Piece << Piece << Piece / 2;
    QTest::newRow("grows after its first piece") << 2 * Piece << Piece << 3 * Piece;
    QTest::newRow("small, shrinks once read") << 600000 << 600000 << 300000;
    QTest::newRow("small, grows once read") << 600000 << 600000 << Piece + 1;
}

// A source that changes size while it is read is not archived cut: the entry
// is dropped, the writer fails with the reason, and the rest is whole.
void TestZipStream::sourceChangesSize()
{
    QFETCH(int, size);
    QFETCH(int, changeAt);
    QFETCH(int, newSize);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    QVERIFY(write(sourcePath, textBytes(size)));
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    {
        QZipWriter writer(archive);
        writer.setCompressing(QZipWriter::CompressAuto);
        writer.addFileFromBytes(QStringLiteral("before"), textBytes(2000));
        // Created after "before" is written; the expected warning names the entry, not the file.
        ChangingFile source(sourcePath, changeAt, newSize);
        QTest::ignoreMessage(QtWarningMsg, "QZip: \"changing\" changed size while it was read, skipping");
        writer.addFileFromDevice(QStringLiteral("changing"), &source);
        // Confirms the size change really happened during addFileFromDevice, so the failure comes
        // from it.
        QVERIFY(source.changed);
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
        writer.addFileFromBytes(QStringLiteral("after"), "still here");
        writer.finish();
    }
    // The file on disk keeps its new size, showing the truncate took effect.
    QCOMPARE(QFileInfo(sourcePath).size(), qint64(newSize));
    QZipReader reader(archive);
    QStringList names;
    for (const QZipReader::FileInfo &info : reader.listEntries())
        names.append(info.entryPath);
    QCOMPARE(names, QStringList({ "before", "after" }));
    QCOMPARE(reader.fileData(QStringLiteral("before")), textBytes(2000));
    QCOMPARE(reader.fileData(QStringLiteral("after")), QByteArray("still here"));
}

void TestZipStream::entryOver4GiBRefused()
{
    // A sparse file: 4 GiB on paper, nothing on disk; refused before it is read.
    QTemporaryDir dir;
    const QString huge = dir.filePath(QStringLiteral("huge"));
    {
        QFile file(huge);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 0x100000000 is 4 GiB, one byte more than a 32-bit size field can hold.
        QVERIFY(file.resize(0x100000000LL));
    }
    const QString archive = dir.filePath(QStringLiteral("a.zip"));
    {
        QZipWriter writer(archive);
        QFile file(huge);
        QTest::ignoreMessage(QtWarningMsg, "QZip: \"huge\" is too large for an archive entry, skipping");
        writer.addFileFromDevice(QStringLiteral("huge"), &file);
        QCOMPARE(writer.writerStatus(), QZipWriter::StatusOtherFailure);
        // Position 0 shows the writer refused the file before reading any byte.
        QCOMPARE(file.pos(), qint64(0));
        // Written after the failure without a finish() call; the archive is complete once the
        // writer goes out of scope, as the reader below shows.
        writer.addFileFromBytes(QStringLiteral("small"), "kept");
    }
    QZipReader reader(archive);
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.fileData(QStringLiteral("small")), QByteArray("kept"));
}

void TestZipStream::memoryStaysBounded()
{
    // 200 MB of zeros from a sparse file, packed through the script slot.
    QTemporaryDir dir;
    const qint64 size = 200LL * 1024 * 1024;
    const QString big = dir.filePath(QStringLiteral("site/big.bin"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("site"))));
    {
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("head") == 4);
        // Extending after "head" leaves a hole, so the rest of the 200 MiB reads back as zeros.
        QVERIFY(file.resize(size));
    }
    const QString archive = dir.filePath(QStringLiteral("site.zip"));
    Bridge bridge;
    // The peak is reset just before zipping, so the measured rise comes from Bridge::zip; both
    // values are in KiB.
    QVERIFY(TestMemory::resetPeak());
    const qint64 before = TestMemory::currentRssKiB();
    QVERIFY(bridge.zip(dir.filePath(QStringLiteral("site")), archive));
    const qint64 peak = TestMemory::peakRssKiB();
    qInfo() << "resident before" << before << "KiB, peak while zipping" << peak << "KiB";
    QVERIFY(before > 0 && peak > 0);
    // Resident memory may grow by less than 16 MiB while packing 200 MiB.
    QVERIFY2(peak - before < 16 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peak - before)));
    // Zeros must deflate to under 1% of their size, here 2 MiB.
    QVERIFY(QFileInfo(archive).size() < size / 100);

    // The reader gets the same bytes back.
    QZipReader reader(archive);
    QCOMPARE(reader.entryCount(), 1);
    QCOMPARE(reader.entryAt(0).byteSize, size);
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(reader.extractTree(out));
    QFile unpacked(out + QStringLiteral("/site/big.bin"));
    QVERIFY(unpacked.open(QIODevice::ReadOnly));
    QCOMPARE(unpacked.size(), size);
    QCOMPARE(unpacked.read(4), QByteArray("head"));
    const QByteArray zeros(Piece, '\0');
    // Reading Piece - 4 after the 4-byte head aligns later reads to whole pieces; the last read
    // may be shorter, hence the comparison with a prefix of zeros.
    QByteArray chunk = unpacked.read(Piece - 4);
    QCOMPARE(chunk, zeros.left(Piece - 4));
    while (!(chunk = unpacked.read(Piece)).isEmpty())
        QVERIFY(chunk == zeros.left(chunk.size()));
}

QUILLARY_TEST_MAIN(TestZipStream)
#include "tst_zipstream.moc"
