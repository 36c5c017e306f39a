#include "coretestmain.h"

#include "encryptmanager.h"
#include "ftpcall.h"
#include "ftpfilemanager.h"
#include "messagelog.h"
#include "miscutils.h"

namespace {

// The plain value of one stored credential.
QString plainCredential(const QString &stored)
{
    return EncryptManager::decode(QString::fromLatin1(QByteArray::fromBase64(stored.toLatin1())));
}

} // namespace

class TestLocations : public QObject
{
    Q_OBJECT

private slots:
    void toLocalPath_data();
    void toLocalPath();
    void toUrl_data();
    void toUrl();
    void roundTrip_data();
    void roundTrip();
    void credentials_data();
    void credentials();
    void remoteRecord_data();
    void remoteRecord();
    void localRecord_data();
    void localRecord();
    void recordToUrl();
    void masking_data();
    void masking();
    void serverNames_data();
    void serverNames();
    void serverNamedInMessages_data();
    void serverNamedInMessages();
};

void TestLocations::toLocalPath_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("path");
    QTest::newRow("relative is a resource") << "web/index.html" << ":/web/index.html";
    QTest::newRow("resource path") << ":/web/index.html" << ":/web/index.html";
    QTest::newRow("qrc") << "qrc:/oldbridge.js" << ":/oldbridge.js";
    QTest::newRow("QRC is no qrc") << "QRC:/x" << "QRC:/x";
    QTest::newRow("file drive") << "file:///D:/a%20b/c.html" << "D:/a b/c.html";
    QTest::newRow("file drive, folder") << "file:///D:/My%20Site/index.html" << "D:/My Site/index.html";
    QTest::newRow("file with host") << "file://host/share/x" << "//host/share/x";
    QTest::newRow("file unix") << "file:///home/u/a%20b" << "/home/u/a b";
    QTest::newRow("escaped # once") << "file:///home/u/site%232" << "/home/u/site#2";
    QTest::newRow("escaped % once") << "file:///home/u/a%2541" << "/home/u/a%41";
    QTest::newRow("escaped ? once") << "file:///home/u/a%3Fb" << "/home/u/a?b";
    QTest::newRow("raw # ends the path") << "file:///home/u/a#b" << "/home/u/a";
    QTest::newRow("drive slash") << "D:/Sites/one" << "D:/Sites/one";
    QTest::newRow("drive backslash") << "D:\\Sites\\one" << "D:\\Sites\\one";
    QTest::newRow("other scheme") << "ftp://host/x" << "ftp://host/x";
    QTest::newRow("unix absolute") << "/home/u/My Site/a.html" << "/home/u/My Site/a.html";
    QTest::newRow("unix absolute, escapes kept") << "/home/u/a%20b" << "/home/u/a%20b";
}

void TestLocations::toLocalPath()
{
    QFETCH(QString, location);
    QFETCH(QString, path);
    QCOMPARE(urlToLocalPath(location), path);
}

void TestLocations::toUrl_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");
    QTest::newRow("drive") << "D:/Sites/one" << "file:///D:/Sites/one";
    QTest::newRow("drive backslash, umlaut") << QString::fromUtf8("D:\\My Site\\ä.html")
                                             << "file:///D:/My%20Site/%C3%A4.html";
    QTest::newRow("empty") << "" << "file:";
    QTest::newRow("share") << "//server/share/a b" << "file://server/share/a%20b";
    QTest::newRow("unix") << "/home/u/a b#?%.html" << "file:///home/u/a%20b%23%3F%25.html";
    QTest::newRow("unix backslash is a name") << "/home/u/a\\b" << "file:///home/u/a%5Cb";
}

void TestLocations::toUrl()
{
    QFETCH(QString, path);
    QFETCH(QString, url);
    QCOMPARE(localPathToUrl(path), url);
}

void TestLocations::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : { "a b", "site#2", "what?", "100%", "%41", "ä", "it's", "%232", "a b#c?d%e%41ä'f" })
        QTest::newRow(name) << QString::fromUtf8(name);
}

void TestLocations::roundTrip()
{
    QFETCH(QString, name);
    const QString path = TestEnv::root() + QStringLiteral("/home/") + name + QStringLiteral("/x.html");
    const QString url = localPathToUrl(path);
    QVERIFY(url.startsWith(QLatin1String("file:///")));
    QCOMPARE(urlToLocalPath(url), path);
    QCOMPARE(localPathToUrl(urlToLocalPath(url)), url);
}

