#include "testmain.h"

#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include "e2einput.h"
#include "serveridentity.h"

using namespace E2e;

// What the page tells of connections and runs, driven with real clicks and keys:
// texts say who said what, trust on first use shows the identity it kept, a close
// request during a run asks and the window stays, and a run cut by a close or by
// the program's end is told at the next start, with changes-only sending the rest.
class TestE2eRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void errorTexts_data();
    void errorTexts();
    void connectionTestsSayWhatHappened();
    void serverIdentityIsShown();
    void closeDuringRunAsksAndNextStartTells();
    void runCutByProgramEndIsToldAtNextStart();

private:
    bool openDialog();
    // Starts a run from the open dialog, held when its second file starts.
    bool startHeldRun(const QString &serverFolder);
    // Closes the window as its title bar's button does, `count` times, while an
    // event loop runs for `waitMs`; the loop's exit code: 0 when the program quit,
    // 42 when it did not.
    int closeRequests(int count, int waitMs);
    QString unfinished()
    {
        return eval(*window, QStringLiteral("JSON.stringify(qlrApp.unfinishedRun(qlrApp.currentSite()))")).toString();
    }
    QString identityOf(const TestServer &server)
    {
        return eval(*window, QStringLiteral("Bridge.ftpIdentityFingerprint ? Bridge.ftpIdentityFingerprint(%1) : ''")
                                     .arg(quoted(server.url().toString()))).toString();
    }
    void standInIdentitySlot();

    MainWindow *window = nullptr;
    QTemporaryDir scratch;
    QString site;
};

namespace {

bool makeSshKey(const QString &path)
{
    return QProcess::execute(QStringLiteral("ssh-keygen"), { QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                             QStringLiteral("-N"), QString(), QStringLiteral("-f"), path }) == 0;
}

bool hostTellsIdentity(Bridge *bridge)
{
    const QMetaObject *meta = bridge->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).name() == "ftpIdentityFingerprint")
            return true;
    }
    return false;
}

} // namespace

void TestE2eRuns::initTestCase()
{
    QVERIFY(scratch.isValid());
    site = makeSite(scratch.filePath(QStringLiteral("site-run")), QStringLiteral("Running Rabbit"));
    QVERIFY(!site.isEmpty());
    window = openActiveWindow();
    QVERIFY(window);
    QVERIFY(openSite(*window, site));
}

void TestE2eRuns::cleanupTestCase()
{
    delete window;
}

void TestE2eRuns::init()
{
    QVERIFY(restoreSize(*window));
}

// A failed step must not leave a dialog over the next test's controls.
void TestE2eRuns::cleanup()
{
    eval(*window, QStringLiteral("if (window.realTemplating) { Bridge.templating = window.realTemplating; }"));
    // A run held by the test is ended, not waited for.
    if (eval(*window, QStringLiteral("!!Bridge._uploadInstance")).toBool())
        eval(*window, QStringLiteral("Bridge.exitPublish()"));
    closeDialogs(*window);
}

bool TestE2eRuns::openDialog()
{
    return clickAt(*window, QStringLiteral("#btn-publish")) && visible(*window, QStringLiteral("#publish-dialog"));
}

