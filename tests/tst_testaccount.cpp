#include "coretestmain.h"

#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>

#include "CURLFtp.h"
#include "rootsandbox.h"
#include "testservers.h"

// The account the test servers log in to lives on the machine of whoever runs
// the tests, where the system's own sshd may listen: nobody may be able to use
// it from there. It has no login shell, and its password is made at random on
// the machine and readable by root alone.
class TestTestAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void accountHasNoShellAndAPrivatePassword();
    void debianSshdRefusesThePublishedPassword();
    void debianSshdGivesNoCommandNorSftp();
    void accountIsMadeOrMended_data();
    void accountIsMadeOrMended();

private:
    // Runs "id" through OpenSSH's client with the password given; the output
    // of both streams and the exit code.
    QString sshCommand(const TestServer &server, const QString &password, int *exitCode);

    // The password earlier versions set, published in their source.
    const QString published = QStringLiteral("quillary-test-pw");
    TestServerPool servers;
};

void TestTestAccount::initTestCase()
{
    QString error;
    QVERIFY2(servers.get(TestServer::SshdDefault, &error), qPrintable(error));
}

void TestTestAccount::accountHasNoShellAndAPrivatePassword()
{
    QProcess getent;
    getent.start(QStringLiteral("getent"), { QStringLiteral("passwd"), QStringLiteral("quillarytest") });
    QVERIFY(getent.waitForFinished(10000));
    const QStringList entry = QString::fromUtf8(getent.readAllStandardOutput()).trimmed().split(QLatin1Char(':'));
    QCOMPARE(entry.value(6), QStringLiteral("/usr/sbin/nologin"));

    const QByteArray file = "/var/lib/quillary-test/password";
    struct stat st {};
    {
        TestEnv::RootScope root;
        QCOMPARE(::lstat(file.constData(), &st), 0);
    }
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QFile asUser(QString::fromLatin1(file));
    QVERIFY2(!asUser.open(QIODevice::ReadOnly), "an ordinary user can read the test account's password");
    const QString password = TestServer::password();
    QVERIFY(password.size() >= 20);
    QVERIFY(password != published);
}

QString TestTestAccount::sshCommand(const TestServer &server, const QString &password, int *exitCode)
{
    // OpenSSH's client takes a password from an askpass program only; this
    // one reads it from its environment, never from a command line.
    const QString askpass = TestEnv::root() + QStringLiteral("/askpass.sh");
    QFile script(askpass);
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\nprintf '%s\\n' \"$TEST_SSH_PASSWORD\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess ssh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    env.insert(QStringLiteral("TEST_SSH_PASSWORD"), password);
    ssh.setProcessEnvironment(env);
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    ssh.setStandardInputFile(QProcess::nullDevice());
    ssh.start(QStringLiteral("ssh"),
              { QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-p"), QString::number(server.port()),
                QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"),
                QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=password"),
                QStringLiteral("-o"), QStringLiteral("NumberOfPasswordPrompts=1"),
                QStringLiteral("-o"), QStringLiteral("ConnectTimeout=20"),
                server.user() + QStringLiteral("@127.0.0.1"), QStringLiteral("echo reached-a-shell; id") });
    if (!ssh.waitForFinished(60000))
        ssh.kill();
    ssh.waitForFinished(5000);
    *exitCode = ssh.exitStatus() == QProcess::NormalExit ? ssh.exitCode() : -1;
    return QString::fromUtf8(ssh.readAll());
}

// An sshd as most machines run it, where earlier versions left the account
// with a password anyone could read in their source.
void TestTestAccount::debianSshdRefusesThePublishedPassword()
{
    TestServer *server = servers.get(TestServer::SshdDefault, nullptr);
    QVERIFY(server);
    const int failedBefore = server->failedLogins();
    int exitCode = 0;
    const QString said = sshCommand(*server, published, &exitCode);
    QVERIFY2(exitCode != 0, qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("reached-a-shell")), qPrintable(said));
    QTRY_COMPARE_WITH_TIMEOUT(server->failedLogins(), failedBefore + 1, 10000);
    QCOMPARE(server->logins(), 0);
}