void TestLocations::credentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("rest");   // what follows the user information
    QTest::newRow("plain") << "ftp://me:secret@host:21/public_html/site" << "me" << "secret" << "host:21/public_html/site";
    QTest::newRow("escaped") << "ftp://me:a%40b@host/x" << "me" << "a@b" << "host/x";
    QTest::newRow("e-mail user") << "ftp://me@mail.com:secret@host:21/x" << "me@mail.com" << "secret" << "host:21/x";
    QTest::newRow("folder with @") << "ftp://me:secret@host:21/site@2" << "me" << "secret" << "host:21/site@2";
    QTest::newRow("e-mail and folder with @") << "ftp://me@mail.com:pw@host:2121/a@b/c@d"
                                              << "me@mail.com" << "pw" << "host:2121/a@b/c@d";
    QTest::newRow("password with / ? #") << "sftp://me:a/b?c#d@host:22/x" << "me" << "a/b?c#d" << "host:22/x";
    QTest::newRow("password with @ and /") << "ftps://me:p@ss/w@host:990/x@y" << "me" << "p@ss/w" << "host:990/x@y";
    QTest::newRow("password with %41") << "ftp://me:a%41/b@host/x" << "me" << "a%41/b" << "host/x";
    QTest::newRow("no password") << "ftp://me@host/x" << "me" << "" << "host/x";
    QTest::newRow("no credentials") << "ftp://host:21/x" << "" << "" << "host:21/x";
    QTest::newRow("no credentials, folder with @") << "ftp://host:21/x@y" << "" << "" << "host:21/x@y";
    QTest::newRow("digits and / in password") << "ftp://me:12/34@host:21/x" << "me" << "12/34" << "host:21/x";
}

void TestLocations::credentials()
{
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, rest);
    const QString encoded = encodeUrlCredentials(url);
    const int start = encoded.indexOf(QLatin1String("://")) + 3;
    const int at = encoded.indexOf(QLatin1Char('@'), start);
    QVERIFY(at > start);
    QCOMPARE(encoded.left(start), url.left(start));
    QCOMPARE(encoded.mid(at + 1), rest);
    const QStringList info = encoded.mid(start, at - start).split(QLatin1Char(':'));
    QCOMPARE(info.size(), 2);
    QVERIFY(!info.at(0).contains(QLatin1Char('/')) && !info.at(1).contains(QLatin1Char('/')));
    QCOMPARE(plainCredential(QUrl::fromPercentEncoding(info.at(0).toLatin1())), user);
    QCOMPARE(plainCredential(QUrl::fromPercentEncoding(info.at(1).toLatin1())), password);
}

void TestLocations::remoteRecord_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("urlPath");
    QTest::addColumn<QString>("path");
    QTest::newRow("root") << "ftp://me:secret@host:21/" << "me" << "secret" << "host" << 21 << "" << "/";
    QTest::newRow("two folders") << "ftp://me:secret@host:21/a/b" << "me" << "secret" << "host" << 21 << "/a" << "/a/b";
    QTest::newRow("public_html") << "sftp://me:secret@host:22/public_html/site" << "me" << "secret" << "host" << 22
                                 << "/public_html" << "/public_html/site";
    QTest::newRow("folder with @") << "ftp://me:secret@host:21/site@2" << "me" << "secret" << "host" << 21 << ""
                                   << "/site@2";
    QTest::newRow("e-mail user") << "ftps://me@mail.com:secret@host:990/x/y" << "me@mail.com" << "secret" << "host"
                                 << 990 << "/x" << "/x/y";
    QTest::newRow("password with / ? #") << "ftp://me:a/b?c#d@host:21/x" << "me" << "a/b?c#d" << "host" << 21 << ""
                                         << "/x";
    // The folder is taken as typed: escapes, "#", "?" and spaces are part of its name.
    QTest::newRow("escapes are names") << "ftp://me:pw@host:21/my%20site/a%23b" << "me" << "pw" << "host" << 21
                                       << "/my%20site" << "/my%20site/a%23b";
    QTest::newRow("# ? % and spaces") << "sftp://me:pw@host:22/dest #1/q?x=1/%41/100%" << "me" << "pw" << "host"
                                      << 22 << "/dest #1/q?x=1/%41" << "/dest #1/q?x=1/%41/100%";
    QTest::newRow("IPv6 host") << "ftp://me:pw@[::1]:2121/a/b" << "me" << "pw" << "::1" << 2121 << "/a" << "/a/b";
}

void TestLocations::remoteRecord()
{
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, urlPath);
    QFETCH(QString, path);
    const initData data = url2data(url);
    QCOMPARE(data.type, 1);
    QCOMPARE(data.path, path);
    QCOMPARE(data.url.scheme(), url.left(url.indexOf(QLatin1Char(':'))));
    QCOMPARE(data.url.host(), host);
    QCOMPARE(data.url.port(), port);
    QCOMPARE(data.url.path(QUrl::FullyDecoded), urlPath);
    QCOMPARE(plainCredential(data.url.userName(QUrl::FullyDecoded)), user);
    QCOMPARE(plainCredential(data.url.password(QUrl::FullyDecoded)), password);
}

