#include "coretestmain.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>

#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dropproxy.h"
#include "filesizecap.h"
#include "ftpcall.h"
#include "ftpfilemanager.h"
#include "messagelog.h"
#include "peakmemory.h"
#include "testbytes.h"
#include "testpipe.h"
#include "testservers.h"

// The FTP destination over real servers of every kind.
class TestFtpFileManager : public QObject
{
    Q_OBJECT

    TestServerPool pool;
    QString bigFile;
    // Held whole, a file of this size would show three times over in the
    // memory an upload may take: a few MiB, and the sanitizer build's
    // quarantine of freed blocks (16 MiB) besides.
    static const int bigSize = 96 * 1024 * 1024;
    static const qint64 maxUploadMemoryKiB = 32 * 1024;

    // The base URL as the destination record holds it: no path.
    static QUrl baseUrl(const TestServer *s, const QString &user = QStringLiteral("quillarytest"),
                        const QString &password = TestServer::password())
    {
        QUrl u = s->storedUrl(QString(), user, password);
        u.setPath(QString());
        return u;
    }
    static QByteArray pattern(int size) { return TestBytes::pattern(size); }
    static QByteArray readFile(const QString &path) { return TestBytes::readFile(path); }

private slots:
    void initTestCase()
    {
        bigFile = QDir::tempPath() + "/big.bin";
        QVERIFY(TestBytes::writeFile(bigFile, pattern(bigSize)));
    }
    void cleanup() { pool.releaseImplicit(); }

