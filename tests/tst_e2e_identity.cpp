#include "testmain.h"

#include <QProcess>
#include <QRegularExpression>

#include "e2ewindowtest.h"
#include "serveridentity.h"
#include "testservers.h"

// A server's identity as a user meets it, with real mouse and key events sent to
// the web view: a server this computer has not trusted yet is shown as hosts show
// it (the fingerprints openssl and ssh-keygen print for the server's own files)
// and asked about before any user name or password goes to it; Cancel, the
// default, sends nothing and keeps nothing, and Trust connects with one log-in.
class TestE2eIdentity : public E2eWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { delete window; }
    void init() { QVERIFY(E2e::restoreSize(*window)); }
    // A failed step must not leave a dialog over the next test's controls.
    void cleanup() { E2e::closeDialogs(*window); }
    void firstTestAsksBeforeTheLogIn_data() { kindRows(); }
    void firstTestAsksBeforeTheLogIn();
    void publishToUnknownServerAsksFirst_data() { kindRows(); }
    void publishToUnknownServerAsksFirst();

private:
    static void kindRows()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("ftps (vsftpd, TLS on)") << int(TestServer::VsftpdExplicit);
        QTest::newRow("sftp (sshd)") << int(TestServer::Sftp);
    }
    // What the server's own identity file says, as the tools hosts use print it:
    // "fingerprint", and "keyType" and "bits" (ssh-keygen -lf) or "subject" and
    // "issuer" (openssl x509). Empty when the tool could not read it.
    static QMap<QString, QString> described(const TestServer &server);
    bool questionShown() { return E2e::waitFor(*window, QStringLiteral("!document.getElementById('identity').hidden"), 30000); }
    bool questionGone() { return E2e::waitFor(*window, QStringLiteral("document.getElementById('identity').hidden"), 5000); }
    // Nothing of the server is remembered here: no entry in either store.
    static bool nothingRemembered(const TestServer &server)
    {
        const QByteArray name = "[127.0.0.1]:" + QByteArray::number(server.port()) + ' ';
        return ServerIdentity::rememberedFingerprint(server.scheme(), server.host(), server.port()).isEmpty()
            && !E2e::readFile(ServerIdentity::knownHostsPath()).contains(name)
            && !E2e::readFile(ServerIdentity::pinsPath()).contains(name);
    }
};

QMap<QString, QString> TestE2eIdentity::described(const TestServer &server)
{
    QProcess tool;
    {
        // The server's files are root's.
        TestEnv::RootScope root;
        if (server.isSftp())
            tool.start(QStringLiteral("ssh-keygen"), { QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                                       QStringLiteral("-f"), server.identityFile() });
        else
            tool.start(QStringLiteral("openssl"), { QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                                    QStringLiteral("-sha256"), QStringLiteral("-subject"), QStringLiteral("-issuer"),
                                                    QStringLiteral("-in"), server.identityFile() });
        if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
            return {};
    }
    const QString out = QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    QMap<QString, QString> facts;
    if (server.isSftp()) {
        // "256 SHA256:... comment (ED25519)"
        const QStringList words = out.split(QLatin1Char(' '));
        facts.insert(QStringLiteral("bits"), words.value(0));
        facts.insert(QStringLiteral("fingerprint"), words.value(1));
        facts.insert(QStringLiteral("keyType"), words.last().mid(1).chopped(1));
    } else {
        // "sha256 Fingerprint=AB:...", "subject=CN = ...", "issuer=CN = ..."
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            const int equals = line.indexOf(QLatin1Char('='));
            const QString key = line.left(equals);
            facts.insert(key.endsWith(QLatin1String("Fingerprint")) ? QStringLiteral("fingerprint") : key, line.mid(equals + 1));
        }
    }
    return facts;
}

void TestE2eIdentity::initTestCase()
{
    QVERIFY(openWindow());
    const QString site = makeSite(scratch.filePath(QStringLiteral("site")), QStringLiteral("Harbour Lights"));
    QVERIFY(!site.isEmpty());
    QVERIFY(openSite(site));
}

