#include "coretestmain.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "CURLFtp.h"
#include "curlftp_p.h"
#include "sourcefile.h"
#include "testbytes.h"
#include "testservers.h"

// What the client hands the library per read call, and how much it accepts
// from a download.
class TestCurlFtpSizes : public QObject
{
    Q_OBJECT

    TestServerPool pool;

    static void addKinds()
    {
        TestServer::addKindRows({ TestServer::PyFtp, TestServer::VsftpdExplicit, TestServer::Sftp });
    }

private slots:
    // Without a piece limit (SFTP) the reader fills all the room it is offered.
    void readerFillsTheRoomWithoutPieceLimit()
    {
        QByteArray data = TestBytes::pattern(5 << 20);
        CurlUpload upload;
        upload.data = &data;
        upload.piece = std::numeric_limits<size_t>::max();
        QByteArray room(2 << 20, 0), sent;
        QList<size_t> pieces;
        for (size_t n = 1; n > 0;) {
            n = CURLFtpCallbacks::reader_(room.data(), 1, size_t(room.size()), &upload);
            pieces << n;
            sent += room.left(int(n));
        }
        QCOMPARE(pieces, (QList<size_t>{ 2 << 20, 2 << 20, 1 << 20, 0 }));
        QCOMPARE(sent, TestBytes::pattern(5 << 20));
    }

    // A device is read as the library asks, as much as its buffer holds, never
    // past the size announced; a rewind starts it over. One that fails, or
    // ends before its size, ends the upload instead of sending it short.
    void readerStreamsDevices_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<bool>("failed");
        QTest::newRow("whole") << "whole" << QList<int>{ 2 << 20, 2 << 20, 1 << 20, 0 } << false;
        QTest::newRow("ends early") << "short" << QList<int>{ 2 << 20, 2 << 20, int(CURL_READFUNC_ABORT) } << true;
        QTest::newRow("no size, read to its end") << "sequential" << QList<int>{ 2 << 20, 2 << 20, 1 << 20, 0 } << false;
    }
    void readerStreamsDevices()
    {
        QFETCH(QString, device);
        QFETCH(QList<int>, pieces);
        QFETCH(bool, failed);
        const QByteArray bytes = TestBytes::pattern(5 << 20);
        QBuffer buffer;
        buffer.setData(device == "short" ? bytes.left(4 << 20) : bytes);
        QProcess pipe;   // a device without a size, whose bytes are all in by the first read
        QIODevice *source = &buffer;
        if (device == "sequential") {
            pipe.start("cat", QStringList());
            QVERIFY(pipe.waitForStarted());
            QCOMPARE(pipe.write(bytes), qint64(bytes.size()));
            pipe.closeWriteChannel();
            QVERIFY(pipe.waitForFinished());
            source = &pipe;
        } else {
            QVERIFY(buffer.open(QIODevice::ReadOnly));
        }
        CurlUpload upload;
        upload.device = source;
        upload.size = source->isSequential() ? -1 : qint64(bytes.size());
        upload.piece = std::numeric_limits<size_t>::max();
        QByteArray room(2 << 20, 0), sent;
        QList<int> got;
        for (int i = 0; i < 10; ++i) {
            const size_t n = CURLFtpCallbacks::reader_(room.data(), 1, size_t(room.size()), &upload);
            got << int(n);
            if (n == 0 || n == CURL_READFUNC_ABORT)
                break;
            sent += room.left(int(n));
        }
        QCOMPARE(got, pieces);
        QCOMPARE(upload.sourceFailed, failed);
        QCOMPARE(sent, bytes.left(sent.size()));
        if (device != "whole")
            return;
        // Rewound, it goes out again from the start; with pieces no larger
        // than the room offered.
        QCOMPARE(CURLFtpCallbacks::seeker_(&upload, 0, SEEK_SET), int(CURL_SEEKFUNC_OK));
        QCOMPARE(upload.offset, qint64(0));
        QCOMPARE(CURLFtpCallbacks::reader_(room.data(), 1, 1000, &upload), size_t(1000));
        QCOMPARE(room.left(1000), bytes.left(1000));
        QCOMPARE(CURLFtpCallbacks::seeker_(&upload, 0, SEEK_END), int(CURL_SEEKFUNC_CANTSEEK));
    }

    // A file of more than 2 GiB: its size is announced whole and its last
    // piece read from where it lies.
    void readerPastTwoGiB()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/huge.bin";
        const qint64 size = (qint64(3) << 30) + 5;
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size - 16));   // sparse: no disk used
            QVERIFY(f.seek(size - 16) && f.write("the last sixteen") == 16);
        }
        SourceFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        CurlUpload upload;
        upload.device = &file;
        upload.size = file.size();
        upload.piece = std::numeric_limits<size_t>::max();
        QCOMPARE(upload.size, size);
        QCOMPARE(CURLFtpCallbacks::seeker_(&upload, curl_off_t(size - 16), SEEK_SET), int(CURL_SEEKFUNC_OK));
        QByteArray room(2 << 20, 0);
        QCOMPARE(CURLFtpCallbacks::reader_(room.data(), 1, size_t(room.size()), &upload), size_t(16));
        QCOMPARE(room.left(16), QByteArray("the last sixteen"));
        QCOMPARE(CURLFtpCallbacks::reader_(room.data(), 1, size_t(room.size()), &upload), size_t(0));
        QVERIFY(!upload.sourceFailed);
    }

    // Uploads arrive whole whichever way they are handed over: the big SFTP
    // buffer, FTP's pieces; several files on one connection.
    void uploadsArriveWhole_data() { addKinds(); }
    void uploadsArriveWhole()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        for (int size : { 0, 1, 8097, 2 << 20, (2 << 20) + 1, 9 << 20 }) {
            QByteArray data = TestBytes::pattern(size);
            const QString name = QString("/sizes/%1.bin").arg(size);
            if (size == 0)
                QVERIFY(ftp.mkdir("/sizes"));
            QVERIFY2(ftp.put(data, name), qPrintable(ftp.errorString()));
            QCOMPARE(TestBytes::readFile(s->rootFolder() + name), TestBytes::pattern(size));
        }
    }

    // A download longer than the client accepts fails as too large, with no
    // more than the limit in the device; one within the limit arrives whole.
    void downloadsStopAtTheLimit_data() { addKinds(); }
    void downloadsStopAtTheLimit()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        {
            TestEnv::RootScope root;
            QFile file(s->rootFolder() + "/limit.bin");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(TestBytes::pattern(300000));
        }
        QCOMPARE(ftp.maxDownloadSize(), qint64(512) << 20);
        ftp.setMaxDownloadSize(100000);
        QBuffer cut;
        QVERIFY(cut.open(QIODevice::WriteOnly));
        QVERIFY(!ftp.get("/limit.bin", &cut));
        QCOMPARE(int(ftp.code()), int(CURLE_FILESIZE_EXCEEDED));
        QVERIFY(cut.size() <= 100000);

        ftp.setMaxDownloadSize(300000);
        QBuffer whole;
        QVERIFY(whole.open(QIODevice::WriteOnly));
        QVERIFY2(ftp.get("/limit.bin", &whole), qPrintable(ftp.errorString()));
        QCOMPARE(whole.data(), TestBytes::pattern(300000));
    }
};

QUILLARY_CORE_TEST_MAIN(TestCurlFtpSizes)
#include "tst_curlftp_sizes.moc"