// With the right password the log-in itself passes, and then nothing can be
// done: no command, and no SFTP session (its server is started through the
// user's shell there).
void TestTestAccount::debianSshdGivesNoCommandNorSftp()
{
    TestServer *server = servers.get(TestServer::SshdDefault, nullptr);
    QVERIFY(server);
    const int loginsBefore = server->logins();
    int exitCode = 0;
    const QString said = sshCommand(*server, TestServer::password(), &exitCode);
    QVERIFY2(exitCode != 0, qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("reached-a-shell")) && !said.contains(QLatin1String("uid=")), qPrintable(said));
    QTRY_COMPARE_WITH_TIMEOUT(server->logins(), loginsBefore + 1, 10000);

    CURLFtp ftp;
    QVERIFY2(!ftp.connectToUrl(server->storedUrl(QStringLiteral("/"))), "an SFTP session was had");
    QTRY_COMPARE_WITH_TIMEOUT(server->logins(), loginsBefore + 2, 10000);
    QByteArray bytes("x");
    QVERIFY2(!ftp.put(bytes, QStringLiteral("/home/quillarytest/reached.txt")), "a file went up over SFTP");
}

void TestTestAccount::accountIsMadeOrMended_data()
{
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    const QString mended = QStringLiteral("shell=/usr/sbin/nologin published=no file=yes mode=0 600");
    QTest::newRow("made by an earlier version")
            << QStringLiteral("printf 'quillarytest:quillary-test-pw\\n' | chpasswd; usermod -s /bin/sh quillarytest;"
                              " rm -f /var/lib/quillary-test/password")
            << 0 << mended;
    QTest::newRow("earlier password, file kept")
            << QStringLiteral("printf 'quillarytest:quillary-test-pw\\n' | chpasswd") << 0 << mended;
    QTest::newRow("no account") << QStringLiteral("userdel -r quillarytest 2>/dev/null; rm -f /var/lib/quillary-test/password")
                                << 0 << mended;
    // A password file anyone could read or replace is not used, and the
    // account is left as it was.
    QTest::newRow("file others can read")
            << QStringLiteral("printf 'quillarytest:quillary-test-pw\\n' | chpasswd; chmod 644 /var/lib/quillary-test/password")
            << 1 << QStringLiteral("shell=/usr/sbin/nologin published=yes file=no mode=0 644");
    QTest::newRow("file is a link")
            << QStringLiteral("printf 'quillarytest:quillary-test-pw\\n' | chpasswd; rm -f /var/lib/quillary-test/password;"
                              " ln -s /etc/hostname /var/lib/quillary-test/password")
            << 1 << QStringLiteral("shell=/usr/sbin/nologin published=yes file=no mode=0 777");
}

// What scripts/testserver.sh makes of the account it finds, in a sandbox.
void TestTestAccount::accountIsMadeOrMended()
{
    QFETCH(QString, prepare);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    QString reason;
    QVERIFY2(RootSandbox::available(&reason), qPrintable(reason));
    const QString script = QStringLiteral(R"sh(
        sh "$SCRIPTS/testserver.sh" account >/dev/null 2>&1   # as it stands on this machine now
        %1
        sh "$SCRIPTS/testserver.sh" account
        echo "exit=$?"
        matches() {
            { printf '%s\n' "$1"; getent shadow quillarytest | cut -d: -f2; } | perl -e '
                chomp(my $p = <STDIN>); chomp(my $h = <STDIN>);
                exit(length($h) > 3 && crypt($p, $h) eq $h ? 0 : 1);' && echo yes || echo no
        }
        file=$(head -n 1 /var/lib/quillary-test/password 2>/dev/null || true)
        echo "state shell=$(getent passwd quillarytest | cut -d: -f7) published=$(matches quillary-test-pw)"\
             "file=$(if [ -n "$file" ]; then matches "$file"; else echo no; fi)"\
             "mode=$(stat -c '%u %a' /var/lib/quillary-test/password)"
    )sh").arg(prepare);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SCRIPTS"), QStringLiteral(QUILLARY_SOURCE_DIR "/scripts"));
    const RootSandbox::Result result = RootSandbox::run(script, env);
    QVERIFY2(result.ran, qPrintable(result.errors));
    static const QRegularExpression exitLine(QStringLiteral("^exit=(\\d+)$"), QRegularExpression::MultilineOption);
    static const QRegularExpression stateLine(QStringLiteral("^state (.*)$"), QRegularExpression::MultilineOption);
    QCOMPARE(exitLine.match(result.output).captured(1).toInt(), exitCode);
    QCOMPARE(stateLine.match(result.output).captured(1), expected);
    if (exitCode != 0)
        QVERIFY2(result.errors.contains(QLatin1String("/var/lib/quillary-test/password is not a root-only file")),
                 qPrintable(result.errors));
}

QUILLARY_CORE_TEST_MAIN(TestTestAccount)
#include "tst_testaccount.moc"