void TestE2eIdentity::firstTestAsksBeforeTheLogIn()
{
    QFETCH(int, kind);
    TestServer server { TestServer::Kind(kind) };
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QMap<QString, QString> facts = described(server);
    QVERIFY2(facts.value(QStringLiteral("fingerprint")).size() > 40, qPrintable(facts.value(QStringLiteral("fingerprint"))));
    QVERIFY(addServer(server, server.password(), QStringLiteral("www")));

    QVERIFY(clickAt(QStringLiteral("#btn-ftp-test")));
    QVERIFY(questionShown());
    shot(QStringLiteral("identity-01-question-") + server.name());
    // Shown as the host's own tools show it, the server named with its port.
    const QString details = E2e::text(*window, QStringLiteral("#identity-details"));
    QVERIFY2(details.contains(facts.value(QStringLiteral("fingerprint"))), qPrintable(details));
    if (server.isSftp()) {
        QVERIFY2(details.contains(QStringLiteral("%1 (%2 bits)").arg(facts.value(QStringLiteral("keyType")),
                                                                     facts.value(QStringLiteral("bits")))),
                 qPrintable(details));
    } else {
        QVERIFY2(details.contains(QStringLiteral("Issued to") + facts.value(QStringLiteral("subject")))
                         && details.contains(QStringLiteral("Issued by") + facts.value(QStringLiteral("issuer")))
                         && details.contains(QStringLiteral("No trusted authority vouches for this certificate")),
                 qPrintable(details));
        QVERIFY2(QRegularExpression(QStringLiteral("Validfrom \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC to \\d{4}-"))
                         .match(details).hasMatch(), qPrintable(details));
    }
    QVERIFY(E2e::text(*window, QStringLiteral("#identity-text")).contains(QStringLiteral("127.0.0.1:%1").arg(server.port())));
    // Cancel is the default: Enter answers it.
    QCOMPARE(activeId(), QStringLiteral("btn-identity-cancel"));
    key(Qt::Key_Return);
    QVERIFY(questionGone());
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Not connected"));
    QVERIFY(E2e::text(*window, QStringLiteral("#ftp-test-detail")).contains(QStringLiteral("You did not trust the identity")));
    shot(QStringLiteral("identity-02-cancelled-") + server.name());
    // Nothing kept, and the server saw no user name, password or SSH authentication.
    QVERIFY(nothingRemembered(server));
    QCOMPARE(server.authAttempts(), 0);
    QCOMPARE(server.logins(), 0);

    // Asked again; trusted, it connects with one log-in and says what it trusted,
    // apart from the test's result.
    QVERIFY(clickAt(QStringLiteral("#btn-ftp-test")));
    QVERIFY(questionShown());
    QVERIFY(clickAt(QStringLiteral("#btn-identity-trust")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("/^Connection/.test(document.getElementById('ftp-test-result').textContent)"),
                         30000));
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection succeeded"));
    const QString note = E2e::text(*window, QStringLiteral("#ftp-test-note"));
    QVERIFY2(E2e::visible(*window, QStringLiteral("#ftp-test-note"))
                     && note.startsWith(QStringLiteral("You trusted the identity of the server 127.0.0.1:%1").arg(server.port()))
                     && note.contains(facts.value(QStringLiteral("fingerprint"))), qPrintable(note));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#ftp-test-detail")));
    shot(QStringLiteral("identity-03-trusted-") + server.name());
    QTRY_COMPARE_WITH_TIMEOUT(server.logins(), 1, 5000);
    QCOMPARE(server.failedLogins(), 0);
    QVERIFY(ServerIdentity::rememberedFingerprint(server.scheme(), server.host(), server.port())
                    .endsWith(QLatin1Char(' ') + facts.value(QStringLiteral("fingerprint"))));
    key(Qt::Key_Escape);
}

void TestE2eIdentity::publishToUnknownServerAsksFirst()
{
    QFETCH(int, kind);
    TestServer server { TestServer::Kind(kind) };
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QString fingerprint = described(server).value(QStringLiteral("fingerprint"));
    QVERIFY(!fingerprint.isEmpty());
    QVERIFY(addServer(server, server.password(), QStringLiteral("site")));
    E2e::eval(*window, QStringLiteral("document.getElementById('opt-changes').checked = false"));

    // Asked before the run: no progress, no file, no log-in.
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(questionShown());
    QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('progress').hidden && !Bridge._uploadInstance")).toBool());
    QVERIFY(E2e::filesUnder(server.rootFolder()).isEmpty());
    QCOMPARE(server.authAttempts(), 0);
    QVERIFY(clickAt(QStringLiteral("#btn-identity-cancel")));
    QVERIFY(questionGone());
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('publish-problem').hidden"), 5000));
    QVERIFY(E2e::text(*window, QStringLiteral("#publish-problem")).contains(QStringLiteral("you did not trust the identity")));
    QVERIFY(E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('progress').hidden")).toBool());
    QVERIFY(nothingRemembered(server));
    QCOMPARE(server.authAttempts(), 0);

    // Trusted: the run goes, and its end tells what was trusted in a paragraph of its own.
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(questionShown());
    QVERIFY(E2e::filesUnder(server.rootFolder()).isEmpty());
    QVERIFY(clickAt(QStringLiteral("#btn-identity-trust")));
    QVERIFY(waitDone(60000));
    shot(QStringLiteral("identity-04-published-") + server.name());
    QCOMPARE(outcome(), QStringLiteral("published"));
    const QString trusted = E2e::text(*window, QStringLiteral("#progress-done-trust"));
    QVERIFY2(E2e::visible(*window, QStringLiteral("#progress-done-trust")) && trusted.contains(fingerprint), qPrintable(trusted));
    QVERIFY(!E2e::text(*window, QStringLiteral("#progress-done-more")).contains(fingerprint));
    const QString diff = E2e::compareFiles(expectedNow(), E2e::filesUnder(server.rootFolder() + QStringLiteral("/site")));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // One log-in to look into the server folder and one for the run: asking added none.
    QTRY_COMPARE_WITH_TIMEOUT(server.logins(), 2, 5000);
    QCOMPARE(server.failedLogins(), 0);
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
}

QUILLARY_TEST_MAIN(TestE2eIdentity)
#include "tst_e2e_identity.moc"