void TestLocations::localRecord_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("warned");
    QTest::newRow("file drive") << "file:///D:/Sites/one" << "D:/Sites/one" << false;
    QTest::newRow("file unix") << "file:///home/u/site%232" << "/home/u/site#2" << false;
    QTest::newRow("drive path") << "D:/Sites/one" << "D:/Sites/one" << true;
    QTest::newRow("upper-case scheme") << "FTP://host/" << "FTP://host/" << true;
    QTest::newRow("File scheme") << "File:///D:/x" << "File:///D:/x" << true;
}

void TestLocations::localRecord()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    QFETCH(bool, warned);
    MessageLog log;
    const initData data = url2data(url);
    QCOMPARE(data.type, 0);
    QCOMPARE(data.path, path);
    QVERIFY(data.url.isEmpty());
    QCOMPARE(log.messages(), warned ? QStringList(QStringLiteral("Warning: error url path = ") + url) : QStringList());
}

void TestLocations::recordToUrl()
{
    initData local;
    local.path = QStringLiteral("/home/u/My Site/ä#1");
    QCOMPARE(data2url(local), localPathToUrl(local.path));
    local.path = QStringLiteral("D:\\Sites\\one");
    QCOMPARE(data2url(local), QStringLiteral("file:///D:/Sites/one"));

    for (const char *scheme : { "ftp", "sftp", "ftps" }) {
        const initData remote = url2data(QLatin1String(scheme) + QStringLiteral("://me:p/w@host:2121/a b/c"));
        const QUrl back(data2url(remote), QUrl::StrictMode);
        QVERIFY(back.isValid());
        QCOMPARE(back.scheme(), QStringLiteral("ftp"));
        QCOMPARE(back.host(), QStringLiteral("host"));
        QCOMPARE(back.port(), 2121);
        QCOMPARE(back.path(), QStringLiteral("/a b/c"));
        QCOMPARE(plainCredential(back.password(QUrl::FullyDecoded)), QStringLiteral("p/w"));
    }

    initData other;
    other.type = 2;
    other.path = QStringLiteral("/x");
    QCOMPARE(data2url(other), QString());
}

void TestLocations::masking_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("masked");
    QTest::newRow("plain") << "FTP://me:secret@host/x" << "FTP://***@host/x";
    QTest::newRow("e-mail, odd password") << "Sftp://me@mail.com:s/e?c#r@et@host:22/site@2"
                                          << "Sftp://***@host:22/site@2";
    QTest::newRow("none") << "FTP://host/x@y" << "FTP://host/x@y";
    QTest::newRow("none, port") << "FTP://host:21/x@y" << "FTP://host:21/x@y";
    QTest::newRow("no port") << "FTP://me:pw@host/x@y" << "FTP://***@host/x@y";
    QTest::newRow("path") << "D:/Sites/one" << "D:/Sites/one";
}

void TestLocations::masking()
{
    QFETCH(QString, url);
    QFETCH(QString, masked);
    QCOMPARE(maskUrlCredentials(url), masked);
    MessageLog log;
    url2data(url);
    QCOMPARE(log.messages(), QStringList(QStringLiteral("Warning: error url path = ") + masked));
}

void TestLocations::serverNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("text");
    QTest::newRow("IPv6 with port") << "::1" << 21 << "[::1]:21";
    QTest::newRow("IPv6 without port") << "fe80::1" << -1 << "[fe80::1]";
    QTest::newRow("IPv4 with port") << "127.0.0.1" << 2121 << "127.0.0.1:2121";
    QTest::newRow("name without port") << "example.com" << -1 << "example.com";
}

void TestLocations::serverNames()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, text);
    QCOMPARE(hostText(host, port), text);
}

void TestLocations::serverNamedInMessages_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("shown");
    // Port 1 on loopback: nothing listens there, so the connection is refused at once.
    QTest::newRow("IPv6") << "ftp://[::1]:1/site" << "[::1]:1" << "ftp://[::1]:1/site";
    QTest::newRow("IPv4") << "ftp://127.0.0.1:1/site" << "127.0.0.1:1" << "ftp://127.0.0.1:1/site";
}

// The connection test's message and the run's destination name the server
// as a URL does, brackets and all.
void TestLocations::serverNamedInMessages()
{
    QFETCH(QString, location);
    QFETCH(QString, server);
    QFETCH(QString, shown);
    FtpCall call(location);
    QVERIFY(!call.testConnection());
    QVERIFY2(call.errorString().contains(QStringLiteral(" ") + server + QStringLiteral(":")), qPrintable(call.errorString()));
    const initData record = url2data(location);
    FtpFileManager manager(record.url, record.path);
    QCOMPARE(manager.destinationUrl(), shown);
}

QUILLARY_CORE_TEST_MAIN(TestLocations)
#include "tst_locations.moc"
