/*
 * Checks SourceFile, the reader an upload takes its bytes from, through Qt Test's data-driven
 * slots. Each case writes a sample into a fresh QTemporaryDir, builds a SourceFile on a path and
 * opens it read-only. It then compares open's result and status() with the SourceFile::Status
 * expected. opens covers which kinds of path open at all, readsPiecesFromAnyPosition covers seeks
 * and partial reads over a large pattern, and changeFailsTheNextRead changes the file on disk
 * between two reads. The data tables carry statuses as int, and the cases compare them with
 * int(source.status()).
 */
#include "coretestmain.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include "sourcefile.h"
#include "testbytes.h"
#include "testpipe.h"

// A file read for an upload: only a regular file opens, without waiting on
// anything else; it is read in pieces from any position, and a read fails
// once the file is no longer the one that was opened.
class TestSourceFile : public QObject
{
    Q_OBJECT

    // A file of the bytes in the folder, for a source.
    static QString sample(const QTemporaryDir &dir, const QByteArray &bytes)
    {
        // Every sample is named video.bin in the given folder; when TestBytes::writeFile fails the
        // empty path comes back, so the case fails at its first open or compare.
        const QString path = dir.path() + "/video.bin";
        return TestBytes::writeFile(path, bytes) ? path : QString();
    }

private slots:
    void opens_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("status");
        // Each row names a kind of path that opens() builds from the what string, with the status
        // its open must give; the link row reaches a regular file, so it expects Ok.
        QTest::newRow("regular file") << "file" << int(SourceFile::Status::Ok);
        QTest::newRow("empty file") << "empty" << int(SourceFile::Status::Ok);
        QTest::newRow("missing") << "missing" << int(SourceFile::Status::Missing);
        // A path below a regular file, file + "/x", cannot exist at all, so it counts as Missing
        // rather than NotRegular.
        QTest::newRow("below a file") << "below a file" << int(SourceFile::Status::Missing);
        QTest::newRow("folder") << "folder" << int(SourceFile::Status::NotRegular);
        QTest::newRow("named pipe") << "pipe" << int(SourceFile::Status::NotRegular);
        QTest::newRow("device") << "device" << int(SourceFile::Status::NotRegular);
        QTest::newRow("unreadable") << "unreadable" << int(SourceFile::Status::CannotOpen);
        QTest::newRow("link to a file") << "link" << int(SourceFile::Status::Ok);
    }
    void opens()
    {
        QFETCH(QString, what);
        QFETCH(int, status);
        QTemporaryDir dir;
        const QString file = sample(dir, "twelve bytes");
        QVERIFY(TestBytes::writeFile(dir.path() + "/empty", QByteArray()));
        // The default is a name in the folder. The file, below a file and device rows replace it,
        // empty uses the file written just above, and missing never gets created.
        QString path = dir.path() + "/" + what;
        if (what == "file")
            path = file;
        if (what == "below a file")
            path = file + "/x";
        if (what == "folder")
            QVERIFY(QDir().mkpath(path));
        // /dev/zero is a character device anyone may read, so only its type can make the open
        // fail.
        if (what == "device")
            path = "/dev/zero";
        // A regular file the owner may only write, so the type check passes and the open itself
        // fails, giving CannotOpen.
        if (what == "unreadable") {
            QVERIFY(TestBytes::writeFile(path, "secret"));
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        if (what == "link")
            QVERIFY(QFile::link(file, path));
        // A reader that waits on the pipe would get bytes and go on: the
        // status, and that nothing was fed, show that none waited.
        std::unique_ptr<TestPipe::Feeder> feeder;
        if (what == "pipe") {
            QVERIFY(TestPipe::make(path));
            feeder.reset(new TestPipe::Feeder(path, "fed"));
        }

        SourceFile source(path);
        // open returns true just for the Ok rows, and status() must give the row's status
        // whichever way the open went.
        QCOMPARE(source.open(QIODevice::ReadOnly), status == int(SourceFile::Status::Ok));
        QCOMPARE(int(source.status()), status);
        QVERIFY(!feeder || !feeder->stop());
        // A failed open must leave the object closed; these rows end here.
        if (status != int(SourceFile::Status::Ok)) {
            QVERIFY(!source.isOpen());
            return;
        }
        // Through the link the twelve-byte sample is read, so only the empty row expects no bytes.
        const QByteArray expected = what == "empty" ? QByteArray() : QByteArray("twelve bytes");
        QCOMPARE(source.size(), qint64(expected.size()));
        QCOMPARE(source.readAll(), expected);
        QCOMPARE(source.status(), SourceFile::Status::Ok);
        // Closed first, so the refusals below come from the write modes and not from a device that
        // is already open.
        source.close();
        // Only for reading.
        QVERIFY(!source.open(QIODevice::ReadWrite));
        QVERIFY(!source.open(QIODevice::WriteOnly));
    }

    // Pieces from any position, the end reads as nothing; a fresh open starts over.
    void readsPiecesFromAnyPosition()
    {
        QTemporaryDir dir;
        const QByteArray bytes = TestBytes::pattern(300000);
        const QString path = sample(dir, bytes);
        SourceFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));
        // Opened unbuffered, so each read goes to the file at the current position and not to
        // bytes QIODevice kept from before a seek.
        QVERIFY(source.openMode() & QIODevice::Unbuffered);
        QCOMPARE(source.read(100000), bytes.left(100000));
        QVERIFY(source.seek(250000));
        // Worked numbers: at 250000 in a 300000-byte file, asking for 100000 gives the last 50000
        // bytes; the next read of 10 then gives nothing and atEnd holds.
        QCOMPARE(source.read(100000), bytes.mid(250000));
        QCOMPARE(source.read(10), QByteArray());
        QVERIFY(source.atEnd());
        // Seeking back to 0 after the end works on the same open; a close and fresh open then read
        // all 300000 bytes again.
        QVERIFY(source.seek(0));
        QCOMPARE(source.read(70000), bytes.left(70000));
        source.close();
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(source.readAll(), bytes);
    }

    // Once the file is not the one opened, the next read fails, also at its
    // end; what was read before stands. A fresh open takes the file as it is.
    void changeFailsTheNextRead_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("readFirst");
        // From 100000 the position is halfway through the 200000-byte file, and from 200000 it is
        // at the end, where an unchanged file reads as empty. Six changes from both starts plus
        // one row make thirteen rows.
        for (int readFirst : { 100000, 200000 }) {
            const char *where = readFirst == 100000 ? "half read" : "read to its end";
            for (const char *change : { "shrinks", "grows", "rewritten", "replaced", "removed", "none" })
                QTest::addRow("%s, %s", change, where) << QString(change) << readFirst;
        }
        // Shrinking to 50000 puts the end of the file below the position 100000 already reached.
        QTest::newRow("shrinks below the position, half read") << "shrinks below" << 100000;
    }
    void changeFailsTheNextRead()
    {
        QFETCH(QString, change);
        QFETCH(int, readFirst);
        QTemporaryDir dir;
        const QByteArray bytes = TestBytes::pattern(200000);
        const QString path = sample(dir, bytes);
        {
            // An hour old, so that a rewrite shows however soon it follows.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        SourceFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(source.read(readFirst), bytes.left(readFirst));

        QByteArray now = bytes;
        if (change == "shrinks" || change == "shrinks below") {
            // shrinks keeps 150000 bytes, so after a half read 50000 would still be there; the
            // read must fail all the same.
            now.truncate(change == "shrinks" ? 150000 : 50000);
            QVERIFY(QFile::resize(path, now.size()));
        } else if (change == "grows") {
            now += "+";
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append) && f.write("+") == 1);
        } else if (change == "rewritten") {
            // Four bytes overwritten in place: the size stays 200000, so only the modification
            // time, moved on from an hour ago, tells this file from the opened one.
            now.replace(150000, 4, "same");
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(150000) && f.write("same") == 4);
        } else if (change == "replaced") {
            // A new file with the same bytes is renamed over the path; the path now names another
            // file while the open handle still holds the first one.
            QVERIFY(TestBytes::writeFile(dir.path() + "/saved.bin", now));
            QVERIFY(std::rename(QFile::encodeName(dir.path() + "/saved.bin").constData(),
                                QFile::encodeName(path).constData()) == 0);
        } else if (change == "removed") {
            QVERIFY(QFile::remove(path));
        }

        // One read of 100000: from 100000 it takes the rest and from 200000 it meets the end, and
        // after any change both must come back empty.
        const QByteArray rest = source.read(100000);
        if (change == "none") {
            QCOMPARE(rest, bytes.mid(readFirst));
            QCOMPARE(source.read(1), QByteArray());
            QCOMPARE(source.status(), SourceFile::Status::Ok);
            return;
        }
        QCOMPARE(rest, QByteArray());
        QCOMPARE(source.status(), SourceFile::Status::Changed);
        source.close();
        // A removed file cannot be opened again, so the status moves from Changed to Missing.
        if (change == "removed") {
            QVERIFY(!source.open(QIODevice::ReadOnly));
            QCOMPARE(source.status(), SourceFile::Status::Missing);
            return;
        }
        // A fresh open accepts the file as it now is; now holds the bytes expected after each
        // change.
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(source.readAll(), now);
        QCOMPARE(source.status(), SourceFile::Status::Ok);
    }
};

QUILLARY_CORE_TEST_MAIN(TestSourceFile)
#include "tst_sourcefile.moc"
