#include "testmain.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "e2efixture.h"
#include "filesizecap.h"
#include "publishtestutil.h"
#include "serveridentity.h"
#include "testservers.h"

// Real failures of a run, each of one kind, published through the host
// script in the real window: the host hands the page the failure's kind and
// the file it is about as data (the second and third arguments of
// _fmError), and the page's error hook gets that kind with the entry of the
// list for that file. Nothing of the error's text is read to learn either.
class TestE2eFailureKinds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageGetsKindAndFile_data();
    void pageGetsKindAndFile();

private:
    // Prepares the row's destination; its URL, or empty after failing the test.
    QString prepare(const QString &failure, const QString &sources);
    MainWindow *window = nullptr;
    TestServerPool pool;
    QTemporaryDir dir;
    QString smallDisk;
    int folders = 0;
};

namespace {

QString fileUrl(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

// A port on the loopback where nothing listens.
int closedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? int(probe.serverPort()) : 0;
}

// Replaces what the program remembers of an SFTP server's host key by another
// key, in place (the store stays the user's own file, readable by the user
// only), as after the server's key changed.
bool rememberOtherKey(int port)
{
    QFile store(ServerIdentity::knownHostsPath());
    if (!store.open(QIODevice::ReadOnly))
        return false;
    QList<QByteArray> lines = store.readAll().split('\n');
    store.close();
    const QByteArray name = "[127.0.0.1]:" + QByteArray::number(port) + ' ';
    bool replaced = false;
    for (QByteArray &line : lines) {
        if (line.startsWith(name)) {
            line = name + "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHG7KvS4b2mB0lB1y1Lp1mXpQ0d4E2x8pYqX6cTuvBr1";
            replaced = true;
        }
    }
    return replaced && store.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && store.write(lines.join('\n')) > 0 && store.flush();
}

} // namespace

void TestE2eFailureKinds::initTestCase()
{
    QVERIFY(dir.isValid());
    window = E2e::openWindow(false);
    QVERIFY(window);
    // A small file system of this process's own, to fill up for real.
    smallDisk = dir.path() + "/small";
    QVERIFY(QDir().mkpath(smallDisk));
    TestEnv::RootScope root;
    QVERIFY2(root.ok(), "mounting the small file system needs a test run started as root");
    QVERIFY2(::unshare(CLONE_NEWNS) == 0, strerror(errno));
    QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    QVERIFY2(::mount("quillary-kinds", QFile::encodeName(smallDisk).constData(), "tmpfs", 0,
                     "size=64k,mode=0755,uid=65534,gid=65534") == 0,
             strerror(errno));
}

void TestE2eFailureKinds::cleanupTestCase()
{
    delete window;
    if (!smallDisk.isEmpty()) {
        TestEnv::RootScope root;
        ::umount(QFile::encodeName(smallDisk).constData());
    }
}

// Each row's run sends the list; its first failure is of the row's kind and
// about the row's file ("" for none). "@" in the list names a source file
// that exists, "!" one that does not; "?" an entry whose generation first
// asks the host to read the entry's file back from the destination.
void TestE2eFailureKinds::pageGetsKindAndFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");

    const QStringList twoFiles { "a.html", "@img/b.png" };
    QTest::newRow("password refused") << "login" << twoFiles << "login" << "a.html";
    QTest::newRow("host key changed") << "identity" << twoFiles << "identity" << "a.html";
    QTest::newRow("nobody listens") << "closed port" << twoFiles << "noanswer" << "a.html";
    QTest::newRow("unknown server name") << "unknown host" << twoFiles << "nohost" << "a.html";
    QTest::newRow("server without TLS") << "no tls" << twoFiles << "tls" << "a.html";
    QTest::newRow("read-only folder") << "read-only" << QStringList { "a.html", "ro/t.txt" } << "permission" << "ro/t.txt";
    QTest::newRow("full disk") << "full disk" << QStringList { "a.html", "@big.bin" } << "space" << "big.bin";
    QTest::newRow("read-back cut") << "cut read-back" << QStringList { "?big.bin" } << "write" << "big.bin";
    QTest::newRow("missing source") << "folder" << QStringList { "a.html", "!gone.html", "c.html" } << "source" << "gone.html";
    QTest::newRow("run still open") << "stale run" << QStringList { "a.html" } << "busy" << "";
    QTest::newRow("relative folder") << "relative" << QStringList { "a.html" } << "destination" << "";
    QTest::newRow("nothing to read back") << "folder" << QStringList { "?probe.txt" } << "other" << "probe.txt";
}

