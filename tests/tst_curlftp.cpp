/*
 * Tests the CURLFtp client for FTP, FTPS and SFTP, first through its pure parts and then over real
 * connections. The pure parts are the error-text table, the upload reader callback, the header
 * parser that learns the home folder, and remote-path collapsing, all called directly without a
 * network. Failure paths run against unresolvable names, a closed port, a silent listener and a
 * flooding server, with timeouts and aborts from another thread. The remaining tests take servers
 * from the shared TestServerPool: rows from addKindRows repeat a test per server kind, and
 * loggedIn connects the given client and returns its server or null.
 */
#include "coretestmain.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>

#include <thread>

#include "CURLFtp.h"
#include "curlftp_p.h"
#include "floodserver.h"
#include "messagelog.h"
#include "testbytes.h"
#include "testservers.h"

// The client against real servers of every kind, and its pure parts alone.
class TestCurlFtp : public QObject
{
    Q_OBJECT

    TestServerPool pool;

    static QByteArray pattern(int size) { return TestBytes::pattern(size); }
    static QByteArray readFile(const QString &path) { return TestBytes::readFile(path); }

private slots:
    // QtTest calls this after every test function, so the pool's releaseImplicit runs between
    // tests rather than only at the end of the run.
    void cleanup() { pool.releaseImplicit(); }