bool TestE2eRuns::startHeldRun(const QString &serverFolder)
{
    // The host script queues every upload in one go and the worker sends them on its
    // own, faster than the page hears of it. The first generated text is made while
    // the uploads are queued: the page waits there until the files queued before it
    // are on the server whole, then holds the run, so the run stops after exactly
    // those, however busy the machine is.
    eval(*window, QStringLiteral(
            "window.held = false; window.heldAfter = [];"
            "window.realTemplating = Bridge.templating;"
            "Bridge.templating = function () {"
            "  if (!held) {"
            "    var first = [];"
            "    var list = qlrApp.buildUploadList(qlrApp.currentSite());"
            "    for (var i = 0; i < list.length && list[i].srcList.length === 1 && !list[i].srcList[0].filter; i++)"
            "      first.push([list[i].srcList[0].src, %1 + '/' + list[i].dest, list[i].dest]);"
            "    var until = new Date().getTime() + 20000;"
            "    var arrived = function () { return first.every(function (f) {"
            "      var there = _Bridge_.md5_base64(f[1]); return there && there === _Bridge_.md5_base64(f[0]); }); };"
            "    while (!arrived() && new Date().getTime() < until) {}"
            "    _Bridge_.pausePublish();"
            "    held = true; heldAfter = first.map(function (f) { return f[2]; });"
            "  }"
            "  return realTemplating.apply(Bridge, arguments); };")
                         .arg(quoted(QUrl::fromLocalFile(serverFolder).toString())));
    const bool started = clickAt(*window, QStringLiteral("#btn-publish-go"));
    const bool held = started && waitFor(*window, QStringLiteral("window.held"), 30000);
    eval(*window, QStringLiteral("Bridge.templating = window.realTemplating;"));
    // The page hears of the files that arrived.
    return held && waitFor(*window, QStringLiteral(
            "heldAfter.length > 0 && heldAfter.every(function (d) { return qlrApp.lastPublish.status[d] === 'sent'; })"), 10000);
}

int TestE2eRuns::closeRequests(int count, int waitMs)
{
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, [&loop]() { loop.exit(42); });
    QTimer::singleShot(0, window, [this, count]() {
        for (int i = 0; i < count; ++i) {
            window->close();
            QTest::qWait(50);
        }
    });
    return loop.exec();
}

// Without the host's slot (older hosts), a stand-in that reads the host's own
// store of SSH host keys, so the page's side can still be seen at work.
void TestE2eRuns::standInIdentitySlot()
{
    if (hostTellsIdentity(window->bridge()))
        return;
    eval(*window, QStringLiteral(
            "Bridge.ftpIdentityFingerprint = function (location) {"
            "  var loc = qlrApp.parseLocation(location); if (!loc) return '';"
            "  var name = '[' + loc.host + ']:' + loc.port + ' ';"
            "  var lines = String(_Bridge_.loadLocalFile(%1) || '').split('\\n');"
            "  for (var i = 0; i < lines.length; i++) if (lines[i].indexOf(name) === 0) return lines[i].slice(name.length);"
            "  return ''; };").arg(quoted(ServerIdentity::knownHostsPath())));
}

void TestE2eRuns::errorTexts_data()
{
    // The host's texts and kinds as they reach the page, and what the user must (and must not) read.
    QTest::addColumn<QString>("hostText");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("plainHas");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("never");
    const QString changed = QStringLiteral(
            "The identity of the server 127.0.0.1:2222 has changed: its SSH host key is not the one it showed before "
            "(remembered ssh-ed25519 SHA256:aaa, now ssh-ed25519 SHA256:bbb). Someone may be pretending to be the "
            "server, so the log-in was not sent. If the server was changed on purpose, forget its identity in the "
            "site manager and connect again.");
    QTest::newRow("changed identity in a run") << changed + QStringLiteral("<br>/bakery-sftp/assets/images") << "identity" << "run"
            << changed << ""
            << QStringList { "The server said", "bakery-sftp", "since the last connection" };
    QTest::newRow("changed identity in a test") << changed << "identity" << "test" << changed << ""
            << QStringList { "The server said", "Sending" };
    QTest::newRow("malformed address in a test") << "URL_MALFORMAT" << "other" << "test" << "The connection to the server"
            << "Details: URL_MALFORMAT" << QStringList { "The server said", "Sending" };
    QTest::newRow("closed port in a test")
            << "No answer from 127.0.0.1:9: the connection was refused or could not be made." << "noanswer" << "test"
            << "No answer from 127.0.0.1:9: the connection was refused" << ""
            << QStringList { "The server said", "Sending", "No answer from the server" };
    QTest::newRow("no connection in a run") << "Could not connect<br>/www/assets" << "noanswer" << "run"
            << "No answer from the server" << "" << QStringList { "The server said", "/www" };
    QTest::newRow("the server's own reply") << "550 Permission denied.<br>/www/a.png" << "permission" << "run"
            << "refused to store a.png" << "The server said: 550 Permission denied." << QStringList { "/www" };
    QTest::newRow("unknown client text") << "undocumented error<br>/www/x" << "other" << "run" << "Sending a.png to"
            << "Details: undocumented error" << QStringList { "The server said", "/www" };
    QTest::newRow("refused password in a test") << "127.0.0.1:21 refused the user name or password." << "login" << "test"
            << "127.0.0.1:21 refused the user name or password. Check them" << ""
            << QStringList { "The server said", "did not accept" };
}