    // The URL's path follows each mkpath; an unresolvable host answers at once.
    void rootForms_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("urlPath");
        QTest::newRow("site") << "/site/" << "assets" << "/site/assets";
        QTest::newRow("empty root") << "/" << "assets" << "//assets";
        QTest::newRow("doubled") << "//site//" << "assets" << "//site//assets";
        QTest::newRow("trailing slash") << "site" << "assets/img/" << "/site/assets/img";
    }
    void rootForms()
    {
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QFETCH(QString, urlPath);
        FtpFileManager fm(QUrl("ftp://nowhere.invalid:21"), folder);
        QCOMPARE(fm.url(), QString("ftp://nowhere.invalid:21"));
        QVERIFY(!fm.mkpath(path));
        QCOMPARE(QUrl(fm.url()).path(), urlPath);
    }

    void unresolvableHost()
    {
        MessageLog log;
        FtpFileManager fm(QUrl("ftp://" + TestServer::stored("u") + ":" + TestServer::stored("p")
                               + "@nowhere.invalid:21"), "site");
        QVERIFY(!fm.putdata("a.txt", "x"));
        // The library's text first, then the file it was about.
        QCOMPARE(fm.errorString(), QString("Could not resolve host<br>/site/a.txt"));
        QCOMPARE(log.messages().filter("curl told us 6").size(), 3);
        // Given up: nothing more is tried.
        QVERIFY(!fm.mkpath("x"));
        QVERIFY(fm.getfile("a.txt"));
        QCOMPARE(log.messages().filter("curl told us").size(), 3);
        QCOMPARE(fm.errorString(), QString("Could not resolve host<br>/site/a.txt"));
    }

    void folderChain_data() { TestServer::addKindRows(); }
    void folderChain()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "/site/");
        QVERIFY2(fm.mkpath(""), qPrintable(fm.errorString()));
        QVERIFY(QFileInfo(s->rootFolder() + "/site").isDir());
        QCOMPARE(fm.errorString(), QString());
        {
            MessageLog log;
            QVERIFY2(fm.mkpath("assets/img"), qPrintable(fm.errorString()));
            // Tested from the deepest level up, then made downwards.
            QCOMPARE(log.messages().filter(QRegularExpression("^/")),
                     (QStringList{ "/site/assets/img", "/site/assets", "/site", "/site/assets", "/site/assets/img" }));
        }
        QVERIFY(QFileInfo(s->rootFolder() + "/site/assets/img").isDir());
        QVERIFY(fm.url().endsWith("/site/assets/img"));
        QVERIFY(fm.mkpath("assets/img/"));
        QVERIFY(fm.putdata("assets/img/a.txt", "in the chain"));
        QCOMPARE(readFile(s->rootFolder() + "/site/assets/img/a.txt"), QByteArray("in the chain"));
        // A fresh manager finds the existing folder with one listing.
        FtpFileManager again(baseUrl(s), "site");
        MessageLog log;
        QVERIFY(again.mkpath("assets"));
        QCOMPARE(log.messages().filter(QRegularExpression("^/")), QStringList{ "/site/assets" });
    }

    // Where the log-in folder is not the server's top folder, folders are
    // made where the uploads go: below the log-in folder.
    void loginFolderBelowTop()
    {
        QString error;
        TestServer *s = pool.get(TestServer::VsftpdNoChroot, &error);
        QVERIFY2(s, qPrintable(error));
        FtpFileManager fm(baseUrl(s), "/site/");
        QVERIFY2(fm.mkpath("assets/img"), qPrintable(fm.errorString()));
        QVERIFY(QFileInfo(s->rootFolder() + "/site/assets/img").isDir());
        QVERIFY2(fm.putdata("assets/img/a.txt", "below"), qPrintable(fm.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/site/assets/img/a.txt"), QByteArray("below"));
        QSharedPointer<QIODevice> back = fm.getfile("assets/img/a.txt");
        QVERIFY(back);
        QCOMPARE(back->readAll(), QByteArray("below"));
    }

    void refusedFolderEndsTheWalk_data() { TestServer::addKindRows(); }
    void refusedFolderEndsTheWalk()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "blocked");
        QVERIFY(fm.mkpath(""));
        QVERIFY2(fm.putdata("blocker", "a file where a folder should go"), qPrintable(fm.errorString()));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!fm.mkpath("blocker/sub"));
        QCOMPARE(fm.errorString(), QString("Quote command failure<br>/blocked/blocker/sub"));
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(readFile(s->rootFolder() + "/blocked/blocker"), QByteArray("a file where a folder should go"));
    }

    void uploads_data()
    {
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::addColumn<int>("size");
        for (TestServer::Kind kind : TestServer::allKinds()) {
            for (int size : { 0, 20000 })
                QTest::addRow("%s %d", qPrintable(TestServer::kindName(kind)), size) << kind << size;
        }
    }
    void uploads()
    {
        QFETCH(int, size);
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "up");
        QVERIFY(fm.mkpath("data"));
        const QString name = QString("data/%1.bin").arg(size);
        QVERIFY2(fm.putdata(name, pattern(size)), qPrintable(fm.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/up/" + name), pattern(size));
        const QString source = QDir::tempPath() + QString("/source-%1.bin").arg(size);
        QVERIFY(TestBytes::writeFile(source, pattern(size) + "+file"));
        QVERIFY2(fm.putfile(name, source), qPrintable(fm.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/up/" + name), pattern(size) + "+file");
        QCOMPARE(fm.errorString(), QString());
        QSharedPointer<QIODevice> back = fm.getfile(name);
        QVERIFY(back);
        QCOMPARE(back->readAll(), pattern(size) + "+file");
    }

    // A large file arrives byte for byte while the memory the upload takes
    // stays far below its size: it is read while it is sent.
    void largeUpload_data() { TestServer::addKindRows(); }
    void largeUpload()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "");
        QVERIFY(fm.mkpath("big"));
        const qint64 resting = TestMemory::currentRssKiB();
        QVERIFY(resting > 0 && TestMemory::resetPeak());
        QVERIFY2(fm.putfile("big/big.bin", bigFile), qPrintable(fm.errorString()));
        const qint64 grew = TestMemory::peakRssKiB() - resting;
        QVERIFY2(grew < maxUploadMemoryKiB, qPrintable(QString("the upload took %1 KiB").arg(grew)));
        QCOMPARE(QFileInfo(s->rootFolder() + "/big/big.bin").size(), qint64(bigSize));
        QVERIFY(readFile(s->rootFolder() + "/big/big.bin") == pattern(bigSize));
        QSharedPointer<QIODevice> back = fm.getfile("big/big.bin");
        QVERIFY(back);
        QCOMPARE(back->size(), qint64(bigSize));
        QVERIFY(back->readAll() == pattern(bigSize));
    }

    // A source that changes while it is sent fails with the source kind and
    // says so; the same manager then goes on. The upload is held while the
    // source changes, after its first MiB went out and with most of the 1 GiB
    // source unread (no buffer on the way holds that much): an FTP server
    // writes it into a named pipe that the test stops reading; an SFTP server
    // (which cannot write to a pipe) is reached through a relay that stops
    // passing on what the client sends. A cancel at that point stays a
    // cancel, and ends the manager's work.
    void sourceChangesWhileSent_data()
    {
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::addColumn<QString>("change");
        for (TestServer::Kind kind : { TestServer::PyFtp, TestServer::PyFtpsExplicit, TestServer::Sftp }) {
            for (const char *change : { "shrinks", "grows", "rewritten", "replaced", "cancelled" })
                QTest::addRow("%s %s", qPrintable(TestServer::kindName(kind)), change) << kind << QString(change);
        }
    }
    void sourceChangesWhileSent()
    {
        QFETCH(QString, change);
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        QTemporaryDir dir;
        const QString source = dir.path() + "/video.bin";
        const qint64 size = qint64(1) << 30;
        {
            QFile f(source);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));   // sparse: no disk used
            // An hour old, so that a rewrite shows however soon it follows.
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        std::unique_ptr<DropProxy> relay;
        QUrl url = baseUrl(s);
        if (s->isSftp()) {
            relay.reset(new DropProxy(s->port(), 0));
            url.setPort(relay->port());
            QVERIFY2(s->trustIdentityAt(relay->port()), qPrintable(s->errorString()));
        }
        FtpFileManager fm(url, "changing");
        QVERIFY2(fm.mkpath(""), qPrintable(fm.errorString()));
        const QByteArray target = QFile::encodeName(s->rootFolder() + "/changing/video.bin");
        int pipe = -1;
        if (relay) {
            relay->holdAfter(1 << 20);
        } else {
            TestEnv::RootScope root;
            ::unlink(target.constData());
            QVERIFY(::mkfifo(target.constData(), 0666) == 0 && ::chmod(target.constData(), 0666) == 0);
            pipe = ::open(target.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(pipe >= 0);
        }
        // What the server passes on to the pipe, up to `until` bytes or, for a
        // negative `until`, to its end (then counted as -1 - bytes).
        const auto drain = [pipe](qint64 until) {
            QByteArray buffer(1 << 16, Qt::Uninitialized);
            qint64 total = 0;
            for (int polls = 0; polls < 6000 && (until < 0 || total < until);) {
                pollfd ready { pipe, POLLIN, 0 };
                if (::poll(&ready, 1, 10) == 0) {
                    ++polls;
                    continue;
                }
                const ssize_t n = ::read(pipe, buffer.data(), size_t(buffer.size()));
                if (n == 0)
                    return -1 - total;
                total += qMax<ssize_t>(n, 0);
            }
            return total;
        };

        bool ok = true;
        std::thread upload([&] { ok = fm.putfile("video.bin", source); });
        qint64 first = 0, rest = -1;
        if (relay)
            QTRY_VERIFY_WITH_TIMEOUT(relay->holding(), 60000);
        else
            first = drain(1 << 20);
        if (change == "cancelled") {
            fm.abort();
        } else if (change == "shrinks") {
            QVERIFY(QFile::resize(source, size / 2));
        } else if (change == "grows") {
            QFile f(source);
            QVERIFY(f.open(QIODevice::Append) && f.write("+") == 1);
        } else if (change == "rewritten") {
            QFile f(source);
            QVERIFY(f.open(QIODevice::ReadWrite) && f.write("same size") == 9);
        } else {
            // Saved anew, as editors save: a new file put in the old one's place.
            const QString saved = dir.path() + "/saved.bin";
            QFile f(saved);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(size));
            QVERIFY(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(source).constData()) == 0);
        }
        if (relay)
            relay->release();
        else
            rest = drain(-1);
        upload.join();
        if (pipe >= 0) {
            ::close(pipe);
            TestEnv::RootScope root;
            ::unlink(target.constData());
        }
        QVERIFY(!ok);
        if (change == "cancelled") {
            QVERIFY(fm.errorKind() != Failure::Kind::Source);
            QVERIFY2(!fm.errorString().contains(source), qPrintable(fm.errorString()));
            QVERIFY(!fm.putdata("after.txt", "after"));
            return;
        }
        QCOMPARE(fm.errorKind(), Failure::Kind::Source);
        QCOMPARE(fm.errorString(), "File changed while it was being sent<br>" + source);
        if (!relay) {
            QVERIFY2(first >= (1 << 20), qPrintable(QString::number(first)));
            // The server saw the upload end, short of the whole file.
            QVERIFY2(rest < 0 && first - 1 - rest < size, qPrintable(QString::number(rest)));
        } else {
            QVERIFY(QFileInfo(target).exists() && QFileInfo(target).size() < size);
        }
        // The manager goes on with the next file.
        QVERIFY2(fm.putdata("after.txt", "after"), qPrintable(fm.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/changing/after.txt"), QByteArray("after"));
    }

    // The disk refuses the read-back past 1,000 bytes: no cut file is handed on
    // as the server's, but nothing with a reason.
    void readBackOnFullDisk_data()
    {
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::addColumn<int>("size");
        for (TestServer::Kind kind : TestServer::allKinds()) {
            QTest::addRow("%s, refused at the last flush", qPrintable(TestServer::kindName(kind))) << kind << 4003;
            QTest::addRow("%s, refused while arriving", qPrintable(TestServer::kindName(kind))) << kind << 1024 * 1024;
        }
    }
    void readBackOnFullDisk()
    {
        QFETCH(int, size);
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "back");
        QVERIFY(fm.mkpath("data"));
        QVERIFY2(fm.putdata("data/page.html", pattern(size)), qPrintable(fm.errorString()));
        QSharedPointer<QIODevice> back;
        {
            FileSizeCap cap(1000);
            QVERIFY(cap.active);
            back = fm.getfile("data/page.html");
        }
        QVERIFY(back);
        QCOMPARE(back->readAll(), QByteArray());
        QVERIFY(!fm.errorString().isEmpty());
        back = fm.getfile("data/page.html");
        QVERIFY(back);
        QVERIFY(back->readAll() == pattern(size));
    }

    void wrongPassword_data() { TestServer::addKindRows(); }
    void wrongPassword()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        const int failedBefore = s->failedLogins();
        FtpFileManager fm(baseUrl(s, s->user(), "wrong"), "site");
        QVERIFY(!fm.mkpath("x"));
        const QString text = "User, password or similar was not accepted and we failed to login";
        QCOMPARE(fm.errorString(), text + "<br>/site/x");
        QVERIFY(fm.isDestinationLost());
        // One log-in, not three: a second try of a refused password cures
        // nothing, and hosts lock accounts after a few.
        QTRY_VERIFY_WITH_TIMEOUT(s->failedLogins() > failedBefore, 5000);
        QTest::qWait(300);
        QCOMPARE(s->failedLogins() - failedBefore, 1);
        // Once given up the manager sends nothing: with the server gone the
        // answer is still the log-in failure, not a failed connection.
        QVERIFY(s->stop());
        QVERIFY(!fm.putdata("a.txt", "x"));
        QCOMPARE(fm.errorString(), text + "<br>/site/a.txt");
        QVERIFY2(s->start(), qPrintable(s->errorString()));
    }

    // A connection the host drops at once (restarting, overloaded) is worth
    // another log-in: the manager tries again and publishes.
    void droppedConnectionIsTriedAgain_data()
    {
        TestServer::addKindRows({ TestServer::Vsftpd, TestServer::VsftpdExplicit, TestServer::Sftp });
    }
    void droppedConnectionIsTriedAgain()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        DropProxy proxy(s->port(), 2);
        QVERIFY2(s->trustIdentityAt(proxy.port()), qPrintable(s->errorString()));
        QUrl url = baseUrl(s);
        url.setPort(proxy.port());
        const int loginsBefore = s->logins();
        FtpFileManager fm(url, "dropped");
        QVERIFY2(fm.mkpath(""), qPrintable(fm.errorString()));
        QVERIFY2(fm.putdata("a.txt", "arrived"), qPrintable(fm.errorString()));
        QCOMPARE(proxy.connections(), 3);
        QCOMPARE(readFile(s->rootFolder() + "/dropped/a.txt"), QByteArray("arrived"));
        QTRY_COMPARE_WITH_TIMEOUT(s->logins() - loginsBefore, 1, 5000);
        QVERIFY(!fm.isDestinationLost());
    }

    // A server that goes away fails the upload; once it is back the same
    // manager goes on, the library logging in again by itself.
    void serverBackAfterOutage_data() { TestServer::addKindRows(); }
    void serverBackAfterOutage()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "outage");
        QVERIFY(fm.mkpath(""));
        QVERIFY(fm.putdata("before.txt", "before"));
        QVERIFY(s->stop());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!fm.putdata("during.txt", "during"));
        QVERIFY(!fm.errorString().isEmpty());
        QVERIFY(timer.elapsed() < 20000);
        QVERIFY2(s->start(), qPrintable(s->errorString()));
        QVERIFY2(fm.putdata("after.txt", "after"), qPrintable(fm.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/outage/after.txt"), QByteArray("after"));
        QCOMPARE(fm.errorString(), QString());
    }

    void missingFolder_data() { TestServer::addKindRows(); }
    void missingFolder()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        FtpFileManager fm(baseUrl(s), "");
        QVERIFY(!fm.putdata("no/such/folder/a.txt", "x"));
        QVERIFY(!fm.errorString().isEmpty());
        QSharedPointer<QIODevice> back = fm.getfile("no-such-file.html");
        QVERIFY(back);
        QVERIFY(back->readAll().isEmpty());
        QVERIFY(!fm.errorString().isEmpty());
    }

    void anonymous()
    {
        QString error;
        TestServer *s = pool.get(TestServer::PyFtp, &error);
        QVERIFY2(s, qPrintable(error));
        FtpFileManager fm(baseUrl(s, QString(), QString()), "anon");
        QVERIFY2(fm.mkpath(""), qPrintable(fm.errorString()));
        QVERIFY(fm.putdata("a.txt", "anonymous"));
        QCOMPARE(readFile(s->rootFolder() + "/anon/a.txt"), QByteArray("anonymous"));
    }

    void unsafePathsAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent") << "../outside";
        QTest::newRow("inner parent") << "a/../../outside";
        QTest::newRow("command injection") << "a\r\nDELE b";
        QTest::newRow("line feed") << "a\nb";
        QTest::newRow("nul") << QString("a") + QChar(0) + "b";
        QTest::newRow("escape") << "a\x1b" "b";
    }
    void unsafePathsAreRefused()
    {
        QFETCH(QString, path);
        QString error;
        TestServer *s = pool.get(TestServer::PyFtp, &error);
        QVERIFY2(s, qPrintable(error));
        const int sessions = s->log().count("session opened");
        FtpFileManager fm(baseUrl(s), "safe");
        QVERIFY(!fm.mkpath(path));
        QVERIFY(fm.errorString().startsWith("Can't create path<br>"));
        QVERIFY(!fm.putdata(path, "x"));
        QVERIFY(fm.errorString().startsWith("Can't create file<br>safe/"));
        QVERIFY(!fm.putfile(path, bigFile));
        QVERIFY(fm.errorString().startsWith("Can't create file<br>safe/"));
        // Refused before any log-in.
        QCOMPARE(s->log().count("session opened"), sessions);
    }

    void unreadableSource()
    {
        QString error;
        TestServer *s = pool.get(TestServer::PyFtp, &error);
        QVERIFY2(s, qPrintable(error));
        FtpFileManager fm(baseUrl(s), "");
        const QString missing = QDir::tempPath() + "/<none>&.txt";
        QVERIFY(!fm.putfile("a.txt", missing));
        QCOMPARE(fm.errorString(), "File not exists<br>" + QDir::tempPath() + "/&lt;none&gt;&amp;.txt");
        QVERIFY(!fm.putfile("a.txt", QDir::tempPath()));
        QCOMPARE(fm.errorString(), "Error open file<br>" + QDir::tempPath());
        QCOMPARE(fm.errorKind(), Failure::Kind::Source);
        // A named pipe or a device is refused unread: nothing could end a wait on it.
        const QString pipe = QDir::tempPath() + "/pipe";
        QVERIFY(TestPipe::make(pipe));
        TestPipe::Feeder feeder(pipe, "from a pipe");
        for (const QString &source : { pipe, QString("/dev/zero") }) {
            QVERIFY(!fm.putfile("a.txt", source));
            QCOMPARE(fm.errorString(), "Error open file<br>" + source);
            QCOMPARE(fm.errorKind(), Failure::Kind::Source);
        }
        QVERIFY(!feeder.stop());
        QFile::remove(pipe);
        QVERIFY(!QFile::exists(s->rootFolder() + "/a.txt"));
        // The next good operation clears it.
        QVERIFY(fm.putdata("b.txt", "b"));
        QCOMPARE(fm.errorString(), QString());
    }

    void testConnection_data()
    {
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::newRow("pyftpd") << TestServer::PyFtp;
        QTest::newRow("vsftpd-explicit") << TestServer::VsftpdExplicit;
        QTest::newRow("pyftpd-implicit") << TestServer::PyFtpsImplicit;
        QTest::newRow("sftp") << TestServer::Sftp;
    }
    void testConnection()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        const QString base = QString("%1://quillarytest:%2@127.0.0.1:%3/site").arg(s->scheme());
        QVERIFY(FtpCall(base.arg(s->password()).arg(s->port())).testConnection());
        QVERIFY(!FtpCall(base.arg("wrong").arg(s->port())).testConnection());
    }

    // The connection test on the GUI thread while a run uploads on its worker.
    void connectionTestBesideARun()
    {
        QString error;
        TestServer *s = pool.get(TestServer::PyFtp, &error);
        QVERIFY2(s, qPrintable(error));
        const QUrl url = baseUrl(s);
        int uploaded = 0;
        std::thread worker([&] {
            FtpFileManager fm(url, "beside");
            uploaded -= fm.mkpath("") ? 0 : 100;
            for (int i = 0; i < 30; ++i)
                uploaded += fm.putdata(QString("f%1.txt").arg(i), pattern(1000 + i)) ? 1 : 0;
        });
        int tested = 0;
        const QString text = QString("ftp://quillarytest:%1@127.0.0.1:%2/").arg(s->password()).arg(s->port());
        for (int i = 0; i < 30; ++i)
            tested += FtpCall(text).testConnection() ? 1 : 0;
        worker.join();
        QCOMPARE(tested, 30);
        QCOMPARE(uploaded, 30);
        QCOMPARE(readFile(s->rootFolder() + "/beside/f29.txt"), pattern(1029));
    }

    void abortEndsTheRun()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        FtpFileManager fm(QUrl(QString("ftp://127.0.0.1:%1").arg(silent.serverPort())), "site");
        std::thread canceller([&fm] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fm.abort();
        });
        QElapsedTimer timer;
        timer.start();
        const bool ok = fm.mkpath("x");
        canceller.join();
        QVERIFY(!ok);
        // One attempt cut short, and no new ones.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        QVERIFY(!fm.putdata("a", "b"));
        QVERIFY(timer.elapsed() < 1000);
    }
};

QUILLARY_CORE_TEST_MAIN(TestFtpFileManager)
#include "tst_ftpfilemanager.moc"