    void errorTexts_data()
    {
        // Code 0 maps to an empty text, and codes outside the table (90, negative) fall back to
        // "undocumented error". Multi-line texts keep their runs of tabs exactly as the table
        // holds them.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("ok") << 0 << "";
        QTest::newRow("16") << 16 << "undocumented error";
        QTest::newRow("90") << 90 << "undocumented error";
        QTest::newRow("negative") << -1 << "undocumented error";
        QTest::newRow("9") << 9 << "Remote access denied";
        QTest::newRow("25") << 25 << "Failed upload \"command\"";
        QTest::newRow("37") << 37 << "Could not red file";
        QTest::newRow("42 aborted") << 42 << "undocumented error";
        QTest::newRow("67") << 67 << "User, password or similar was not accepted and we failed to login";
        QTest::newRow("81") << 81 << "Socket is not ready for send/recv,\t\t\t\t\t\t\t\t   wait till it's ready and try again";
        QTest::newRow("79") << 79 << "Error from the SSH layer, somewhat\t\t\t\t\t\t\t  generic so the error message will be of\t\t\t\t\t\t\t\t   interest when this has happened";
        QTest::newRow("88") << 88 << "chunk callback reported error";
        QTest::newRow("89") << 89 << "No connection available, the\t\t\t\t\t\t\t\t   session will be queued";
    }
    void errorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(CURLFtp::errorText(code), text);
    }

    void errorTextsCoverTheTable()
    {
        // These 21 codes between 1 and 89 are the only ones expected to have no text of their own.
        const QList<int> undocumented = { 16, 20, 22, 24, 27, 29, 32, 34, 40, 41, 42, 43, 44, 45, 46,
                                          47, 48, 49, 50, 52, 57 };
        // 89 codes are checked (1 to 89); 89 minus the 21 undocumented gives the 68 counted here.
        int documented = 0;
        for (int code = 1; code < 90; ++code) {
            const bool none = CURLFtp::errorText(code) == QLatin1String("undocumented error");
            QCOMPARE(none, undocumented.contains(code));
            documented += none ? 0 : 1;
        }
        QCOMPARE(documented, 68);
        QVERIFY(CURLFtp::errorText(76).endsWith("CURLOPT_CONV_FROM_UTF8_FUNCTION "));
    }

    void readerHandsOverPieces()
    {
        // With no piece limit set on the CurlUpload, the reader hands over at most 8096 bytes per
        // call even when the room is larger.
        QByteArray data = pattern(20000);
        CurlUpload upload;
        upload.data = &data;
        QByteArray room(CURL_MAX_READ_SIZE, 0), sent;
        QList<size_t> pieces;
        for (int i = 0; i < 10; ++i) {
            const size_t n = CURLFtpCallbacks::reader_(room.data(), 1, size_t(room.size()), &upload);
            pieces << n;
            sent += room.left(int(n));
            if (n == 0)
                break;
        }
        // 20000 bytes split as 8096 + 8096 = 16192, leaving 20000 - 16192 = 3808; the fourth call
        // returns 0 to mark the end.
        QCOMPARE(pieces, (QList<size_t>{ 8096, 8096, 3808, 0 }));
        QCOMPARE(sent, pattern(20000));
        // Never more than the room the library offers.
        upload.offset = 0;
        // After the offset is reset, a room of 100 bytes yields exactly 100, below the 8096 piece
        // size.
        QCOMPARE(CURLFtpCallbacks::reader_(room.data(), 1, 100, &upload), size_t(100));
        // A null upload pointer yields 0, which libcurl reads as end of data.
        QCOMPARE(CURLFtpCallbacks::reader_(room.data(), 1, 1, nullptr), size_t(0));
    }

    void homePathRule()
    {
        // The same QString is reused across replies, so each call must overwrite or clear what an
        // earlier reply left.
        QString home = "old";
        QByteArray two = "257 \"/home/u/\" is current directory.\n";
        QByteArray one = "250 \"odd\n";
        QByteArray three = "257 \"a\"b\" x\n";
        // The text between the two quotes of a 257 reply becomes the home, trailing slash kept.
        CURLFtpCallbacks::headerWriter_(two.data(), 1, size_t(two.size()), &home);
        QCOMPARE(home, QString("/home/u/"));
        // A line with a single quote clears the home, even though a 250 reply is not a 257.
        CURLFtpCallbacks::headerWriter_(one.data(), 1, size_t(one.size()), &home);
        QCOMPARE(home, QString());
        CURLFtpCallbacks::headerWriter_(two.data(), 1, size_t(two.size()), &home);
        // The home is first set again by the good reply, so the empty result shows that three
        // quotes also clear it.
        CURLFtpCallbacks::headerWriter_(three.data(), 1, size_t(three.size()), &home);
        QCOMPARE(home, QString());
    }

    void remotePathCollapses()
    {
        CURLFtp ftp;
        // One slash of a leading double slash is dropped: "//x" becomes "/x", "///x" becomes
        // "//x".
        QCOMPARE(ftp.remotePath("//x"), QString("/x"));
        QCOMPARE(ftp.remotePath("///x"), QString("//x"));
        QCOMPARE(ftp.remotePath("/site/a.html"), QString("/site/a.html"));
    }

    void failuresWithoutServer_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("code");
        // Names under .invalid never resolve, so no traffic leaves the machine.
        QTest::newRow("unresolvable") << "ftp://nowhere.invalid:21/" << 6;
        QTest::newRow("unresolvable sftp") << "sftp://nowhere.invalid:22/" << 6;
        // A URL that names no port is expected to fail with code 3, libcurl's CURLE_URL_MALFORMAT.
        QTest::newRow("no port") << "ftp://127.0.0.1/" << 3;
    }
    void failuresWithoutServer()
    {
        QFETCH(QString, url);
        QFETCH(int, code);
        CURLFtp ftp;
        // The error string must equal the table text for the same code, so the two stay in step.
        QVERIFY(!ftp.connectToUrl(QUrl(url)));
        QCOMPARE(int(ftp.code()), code);
        QCOMPARE(ftp.errorString(), CURLFtp::errorText(code));
    }

    void refusedConnection()
    {
        // Binding and then closing a listener yields a local port with nothing behind it, so the
        // connect is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        CURLFtp ftp;
        QVERIFY(!ftp.connectToUrl(QUrl(QString("ftp://127.0.0.1:%1/").arg(port))));
        QCOMPARE(ftp.errorString(), QString("Could not connect"));
    }

    // A server that accepts and then never says a word.
    void silentServerTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        CURLFtp ftp;
        // The test's elapsed bound of 10 s is what ties these timeouts to the failure.
        ftp.setTimeouts(5, 2);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!ftp.connectToUrl(QUrl(QString("ftp://127.0.0.1:%1/").arg(silent.serverPort()))));
        QCOMPARE(int(ftp.code()), int(CURLE_OPERATION_TIMEDOUT));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    void abortEndsARunningTransfer()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        CURLFtp ftp;
        // The thread captures ftp by reference, so it is joined before any check can leave the
        // function and destroy the client.
        std::thread canceller([&ftp] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ftp.abort();
        });
        QElapsedTimer timer;
        timer.start();
        const bool ok = ftp.connectToUrl(QUrl(QString("ftp://127.0.0.1:%1/").arg(silent.serverPort())));
        // Joined before the checks, so the thread cannot call abort on a destroyed client.
        canceller.join();
        QVERIFY(!ok);
        QCOMPARE(int(ftp.code()), int(CURLE_ABORTED_BY_CALLBACK));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        // Aborted stays aborted: nothing more goes out until it is cleared.
        QByteArray data("x");
        // The abort flag persists: a later put fails at once with the same code and sends nothing.
        QVERIFY(!ftp.put(data, "/x"));
        QCOMPARE(int(ftp.code()), int(CURLE_ABORTED_BY_CALLBACK));
        // Only clearAbort resets the flag that isAborted reports.
        ftp.clearAbort();
        QVERIFY(!ftp.isAborted());
    }

    // A "server" that talks without end: lines that are no SSH greeting keep
    // libssh2 inside its greeting reader, where no callback of the client
    // runs; well-formed packets that never bring the key exchange keep it in
    // its packet reader. The stall time-out and an abort from another thread
    // end both all the same, by cutting the connection under the library.
    void floodingServerIsCut_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("abortIt");
        QTest::newRow("endless lines, stall time-out") << int(FloodServer::Lines) << false;
        QTest::newRow("endless lines, abort") << int(FloodServer::Lines) << true;
        QTest::newRow("endless SSH packets, stall time-out") << int(FloodServer::SshPackets) << false;
        QTest::newRow("endless SSH packets, abort") << int(FloodServer::SshPackets) << true;
    }
    void floodingServerIsCut()
    {
        QFETCH(int, mode);
        QFETCH(bool, abortIt);
        // Mode picks whether the server floods with non-SSH lines or with endless well-formed SSH
        // packets.
        FloodServer flood { FloodServer::Mode(mode) };
        QVERIFY(flood.isListening());
        CURLFtp ftp;
        // The stall rows expect an end between 1.9 and 4 s, which matches the second argument, 2,
        // as the stall limit in seconds.
        ftp.setTimeouts(5, 2);
        std::thread canceller;
        if (abortIt) {
            canceller = std::thread([&ftp, &flood] {
                // Waits up to 100 × 10 ms = 1 s for the client's first connection, so the abort
                // lands while the library is inside the flood.
                for (int i = 0; i < 100 && flood.connections() == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // With the 300 ms pause after connecting, the abort comes well inside the 1500 ms
                // bound checked below.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ftp.abort();
            });
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = ftp.connectToUrl(QUrl(QString("sftp://someone:pw@127.0.0.1:%1/").arg(flood.port())));
        // Taken before joining, so the join's own wait is not counted in the time checked below.
        const qint64 elapsed = timer.elapsed();
        if (canceller.joinable())
            canceller.join();
        QVERIFY(!ok);
        // Exactly one connection: the client does not retry after the cut.
        QCOMPARE(flood.connections(), 1);
        // More than 1000000 bytes sent shows the flood ran until the cut rather than the client
        // giving up early.
        QVERIFY2(flood.sent() > 1000000, qPrintable(QString::number(flood.sent())));
        if (abortIt) {
            QCOMPARE(int(ftp.code()), int(CURLE_ABORTED_BY_CALLBACK));
            QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
        } else {
            QCOMPARE(int(ftp.code()), int(CURLE_OPERATION_TIMEDOUT));
            QVERIFY2(elapsed >= 1900 && elapsed < 4000, qPrintable(QString::number(elapsed)));
        }
    }

    // An SFTP transfer that stalls on a frozen server ends with its connection
    // cut: the library's good-bye to the silent server would wait out its own
    // limit and then leave the SSH session allocated.
    void stalledSftpTransferCutsItsConnection()
    {
        TestServer frozen(TestServer::Sftp);
        QVERIFY2(frozen.start() && frozen.trustIdentity(), qPrintable(frozen.errorString()));
        // Tracing makes the library's messages reach MessageLog, which is how the disconnect
        // message is found below.
        qputenv("QUILLARY_CURL_TRACE", "1");
        MessageLog log;
        bool ok = true;
        CURLcode code = CURLE_OK;
        {
            // Scoped so the client's destructor, and with it the disconnect, runs while tracing is
            // still on.
            CURLFtp ftp;
            ftp.setTimeouts(5, 2);
            QVERIFY2(ftp.connectToUrl(frozen.storedUrl()), qPrintable(ftp.errorString()));
            // SIGSTOP freezes the server processes after log-in, so the following put stalls
            // mid-transfer.
            QVERIFY(frozen.sendSignalToAll(SIGSTOP));
            QByteArray data = pattern(200000);
            ok = ftp.put(data, "/frozen.bin");
            code = ftp.code();
        }
        // Tracing is switched off and the server resumed before any check, so a failing check
        // leaves neither in place.
        qunsetenv("QUILLARY_CURL_TRACE");
        frozen.sendSignalToAll(SIGCONT);
        QVERIFY(!ok);
        QCOMPARE(int(code), int(CURLE_OPERATION_TIMEDOUT));
        // No "Disconnect timed out" message means the connection was cut rather than waiting out
        // the library's good-bye.
        QVERIFY2(log.messages().filter("Disconnect timed out").isEmpty(),
                 qPrintable(log.messages().filter("Disconnect").join('\n')));
    }

    void logIn_data() { TestServer::addKindRows(); }
    void logIn()
    {
        CURLFtp ftp;
        // When the pool yields no server for this row, the test returns without checks.
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        QCOMPARE(ftp.home(), s->homePath());
        QCOMPARE(ftp.errorString(), QString());
        QCOMPARE(ftp.server(), QString("%1://127.0.0.1:%2").arg(s->kind() == TestServer::PyFtpsImplicit
                                                                        || s->kind() == TestServer::VsftpdImplicit
                                                                    ? "ftps" : s->isSftp() ? "sftp" : "ftp")
                                   .arg(s->port()));
        // Logging in again learns the same home.
        QVERIFY(ftp.connectToUrl(s->storedUrl()));
        // A second connectToUrl on the same client must learn the home again rather than keep a
        // stale one.
        QCOMPARE(ftp.home(), s->homePath());
    }

    void wrongPassword_data() { TestServer::addKindRows(); }
    void wrongPassword()
    {
        QFETCH(TestServer::Kind, kind);
        QString error;
        TestServer *s = pool.get(kind, &error);
        QVERIFY2(s, qPrintable(error));
        CURLFtp ftp;
        // The stored URL is built with the wrong password, so the failure is a refused log-in,
        // code 67's text.
        QVERIFY(!ftp.connectToUrl(s->storedUrl("/", s->user(), "wrong")));
        QCOMPARE(ftp.errorString(), QString("User, password or similar was not accepted and we failed to login"));
    }

    // A refused password reaches the server once per log-in, in the
    // server's own log: the library would also try it as keyboard-interactive
    // where the server offers both. A server that takes it only that way still
    // gets it, once, and a right password logs in there.
    void refusedPasswordSentOnce_data()
    {
        // Only these kinds are covered, SFTP among them with password, PAM and
        // keyboard-interactive servers.
        TestServer::addKindRows({ TestServer::PyFtp, TestServer::Vsftpd, TestServer::VsftpdExplicit,
                                  TestServer::VsftpdImplicit, TestServer::Sftp, TestServer::SftpPam,
                                  TestServer::SftpKeyboard });
    }
    void refusedPasswordSentOnce()
    {
        TestServer *s = pool.rowServer();
        if (!s)
            return;
        // Counts are taken as differences from here, because pooled servers carry counts from
        // earlier tests.
        const int failedBefore = s->failedLogins();
        {
            // Scoped so the refused client is destroyed, and its connection closed, before the
            // server's log is counted.
            CURLFtp ftp;
            QVERIFY(!ftp.connectToUrl(s->storedUrl("/", s->user(), "wrong")));
            QVERIFY(ftp.loginRefused());
            QCOMPARE(int(ftp.code()), int(CURLE_LOGIN_DENIED));
        }
        // The server may log the failure late, so this waits up to 5 s for it to show.
        QTRY_VERIFY_WITH_TIMEOUT(s->failedLogins() > failedBefore, 5000);
        // The extra 300 ms lets a second, later attempt appear before the count is required to be
        // exactly one.
        QTest::qWait(300);
        QCOMPARE(s->failedLogins() - failedBefore, 1);

        const int loginsBefore = s->logins();
        CURLFtp ftp;
        QVERIFY2(ftp.connectToUrl(s->storedUrl()), qPrintable(ftp.errorString()));
        QVERIFY(!ftp.loginRefused());
        // A correct password must add exactly one successful log-in and no further failed one.
        QTRY_COMPARE_WITH_TIMEOUT(s->logins() - loginsBefore, 1, 5000);
        QCOMPARE(s->failedLogins() - failedBefore, 1);
    }

    void anonymous_data()
    {
        // Only pyftpd kinds are listed, as the servers used here for anonymous log-in.
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::newRow("pyftpd") << TestServer::PyFtp;
        QTest::newRow("pyftpd-explicit") << TestServer::PyFtpsExplicit;
    }
    void anonymous()
    {
        QFETCH(TestServer::Kind, kind);
        QString error;
        TestServer *s = pool.get(kind, &error);
        QVERIFY2(s, qPrintable(error));
        CURLFtp ftp;
        // The stored form of an empty user name is an encoded empty text.
        QVERIFY2(ftp.connectToUrl(s->storedUrl("/", QString(), QString())), qPrintable(ftp.errorString()));
        // The upload proves the anonymous session can write, checked against the file on the
        // server's disk.
        QByteArray data("anonymous bytes");
        QVERIFY(ftp.put(data, "/anonymous.txt"));
        QCOMPARE(readFile(s->rootFolder() + "/anonymous.txt"), QByteArray("anonymous bytes"));
    }

    void noPasswordInTrace()
    {
        QString error;
        TestServer *s = pool.get(TestServer::PyFtp, &error);
        QVERIFY2(s, qPrintable(error));
        {
            // Off unless asked for.
            MessageLog quiet;
            // Without QUILLARY_CURL_TRACE no trace lines, which start with "<", ">" or "*" and a
            // space, may appear.
            CURLFtp ftp;
            QVERIFY(ftp.connectToUrl(s->storedUrl()));
            QVERIFY(quiet.messages().filter(QRegularExpression("^[<>*] ")).isEmpty());
        }
        qputenv("QUILLARY_CURL_TRACE", "1");
        MessageLog log;
        {
            CURLFtp ftp;
            QVERIFY(ftp.connectToUrl(s->storedUrl()));
            // The failing cd adds more protocol traffic to the trace that is searched below.
            QVERIFY(!ftp.cd("/missing-folder"));
        }
        qunsetenv("QUILLARY_CURL_TRACE");
        const QString all = log.messages().join('\n');
        // The password command is traced, but only in masked form.
        QVERIFY(all.contains("PASS ****"));
        QVERIFY(!all.contains(s->password()));
        // Neither the plain password nor its EncryptManager encoding may appear anywhere in the
        // trace.
        QVERIFY(!all.contains(EncryptManager::encode(s->password())));
    }

    void folders_data() { TestServer::addKindRows(); }
    void folders()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        // cd into a folder that does not exist yet must fail and leave a non-empty error string.
        QVERIFY(!ftp.cd("/folders"));
        QVERIFY(!ftp.errorString().isEmpty());
        // The folder is also checked on the server's disk below, not only through the client.
        QVERIFY2(ftp.mkdir("/folders"), qPrintable(ftp.errorString()));
        QVERIFY2(ftp.cd("/folders"), qPrintable(ftp.errorString()));
        QVERIFY(ftp.mkdir("/folders/sub"));
        QVERIFY(QFileInfo(s->rootFolder() + "/folders/sub").isDir());
        QVERIFY(ftp.cd("/folders/sub"));
        QVERIFY(ftp.cd("/"));
        // A folder whose parent is missing, or one that exists, is refused.
        QVERIFY(!ftp.mkdir("/none/sub"));
        // Making a folder whose parent is missing fails as a quote-command error, code 21
        // (CURLE_QUOTE_ERROR).
        QCOMPARE(ftp.errorString(), QString("Quote command failure"));
        QVERIFY(!ftp.mkdir("/folders"));
        // An existing folder is refused with the same quote error.
        QCOMPARE(int(ftp.code()), int(CURLE_QUOTE_ERROR));
        // The connection is still good afterwards.
        QVERIFY(ftp.cd("/folders/sub"));
        QVERIFY(!ftp.cd("/folders/none"));
    }

    void uploadAndDownload_data()
    {
        QTest::addColumn<TestServer::Kind>("kind");
        QTest::addColumn<int>("size");
        // Each kind is run with 0 bytes, 20000 bytes and 3 MiB + 7 bytes.
        for (TestServer::Kind kind : TestServer::allKinds()) {
            for (int size : { 0, 20000, 3 * 1024 * 1024 + 7 })
                QTest::addRow("%s %d", qPrintable(TestServer::kindName(kind)), size) << kind << size;
        }
    }
    void uploadAndDownload()
    {
        QFETCH(int, size);
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        const QString name = QString("/up-%1.bin").arg(size);
        QByteArray data = pattern(size);
        QVERIFY2(ftp.put(data, name), qPrintable(ftp.errorString()));
        // put empties the QByteArray it was handed, which is why each later upload builds a fresh
        // one.
        QVERIFY(data.isEmpty());
        QCOMPARE(readFile(s->rootFolder() + name), pattern(size));
        // Replacing it with other bytes leaves only those.
        QByteArray other("short");
        // Uploading a shorter content must truncate the file, leaving only "short".
        QVERIFY(ftp.put(other, name));
        QCOMPARE(readFile(s->rootFolder() + name), QByteArray("short"));
        // The original content is uploaded again, since the download below compares against the
        // pattern.
        QByteArray again = pattern(size);
        QVERIFY(ftp.put(again, name));

        QBuffer back;
        QVERIFY(back.open(QIODevice::WriteOnly));
        // get writes into an already opened device and leaves it open afterwards.
        QVERIFY2(ftp.get(name, &back), qPrintable(ftp.errorString()));
        QCOMPARE(back.data().size(), size);
        QVERIFY(back.data() == pattern(size));
        QVERIFY(back.isOpen());
    }

    // On one connection, uploads that go back and forth between folders of
    // different depths each land in their own folder, also where the log-in
    // folder is not the server's top; one into a missing folder is refused
    // by the change of folder and leaves the connection usable.
    void uploadsAcrossFolders_data()
    {
        TestServer::addKindRows();
        // An extra vsftpd row whose log-in folder is not the server's top.
        QTest::newRow("vsftpd-nochroot") << TestServer::VsftpdNoChroot;
    }
    void uploadsAcrossFolders()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        // Parents are created before children, since mkdir refuses a folder whose parent is
        // missing.
        for (const char *dir : { "/across", "/across/a", "/across/a/b", "/across/c" })
            QVERIFY2(ftp.mkdir(dir), qPrintable(ftp.errorString()));
        // The paths jump between depths and back to the top, so each put must leave the previous
        // folder correctly.
        const QStringList paths { "/across/a/b/1.txt", "/across/c/2.txt", "/across/3.txt", "/across/a/4.txt",
                                  "/across/a/b/5.txt", "/top.txt", "/across/a/b/6.txt" };
        for (const QString &path : paths) {
            QByteArray data = path.toUtf8();
            QVERIFY2(ftp.put(data, path), qPrintable(path + ": " + ftp.errorString()));
        }
        for (const QString &path : paths)
            QCOMPARE(readFile(s->rootFolder() + path), path.toUtf8());

        QByteArray lost("lost");
        // The upload into a missing folder fails at the change of folder, and no folder is
        // created.
        QVERIFY(!ftp.put(lost, "/across/none/x.txt"));
        // For FTP kinds the failure reads "Remote access denied" (code 9); for SFTP the text is
        // left unchecked.
        if (!s->isSftp())
            QCOMPARE(ftp.errorString(), QString("Remote access denied"));
        QVERIFY(!QFile::exists(s->rootFolder() + "/across/none"));
        QByteArray after("after");
        // The same connection must still upload and download after the failure.
        QVERIFY2(ftp.put(after, "/across/c/after.txt"), qPrintable(ftp.errorString()));
        QCOMPARE(readFile(s->rootFolder() + "/across/c/after.txt"), QByteArray("after"));
        QBuffer back;
        QVERIFY(back.open(QIODevice::WriteOnly));
        QVERIFY2(ftp.get("/across/a/4.txt", &back), qPrintable(ftp.errorString()));
        QCOMPARE(back.data(), QByteArray("/across/a/4.txt"));
    }

    void deviceUpload_data() { TestServer::addKindRows(); }
    void deviceUpload()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        // The buffer is not opened here: put opens the device itself and closes it when done.
        QBuffer source;
        source.setData("from a device");
        QVERIFY(ftp.put(&source, "/device.txt"));
        QVERIFY(!source.isOpen());
        QCOMPARE(readFile(s->rootFolder() + "/device.txt"), QByteArray("from a device"));
        // A device that cannot be opened sends nothing and keeps the last result.
        QFile missing(QDir::tempPath() + "/no-such-file");
        // A device that cannot be opened makes put fail before anything is sent.
        QVERIFY(!ftp.put(&missing, "/never.txt"));
        // The error string stays empty, since the last result, the successful upload above, is
        // kept.
        QCOMPARE(ftp.errorString(), QString());
        QVERIFY(!QFile::exists(s->rootFolder() + "/never.txt"));
    }

    void namesWithUrlCharacters_data() { TestServer::addKindRows(); }
    void namesWithUrlCharacters()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        // '#', '?', '%41' and a non-ASCII character must reach the server as literal file-name
        // text.
        const QString name = QString::fromUtf8("/odd #1 ?q=%41 \xc3\xa4.txt");
        // "%2F" and quotes in the folder name must not be decoded into a slash or break quoting.
        QVERIFY(ftp.mkdir("/odd %2F \"q\" dir"));
        QVERIFY(ftp.cd("/odd %2F \"q\" dir"));
        QByteArray data("odd");
        QVERIFY2(ftp.put(data, "/odd %2F \"q\" dir" + name), qPrintable(ftp.errorString()));
        // Read from the server's disk with the literal "%2F", proving the name arrived unchanged.
        QCOMPARE(readFile(s->rootFolder() + "/odd %2F \"q\" dir" + name), QByteArray("odd"));
        QBuffer back;
        QVERIFY(back.open(QIODevice::WriteOnly));
        QVERIFY(ftp.get("/odd %2F \"q\" dir" + name, &back));
        QCOMPARE(back.data(), QByteArray("odd"));
    }

    void missingDownload_data() { TestServer::addKindRows(); }
    void missingDownload()
    {
        CURLFtp ftp;
        TestServer *s = pool.loggedIn(ftp);
        if (!s)
            return;
        QBuffer back;
        QVERIFY(back.open(QIODevice::WriteOnly));
        // A missing remote file makes get fail with a non-empty error string.
        QVERIFY(!ftp.get("/no-such-file.txt", &back));
        QVERIFY(!ftp.errorString().isEmpty());
        // Nothing is written into the device when the download fails.
        QVERIFY(back.data().isEmpty());
    }
};

QUILLARY_CORE_TEST_MAIN(TestCurlFtp)
#include "tst_curlftp.moc"