void TestE2eRuns::errorTexts()
{
    QFETCH(QString, hostText);
    QFETCH(QString, kind);
    QFETCH(QString, action);
    QFETCH(QString, plainHas);
    QFETCH(QString, note);
    QFETCH(QStringList, never);
    const QVariantMap e = eval(*window, QStringLiteral("qlrApp.explainError(%1, 'the server 127.0.0.1:21', %2, %3, %4)")
                                                .arg(quoted(hostText), action == QLatin1String("run") ? "'a.png'" : "''",
                                                     quoted(action), quoted(kind))).toMap();
    QCOMPARE(e.value(QStringLiteral("kind")).toString(), kind);
    const QString plain = e.value(QStringLiteral("plain")).toString();
    QVERIFY2(plain.contains(plainHas), qPrintable(plain));
    QCOMPARE(e.value(QStringLiteral("note")).toString(), note);
    const QString shown = plain + QLatin1Char(' ') + note;
    for (const QString &word : never)
        QVERIFY2(!shown.contains(word), qPrintable(word + QStringLiteral(" in: ") + shown));
    // Each reason once.
    if (plain.contains(QStringLiteral("has changed")))
        QCOMPARE(plain.count(QStringLiteral("has changed")), 1);
}

void TestE2eRuns::connectionTestsSayWhatHappened()
{
    eval(*window, QStringLiteral("window.tests = 0; window.realTest = Bridge.testFtpLocation;"
                                 "Bridge.testFtpLocation = function () { tests++; return realTest.apply(Bridge, arguments); };"));
    struct Restore {
        MainWindow *w;
        ~Restore() { eval(*w, QStringLiteral("Bridge.testFtpLocation = window.realTest;")); }
    } restore { window };
    auto testResult = [this]() {
        if (!clickAt(*window, QStringLiteral("#btn-ftp-test")))
            return false;
        return waitFor(*window, QStringLiteral("document.getElementById('ftp-test-result').textContent !== 'Testing\\u2026'"
                                               " && document.getElementById('ftp-test-result').textContent !== ''"), 30000);
    };
    QVERIFY(openDialog());
    QVERIFY(clickAt(*window, QStringLiteral("#tab-ftp")));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-add")));
    QVERIFY(waitFor(*window, QStringLiteral("!document.getElementById('ftp-host').disabled"), 3000));

    // No host: named before anything connects, with no word of sending a file.
    QVERIFY(testResult());
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Not tested"));
    QString detail = text(*window, QStringLiteral("#ftp-test-detail"));
    QVERIFY2(detail.startsWith(QStringLiteral("Fill in the host")), qPrintable(detail));
    QVERIFY(!detail.contains(QStringLiteral("Sending")) && !detail.contains(QStringLiteral("The server said")));
    QCOMPARE(eval(*window, QStringLiteral("window.tests")).toInt(), 0);
    shot(*window, QStringLiteral("runs-01-test-without-host"));

    // A host with a scheme and a folder in it: named as typed, nothing connects,
    // and Publish says the same instead of looking into the server.
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-host"), QStringLiteral("ftp://example.invalid/www")));
    QVERIFY(testResult());
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Not tested"));
    detail = text(*window, QStringLiteral("#ftp-test-detail"));
    QVERIFY2(detail.contains(QStringLiteral("\"ftp://example.invalid/www\" is not a server name")), qPrintable(detail));
    QCOMPARE(eval(*window, QStringLiteral("window.tests")).toInt(), 0);
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(visible(*window, QStringLiteral("#publish-problem")));
    QVERIFY(text(*window, QStringLiteral("#publish-problem")).contains(QStringLiteral("is not a server name")));
    QVERIFY(!visible(*window, QStringLiteral("#publish-checking")));
    QVERIFY(!visible(*window, QStringLiteral("#progress")));
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-port"), QStringLiteral("21x")));
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-host"), QStringLiteral("127.0.0.1")));
    QVERIFY(testResult());
    QVERIFY(text(*window, QStringLiteral("#ftp-test-detail")).contains(QStringLiteral("The port \"21x\" is not a number")));
    QCOMPARE(eval(*window, QStringLiteral("window.tests")).toInt(), 0);

    // A closed port: no server said anything, the reason is given once.
    quint16 closed = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closed = probe.serverPort();
    }
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-port"), QString::number(closed)));
    QVERIFY(testResult());
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection failed"));
    detail = text(*window, QStringLiteral("#ftp-test-detail"));
    QCOMPARE(eval(*window, QStringLiteral("window.tests")).toInt(), 1);
    QVERIFY2(detail.count(QStringLiteral("No answer")) == 1, qPrintable(detail));
    QVERIFY2(!detail.contains(QStringLiteral("The server said")) && !detail.contains(QStringLiteral("Sending")),
             qPrintable(detail));
    shot(*window, QStringLiteral("runs-02-test-closed-port"));

    // A refused password: once, in words, no reply quoted that the server did not send.
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-port"), QString::number(server.port())));
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-user"), server.user()));
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-pass"), QStringLiteral("not-the-password")));
    QVERIFY(testResult());
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection failed"));
    detail = text(*window, QStringLiteral("#ftp-test-detail"));
    QVERIFY2(detail.count(QStringLiteral("user name or password")) == 1, qPrintable(detail));
    QVERIFY2(!detail.contains(QStringLiteral("The server said")) && !detail.contains(QStringLiteral("Sending")),
             qPrintable(detail));
    shot(*window, QStringLiteral("runs-03-test-refused-password"));
    // With the right one it succeeds; plain FTP has no identity to show.
    QVERIFY(typeInto(*window, QStringLiteral("#ftp-pass"), server.password()));
    QVERIFY(testResult());
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection succeeded"));
    QVERIFY(!visible(*window, QStringLiteral("#ftp-test-detail")));
    key(*window, Qt::Key_Escape);
}