QString TestE2eFailureKinds::prepare(const QString &failure, const QString &sources)
{
    const auto server = [this](TestServer::Kind kind) {
        QString error;
        TestServer *s = pool.get(kind, &error);
        if (!s)
            QTest::qFail(qPrintable("cannot start the test server: " + error), __FILE__, __LINE__);
        return s;
    };
    if (failure == "login" || failure == "no tls" || failure == "cut read-back") {
        TestServer *s = server(TestServer::PyFtp);
        if (!s)
            return QString();
        QUrl url = s->url("/kinds");
        if (failure == "login")
            url.setPassword("wrong-password");
        if (failure == "no tls")
            url.setScheme("ftps");
        if (failure == "cut read-back") {
            TestEnv::RootScope root;
            if (!PublishTest::writeFile(s->rootFolder() + "/kinds/big.bin", QByteArray(256 * 1024, 'b')))
                return QString();
        }
        return url.toString();
    }
    if (failure == "identity") {
        TestServer *s = server(TestServer::Sftp);
        CURLFtp learn;
        if (!s || !learn.connectToUrl(s->storedUrl()) || !rememberOtherKey(s->port()))
            return QString();
        return s->url("/kinds").toString();
    }
    if (failure == "closed port")
        return QStringLiteral("ftp://someone:pw@127.0.0.1:%1/site").arg(closedPort());
    if (failure == "unknown host")
        // Names under .invalid never resolve, so no traffic leaves the machine.
        return QStringLiteral("ftp://someone:pw@nowhere.invalid:21/site");
    if (failure == "read-only") {
        const QString ro = dir.path() + "/ro-site/ro";
        if (!QDir().mkpath(ro) || ::chmod(QFile::encodeName(ro).constData(), 0555) != 0)
            return QString();
        return fileUrl(dir.path() + "/ro-site");
    }
    if (failure == "full disk") {
        PublishTest::writeFile(sources + "/big.bin", QByteArray(256 * 1024, 'b'));
        return fileUrl(smallDisk + "/site");
    }
    if (failure == "stale run") {
        const bool opened = E2e::eval(*window, QStringLiteral("_Bridge_.initFileManager(%1)")
                                                       .arg(E2e::quoted(fileUrl(dir.path() + "/stale")))).toBool();
        return opened ? fileUrl(dir.path() + "/site") : QString();
    }
    if (failure == "relative")
        return QStringLiteral("file:relative/site");
    // A folder of its own for each row.
    return fileUrl(dir.path() + "/site-" + QString::number(++folders));
}

void TestE2eFailureKinds::pageGetsKindAndFile()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, list);
    QFETCH(QString, kind);
    QFETCH(QString, file);

    const QString sources = dir.path() + "/src";
    QStringList entries;
    for (QString item : qAsConst(list)) {
        const QChar mark = item.at(0);
        QString src;
        if (mark == '@' || mark == '!' || mark == '?')
            item.remove(0, 1);
        if (mark == '@' && !QFile::exists(sources + "/" + item))
            QVERIFY(PublishTest::writeFile(sources + "/" + item, "source of " + item.toUtf8()));
        if (mark == '@' || mark == '!')
            src = QStringLiteral("{ src: %1 }").arg(E2e::quoted(fileUrl(sources + "/" + item)));
        else
            src = QStringLiteral("{ src: %1, filter: 1 }").arg(E2e::quoted((mark == '?' ? "?" : "") + item));
        entries << QStringLiteral("{ dest: %1, srcList: [%2] }").arg(E2e::quoted(item), src);
    }
    const QString destination = prepare(failure, sources);
    QVERIFY2(!destination.isEmpty(), qPrintable(failure));
    const int refusedBefore = failure == "login" ? pool.get(TestServer::PyFtp, nullptr)->failedLogins() : 0;

    // Held for the whole run: the read-back cannot grow past 4 kB.
    QScopedPointer<FileSizeCap> cap(failure == "cut read-back" ? new FileSizeCap(4096) : nullptr);
    QVERIFY(!cap || cap->active);
    QSignalSpy calls(window->bridge(), &Bridge::jsChanged);
    const auto hostClosed = [&calls]() {
        for (const QList<QVariant> &call : calls)
            if (call.at(0).toString().startsWith("Bridge._fmClose("))
                return true;
        return false;
    };
    const bool started = E2e::eval(*window, QStringLiteral(
            "(function () {"
            "  var list = [%1];"
            "  window.rep = { host: [], page: [], closed: null };"
            "  window.hostError = Bridge._fmError;"
            "  Bridge._fmError = function (text, kind, file) {"
            "    rep.host.push([String(kind), String(file)]);"
            "    return hostError.apply(this, arguments);"
            "  };"
            "  return !!Bridge.uploadBuildIn(%2, list, {"
            "    onError: function (text, entry, kind) {"
            "      rep.page.push([entry === null ? null : entry.dest, kind, list.indexOf(entry)]);"
            "      this.exit();"
            "    },"
            "    onClose: function (url) { rep.closed = url; },"
            "    onData: function (src) {"
            "      if (src.charAt(0) === '?') _Bridge_.downloadFile(src.slice(1));"
            "      return 'generated ' + src;"
            "    }"
            "  });"
            "})()").arg(entries.join(", "), E2e::quoted(destination))).toBool();
    QVERIFY(started);
    const bool ended = E2e::waitFor(*window, QStringLiteral("rep.closed !== null && Bridge._uploadInstance === false"),
                                    60000);
    // The host's run has ended too, so that nothing of it reaches the next row.
    QTRY_VERIFY_WITH_TIMEOUT(hostClosed(), 60000);
    cap.reset();
    const QVariantList host = E2e::eval(*window, QStringLiteral("rep.host")).toList();
    const QVariantList page = E2e::eval(*window, QStringLiteral("rep.page")).toList();
    E2e::eval(*window, QStringLiteral("Bridge._fmError = window.hostError;"));
    QVERIFY(ended);

    // The host's own call: the kind and the file, as data.
    QVERIFY(!host.isEmpty());
    QCOMPARE(host.first().toStringList(), QStringList({ kind, file }));
    // The page's hook: the same kind, and the entry the host named (null for none).
    QVERIFY(!page.isEmpty());
    const QVariantList got = page.first().toList();
    QCOMPARE(got.at(1).toString(), kind);
    if (file.isEmpty()) {
        QVERIFY(got.at(0).isNull());
    } else {
        QCOMPARE(got.at(0).toString(), file);
        QVERIFY(got.at(2).toInt() >= 0);
    }
    // A refused password went to the server once.
    if (failure == "login") {
        TestServer *s = pool.get(TestServer::PyFtp, nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(s->failedLogins() > refusedBefore, 5000);
        QCOMPARE(s->failedLogins() - refusedBefore, 1);
    }
}

QUILLARY_TEST_MAIN(TestE2eFailureKinds)
#include "tst_e2e_failurekinds.moc"
