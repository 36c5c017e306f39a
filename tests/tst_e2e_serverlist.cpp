#include "testmain.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "e2ewindowtest.h"
#include "muteserver.h"
#include "testservers.h"

// The server list of the publish dialog as a user drives it, with real mouse and
// key events sent to the web view: one entry per server, a connection test that
// gives its reason and can be cancelled while the host waits, and servers named
// with their port.
class TestE2eServerList : public E2eWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { delete window; }
    void init() { QVERIFY(E2e::restoreSize(*window)); }
    // A failed step must not leave a dialog over the next test's controls.
    void cleanup() { E2e::closeDialogs(*window); }
    void sameServerTwiceIsOneEntry();
    void connectionTestGivesReasonAndCancels();
    void serverNamedWithItsPort_data();
    void serverNamedWithItsPort();
};

void TestE2eServerList::initTestCase()
{
    QVERIFY(openWindow());
    // The servers are added to an open site, as a user does.
    const QString site = makeSite(scratch.filePath(QStringLiteral("site-a")), QStringLiteral("Alpha Bakery"));
    QVERIFY(!site.isEmpty());
    QVERIFY(openSite(site));
}

void TestE2eServerList::sameServerTwiceIsOneEntry()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(addServer(server, QStringLiteral("first-password"), QStringLiteral("www")));
    const QString shown = QStringLiteral("ftp://%1@%2:%3").arg(server.user(), server.host()).arg(server.port());
    auto sameServer = [&]() {
        QStringList found;
        for (const QString &l : ftpLocations()) {
            if (l.contains(QStringLiteral("@%1:%2").arg(server.host()).arg(server.port())))
                found << l;
        }
        return found;
    };
    QCOMPARE(sameServer().size(), 1);

    // The same server added again with another password: the entry already there
    // takes the new password, no second one hides behind it.
    QVERIFY(addServer(server, QStringLiteral("second-password"), QStringLiteral("www")));
    QCOMPARE(sameServer(), QStringList { QStringLiteral("ftp://%1:second-password@%2:%3")
                                                 .arg(server.user(), server.host()).arg(server.port()) });
    QVERIFY(E2e::visible(*window, QStringLiteral("#ftp-note")));
    const QStringList rows = E2e::texts(*window, QStringLiteral("#ftp-list li"));
    QCOMPARE(rows.count(shown), 1);
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-list li.current")), shown);
    shot(QStringLiteral("honest-17-same-server-once"));
    // Escape takes back both additions.
    key(Qt::Key_Escape);
    QVERIFY(!E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QCOMPARE(sameServer(), QStringList());
}

void TestE2eServerList::connectionTestGivesReasonAndCancels()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(addServer(server, QStringLiteral("wrong-password"), QString()));
    QVERIFY(clickAt(QStringLiteral("#btn-ftp-test")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("document.getElementById('ftp-test-result').textContent !== 'Testing\\u2026'"),
                         30000));
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection failed"));
    // The reason, when the host gives one, or what to check.
    QVERIFY(E2e::visible(*window, QStringLiteral("#ftp-test-detail")));
    QVERIFY(!E2e::text(*window, QStringLiteral("#ftp-test-detail")).isEmpty());
    shot(QStringLiteral("honest-18-connection-test-reason"));

    // A cancelled test: the page stops waiting and a late answer changes nothing.
    QVERIFY(E2e::eval(*window, QStringLiteral(
            "document.getElementById('btn-ftp-test').click();"
            "var shown = !document.getElementById('btn-ftp-test-cancel').hidden;"
            "document.getElementById('btn-ftp-test-cancel').click(); shown")).toBool());
    QTest::qWait(300);
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Test cancelled"));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#btn-ftp-test-cancel")));
    QVERIFY(!E2e::eval(*window, QStringLiteral("document.getElementById('btn-ftp-test').disabled")).toBool());

    // Cancel of a test the host waits for, on a server that accepted and says
    // nothing: the host's call ends, and the server sees the connection close,
    // long before the call's deadline.
    qputenv("QUILLARY_FTP_DEADLINE_MS", "30000");
    struct Restore { ~Restore() { qunsetenv("QUILLARY_FTP_DEADLINE_MS"); } } restore;
    MuteServer mute;
    QVERIFY(mute.port() > 0);
    QVERIFY(typeInto(QStringLiteral("#ftp-port"), QString::number(mute.port())));
    key(Qt::Key_Tab);
    bool runningAtCancel = false;
    bool cancelClicked = false;
    QElapsedTimer sinceCancel;
    mute.onAccepted = [&]() {
        // The user clicks Cancel while the host waits (inside its wait, as a real click comes).
        QTimer::singleShot(300, this, [&]() {
            runningAtCancel = window->bridge()->remoteCallRunning();
            sinceCancel.start();
            cancelClicked = clickAt(QStringLiteral("#btn-ftp-test-cancel"));
        });
    };
    QVERIFY(clickAt(QStringLiteral("#btn-ftp-test")));
    QTRY_VERIFY_WITH_TIMEOUT(cancelClicked && !window->bridge()->remoteCallRunning(), 20000);
    const qint64 took = sinceCancel.elapsed();
    QVERIFY(runningAtCancel);
    QVERIFY2(took < 3000, qPrintable(QString::number(took)));
    QTRY_COMPARE_WITH_TIMEOUT(mute.closed, 1, 3000);
    QCOMPARE(window->bridge()->property("error").toString(), QStringLiteral("Cancelled."));
    QTest::qWait(300);
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Test cancelled"));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#ftp-test-detail")));
    key(Qt::Key_Escape);
}

void TestE2eServerList::serverNamedWithItsPort_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("named");
    QTest::newRow("name, default port") << "ftp://u:p@ftp.example.com/www" << "the server ftp.example.com:21";
    QTest::newRow("SFTP, default port") << "sftp://u@example.com" << "the server example.com:22";
    QTest::newRow("IPv6 as typed") << "ftps://u:p@::1:2121/" << "the server [::1]:2121";
    QTest::newRow("IPv6 in brackets") << "ftp://u:p@[::1]:21/" << "the server [::1]:21";
}

// The page's messages name a server as the host's do: an IPv6 address in
// brackets, so that its port stands apart.
void TestE2eServerList::serverNamedWithItsPort()
{
    QFETCH(QString, location);
    QFETCH(QString, named);
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.publishing.serverName(qlrApp.parseLocation(%1))")
                                        .arg(E2e::quoted(location))).toString(), named);
}

QUILLARY_TEST_MAIN(TestE2eServerList)
#include "tst_e2e_serverlist.moc"