void TestE2eRuns::serverIdentityIsShown()
{
    const QString keyA = scratch.filePath(QStringLiteral("sshA"));
    const QString keyB = scratch.filePath(QStringLiteral("sshB"));
    QVERIFY(makeSshKey(keyA) && makeSshKey(keyB));
    TestServer server(TestServer::Sftp);
    server.setIdentity(keyA);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    standInIdentitySlot();
    QCOMPARE(identityOf(server), QString());

    // First use: the test asks, and once trusted says which identity it remembered,
    // apart from how the test went.
    QVERIFY(openDialog());
    QVERIFY(addServer(*window, server, server.password(), QStringLiteral("site")));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-test")));
    QVERIFY(waitFor(*window, QStringLiteral("!document.getElementById('identity').hidden"), 30000));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-identity-trust")));
    QVERIFY(waitFor(*window, QStringLiteral("/^Connection/.test(document.getElementById('ftp-test-result').textContent)"), 30000));
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection succeeded"));
    const QString first = identityOf(server);
    QVERIFY(!first.isEmpty());
    const QString note = text(*window, QStringLiteral("#ftp-test-note"));
    QVERIFY2(visible(*window, QStringLiteral("#ftp-test-note")) && note.contains(first)
                     && note.contains(QStringLiteral("You trusted the identity of the server 127.0.0.1:")), qPrintable(note));
    QVERIFY(!visible(*window, QStringLiteral("#ftp-test-detail")));
    shot(*window, QStringLiteral("runs-04-first-connection-identity"));
    // Known from now on: the next test has nothing new to tell.
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-test")));
    QVERIFY(waitFor(*window, QStringLiteral("/^Connection/.test(document.getElementById('ftp-test-result').textContent)"), 30000));
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection succeeded"));
    QVERIFY(!visible(*window, QStringLiteral("#ftp-test-detail")));
    QVERIFY(!visible(*window, QStringLiteral("#ftp-test-note")));
    // The Forget question shows what is remembered; kept. (The entry chosen again:
    // a new entry offers Forget once it has a host.)
    QVERIFY(clickAt(*window, ftpEntry(*window, shownServer(server))));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-forget")));
    QVERIFY(questionShown(*window));
    QVERIFY2(text(*window, QStringLiteral("#confirm-text")).contains(QStringLiteral("Remembered identity: ") + first),
             qPrintable(text(*window, QStringLiteral("#confirm-text"))));
    shot(*window, QStringLiteral("runs-05-forget-shows-identity"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-no")));
    QCOMPARE(identityOf(server), first);

    // Another key on the same host and port: the test says so once, in the host's
    // own words, and quotes no server.
    server.stop();
    server.setIdentity(keyB);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-test")));
    QVERIFY(waitFor(*window, QStringLiteral("/^Connection/.test(document.getElementById('ftp-test-result').textContent)"), 30000));
    QCOMPARE(text(*window, QStringLiteral("#ftp-test-result")), QStringLiteral("Connection failed"));
    const QString changed = QStringLiteral("The identity of the server 127.0.0.1:%1 has changed").arg(server.port());
    const QString detail = text(*window, QStringLiteral("#ftp-test-detail"));
    QVERIFY2(detail.startsWith(changed) && detail.count(QStringLiteral("has changed")) == 1, qPrintable(detail));
    QVERIFY2(!detail.contains(QStringLiteral("The server said")) && !detail.contains(QStringLiteral("Sending")),
             qPrintable(detail));

    // A run into it ends with that reason once, without the folder it was making.
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(waitDone(*window));
    shot(*window, QStringLiteral("runs-06-changed-identity-run"));
    QCOMPARE(outcome(*window), QStringLiteral("failed"));
    const QString summary = text(*window, QStringLiteral("#progress-done"));
    QVERIFY2(summary.count(QStringLiteral("has changed")) == 1, qPrintable(summary));
    QVERIFY2(text(*window, QStringLiteral("#progress-done-more")).startsWith(changed), qPrintable(summary));
    QVERIFY2(!summary.contains(QStringLiteral("The server said")), qPrintable(summary));
    const QString reason = text(*window, QStringLiteral("#progress-done-more"));
    // The very words of the connection test: no folder after them.
    QCOMPARE(reason, detail);
    QVERIFY2(!summary.contains(QStringLiteral("assets")), qPrintable(summary));
    QCOMPARE(identityOf(server), first);
    QVERIFY(clickAt(*window, QStringLiteral("#btn-done-close")));
    // Nothing was sent: the dialog does not call it published there.
    QVERIFY(openDialog());
    QVERIFY2(text(*window, QStringLiteral("#publish-dest-note")).contains(QStringLiteral("sent nothing"))
                     && !text(*window, QStringLiteral("#publish-dest-note")).contains(QStringLiteral("last published to")),
             qPrintable(text(*window, QStringLiteral("#publish-dest-note"))));

    // Forgotten on purpose: the publish asks about the new identity before its run,
    // and its end says which it kept, in a paragraph of its own.
    QVERIFY(clickAt(*window, QStringLiteral("#tab-ftp")));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-ftp-forget")));
    QVERIFY(questionShown(*window));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-yes")));
    QCOMPARE(identityOf(server), QString());
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(waitFor(*window, QStringLiteral("!document.getElementById('identity').hidden"), 30000));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-identity-trust")));
    QVERIFY(waitDone(*window));
    QCOMPARE(outcome(*window), QStringLiteral("published"));
    const QString learnt = identityOf(server);
    QVERIFY(!learnt.isEmpty() && learnt != first);
    const QString trusted = text(*window, QStringLiteral("#progress-done-trust"));
    QVERIFY2(trusted.contains(QStringLiteral("You trusted the identity of the server 127.0.0.1:")) && trusted.contains(learnt),
             qPrintable(trusted));
    QVERIFY(!text(*window, QStringLiteral("#progress-done-more")).contains(learnt));
    shot(*window, QStringLiteral("runs-07-run-learnt-identity"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-done-close")));
    QVERIFY(openDialog());
    QVERIFY(text(*window, QStringLiteral("#publish-dest-note")).contains(QStringLiteral("last published to")));
    key(*window, Qt::Key_Escape);
}

void TestE2eRuns::closeDuringRunAsksAndNextStartTells()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QString folder = server.rootFolder() + QStringLiteral("/closed");
    // Published whole once, then sent again in full and cut after its first file.
    QVERIFY(openDialog());
    QVERIFY(addServer(*window, server, server.password(), QStringLiteral("closed")));
    eval(*window, QStringLiteral("document.getElementById('opt-changes').checked = false"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(waitDone(*window));
    QCOMPARE(outcome(*window), QStringLiteral("published"));
    QCOMPARE(unfinished(), QStringLiteral("null"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-done-close")));
    // The files the held run will send first are taken off the server, so that their
    // arrival can be seen there.
    {
        const QStringList first = eval(*window, QStringLiteral(
                "(function () { var list = qlrApp.buildUploadList(qlrApp.currentSite()), out = [];"
                " for (var i = 0; i < list.length && list[i].srcList.length === 1 && !list[i].srcList[0].filter; i++)"
                "   out.push(list[i].dest); return out; })()")).toStringList();
        QVERIFY(!first.isEmpty());
        TestEnv::RootScope root;
        QVERIFY(root.ok());
        for (const QString &f : first)
            QVERIFY(QFile::remove(folder + QLatin1Char('/') + f));
    }
    QVERIFY(openDialog());
    QVERIFY(startHeldRun(folder));
    const int total = expectedUpload(*window).size();
    QStringList heldAfter = eval(*window, QStringLiteral("window.heldAfter")).toStringList();
    const int sentSoFar = eval(*window, QStringLiteral(
            "Object.keys(qlrApp.lastPublish.status).filter(function (d) {"
            " return qlrApp.lastPublish.status[d] === 'sent'; }).length")).toInt();
    QCOMPARE(sentSoFar, heldAfter.size());
    QVERIFY(sentSoFar >= 1 && sentSoFar < total);

    // Three close requests: the host would end the program at the third unless the
    // page answered each; one question, and the window stays.
    QCOMPARE(closeRequests(3, 1500), 42);
    QVERIFY(window->isVisible());
    QVERIFY(questionShown(*window, 1000));
    QCOMPARE(text(*window, QStringLiteral("#confirm-title")), QStringLiteral("Stop publishing and close?"));
    QVERIFY2(text(*window, QStringLiteral("#confirm-text")).contains(QStringLiteral("%1 of %2 files sent").arg(sentSoFar).arg(total)),
             qPrintable(text(*window, QStringLiteral("#confirm-text"))));
    QCOMPARE(activeId(*window), QStringLiteral("btn-confirm-no"));
    shot(*window, QStringLiteral("runs-08-close-during-run-asks"));
    // Kept publishing: the run is still there.
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-no")));
    QVERIFY(!visible(*window, QStringLiteral("#confirm")));
    QVERIFY(eval(*window, QStringLiteral("!!Bridge._uploadInstance")).toBool());
    QVERIFY(visible(*window, QStringLiteral("#progress-running")));

    // Escape during the run asks too; Escape again keeps it going.
    key(*window, Qt::Key_Escape);
    QVERIFY(questionShown(*window, 1000));
    QCOMPARE(text(*window, QStringLiteral("#confirm-title")), QStringLiteral("Stop publishing?"));
    shot(*window, QStringLiteral("runs-09-escape-during-run-asks"));
    key(*window, Qt::Key_Escape);
    QVERIFY(!visible(*window, QStringLiteral("#confirm")));
    QVERIFY(eval(*window, QStringLiteral("!!Bridge._uploadInstance && !qlrApp.lastPublish.cancelled")).toBool());
    QCOMPARE(outcome(*window), QString());

    // Stop and close: the run ends, the site is saved, then the page asks the host
    // to quit. (A real quit ends every nested event loop of a process for good, so
    // the page's call is caught here; closing the window to the end is shown where
    // no run holds it.)
    eval(*window, QStringLiteral("window.quitCalls = 0; window.realQuit = Bridge.quit;"
                                 "Bridge.quit = function () { quitCalls++; };"));
    const QDateTime savedBefore = QFileInfo(site).lastModified();
    QTest::qWait(1100);
    window->close();
    QVERIFY(questionShown(*window, 2000));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-yes")));
    QVERIFY(waitFor(*window, QStringLiteral("window.quitCalls === 1"), 20000));
    QVERIFY(eval(*window, QStringLiteral("Bridge._uploadInstance === false")).toBool());
    QCOMPARE(outcome(*window), QStringLiteral("stopped"));
    QVERIFY(QFileInfo(site).lastModified() > savedBefore);
    QTest::qWait(200);
    QCOMPARE(eval(*window, QStringLiteral("window.quitCalls")).toInt(), 1);
    const QJsonObject note = QJsonDocument::fromJson(unfinished().toUtf8()).object();
    QCOMPARE(note.value(QStringLiteral("end")).toString(), QStringLiteral("closed"));
    QStringList sentBefore = eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    // Held before the next upload was queued: nothing more went, nothing was cut off.
    sentBefore.sort();
    heldAfter.sort();
    QCOMPARE(sentBefore, heldAfter);
    QCOMPARE(note.value(QStringLiteral("notSentCount")).toInt(), total - sentBefore.size());
    QCOMPARE(note.value(QStringLiteral("sent")).toInt(), sentBefore.size());
    // What the page calls sent is on the server whole.
    const QMap<QString, QByteArray> expectedThen = expectedUpload(*window);
    const QMap<QString, QByteArray> thereThen = filesUnder(folder);
    for (const QString &f : sentBefore)
        QVERIFY2(thereThen.value(f) == expectedThen.value(f), qPrintable(f));

    // The next start tells what was not sent and offers to send it.
    delete window;
    window = openActiveWindow();
    QVERIFY(window);
    QCOMPARE(QUrl(eval(*window, QStringLiteral("qlrApp.currentSite().file")).toString()).toLocalFile(), site);
    QVERIFY(questionShown(*window));
    QCOMPARE(text(*window, QStringLiteral("#confirm-title")), QStringLiteral("Publishing did not finish"));
    const QString told = text(*window, QStringLiteral("#confirm-text"));
    QVERIFY2(told.contains(QStringLiteral("was stopped when the window was closed"))
                     && told.contains(QStringLiteral("%1 of %2 files %3 not sent").arg(total - sentBefore.size()).arg(total)
                                           .arg(total - sentBefore.size() == 1 ? "was" : "were"))
                     && told.contains(shownServer(server) + QStringLiteral("/closed")), qPrintable(told));
    shot(*window, QStringLiteral("runs-10-next-start-tells"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-yes")));
    QVERIFY(visible(*window, QStringLiteral("#publish-dialog")));
    QVERIFY(visible(*window, QStringLiteral("#pane-ftp")));
    QVERIFY(eval(*window, QStringLiteral("document.getElementById('opt-changes').checked")).toBool());
    QCOMPARE(value(*window, QStringLiteral("#ftp-folder")), QStringLiteral("closed"));
    QVERIFY(text(*window, QStringLiteral("#publish-dest-note")).contains(QStringLiteral("did not finish")));
    shot(*window, QStringLiteral("runs-11-dialog-offers-changes-only"));

    // Changes-only sends what did not arrive, and not the file that did.
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(waitDone(*window));
    QCOMPARE(outcome(*window), QStringLiteral("published"));
    const QStringList sentNow = eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    QVERIFY2(sentNow.size() == total - sentBefore.size(),
             qPrintable(sentNow.join(' ') + QStringLiteral(" | before: ") + sentBefore.join(' ')));
    for (const QString &f : sentBefore)
        QVERIFY2(!sentNow.contains(f), qPrintable(f));
    const QString diff = compareFiles(expectedUpload(*window), filesUnder(folder));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QCOMPARE(unfinished(), QStringLiteral("null"));
    QVERIFY(clickAt(*window, QStringLiteral("#btn-done-close")));
}

void TestE2eRuns::runCutByProgramEndIsToldAtNextStart()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(openDialog());
    QVERIFY(addServer(*window, server, server.password(), QStringLiteral("ended")));
    eval(*window, QStringLiteral("document.getElementById('opt-changes').checked = false"));
    QVERIFY(startHeldRun(server.rootFolder() + QStringLiteral("/ended")));
    const int total = expectedUpload(*window).size();
    // The program ends without a word to the page, as in a crash.
    delete window;
    window = openActiveWindow();
    QVERIFY(window);
    QVERIFY(questionShown(*window));
    const QJsonObject note = QJsonDocument::fromJson(unfinished().toUtf8()).object();
    QCOMPARE(note.value(QStringLiteral("end")).toString(), QStringLiteral("running"));
    // Noted while the run went: at least the first file arrived, not the last.
    const int missing = note.value(QStringLiteral("notSentCount")).toInt();
    QVERIFY2(missing >= 1 && missing < total, qPrintable(unfinished()));
    const QString told = text(*window, QStringLiteral("#confirm-text"));
    QVERIFY2(told.contains(QStringLiteral("the program ended while it ran"))
                     && told.contains(QStringLiteral("%1 of %2 files %3 not confirmed as sent").arg(missing).arg(total)
                                           .arg(missing == 1 ? "was" : "were")),
             qPrintable(told));
    shot(*window, QStringLiteral("runs-12-next-start-after-program-end"));
    // "Later" keeps the note; the dialog still shows the run as partial.
    QVERIFY(clickAt(*window, QStringLiteral("#btn-confirm-no")));
    QCOMPARE(QJsonDocument::fromJson(unfinished().toUtf8()).object().value(QStringLiteral("end")).toString(),
             QStringLiteral("running"));
    QVERIFY(openDialog());
    const QString said = text(*window, QStringLiteral("#publish-dest-note"));
    QVERIFY2(said.contains(QStringLiteral("The last run to ") + shownServer(server) + QStringLiteral("/ended did not finish"))
                     && !said.contains(QStringLiteral("This site was last published")), qPrintable(said));
    QVERIFY(eval(*window, QStringLiteral("document.getElementById('opt-changes').checked")).toBool());
    QVERIFY(clickAt(*window, QStringLiteral("#btn-publish-go")));
    QVERIFY(waitDone(*window));
    QCOMPARE(outcome(*window), QStringLiteral("published"));
    const QString diff = compareFiles(expectedUpload(*window), filesUnder(server.rootFolder() + QStringLiteral("/ended")));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QCOMPARE(unfinished(), QStringLiteral("null"));
}

QUILLARY_TEST_MAIN(TestE2eRuns)
#include "tst_e2e_runs.moc"
