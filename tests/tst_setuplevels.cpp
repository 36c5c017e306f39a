#include "coretestmain.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "rootsandbox.h"

// scripts/setup.sh as it runs on a machine, with apt-get replaced by a recorder
// that installs empty stand-in packages through the real dpkg (the stand-ins of
// vsftpd and openssh-server bring a service each, enabled by their postinst as
// Debian's do). Each case runs in tests/rootsandbox.sh, on overlays of /etc,
// /usr, /var and /home and an empty package database: the machine itself is
// never changed.
class TestSetupLevels : public QObject
{
    Q_OBJECT

    struct Outcome
    {
        int exitCode = -1;
        QString errors;             // what set-up told the user
        QStringList aptCalls;       // the recorder's lines
        QStringList installed;      // the names of the install call
        QStringList sudoCalls;
        QString policyLeft;         // policy-rc.d after set-up, "none" when absent
        QMap<QString, QString> boot;            // stand-in -> "links=N systemd=... helper=..."
        QMap<QString, QString> policyAtInstall; // stand-in -> what policy-rc.d answered
    };

private slots:
    void initTestCase();
    void levels_data();
    void levels();
    void whatWasThereStays();
    void policyGoesHoweverItEnds_data();
    void policyGoesHoweverItEnds();
    void policyOfAKilledSetUpGoes();
    void ordinaryUser_data();
    void ordinaryUser();

private:
    // Runs the script in a fresh sandbox as root; the script's own set-up call
    // is its business. Returns what the machine of the sandbox looked like after.
    Outcome run(const QString &script, const QStringList &env = {});

    const QString setup = QStringLiteral(QUILLARY_SOURCE_DIR "/scripts/setup.sh");
    const QString recorder = QStringLiteral(QUILLARY_SOURCE_DIR "/tests/aptrecorder.sh");
    const QStringList servers { QStringLiteral("vsftpd"), QStringLiteral("openssh-server"),
                                QStringLiteral("python3-pyftpdlib") };
    const QStringList build { QStringLiteral("cmake"), QStringLiteral("g++"), QStringLiteral("qtbase5-dev"),
                              QStringLiteral("libqt5webkit5-dev"), QStringLiteral("libcurl4-openssl-dev"),
                              QStringLiteral("xvfb") };
    const QStringList peers { QStringLiteral("zip"), QStringLiteral("unzip"), QStringLiteral("curl"),
                              QStringLiteral("lftp"), QStringLiteral("rsync"), QStringLiteral("desktop-file-utils"),
                              QStringLiteral("xdg-utils") };
};

void TestSetupLevels::initTestCase()
{
    QString reason;
    QVERIFY2(RootSandbox::available(&reason), qPrintable(reason));
}

TestSetupLevels::Outcome TestSetupLevels::run(const QString &script, const QStringList &env)
{
    Outcome out;
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/setup-XXXXXX"));
    if (!scratch.isValid())
        return out;
    const QString bin = scratch.filePath(QStringLiteral("bin"));
    const QString record = scratch.filePath(QStringLiteral("apt.log"));
    const QString sudoRecord = scratch.filePath(QStringLiteral("sudo.log"));
    QDir().mkpath(bin);
    QFile::link(recorder, bin + QStringLiteral("/apt-get"));
    {
        // sudo as it answers a user: it records what it was asked to run.
        QFile sudo(bin + QStringLiteral("/sudo.standin"));
        sudo.open(QIODevice::WriteOnly);
        sudo.write("#!/bin/sh\necho \"$*\" >>\"$SUDO_RECORD\"\nexit 0\n");
        sudo.close();
        sudo.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                            | QFile::ExeOther);
    }
    QFile::setPermissions(scratch.path(), QFile::permissions(scratch.path()) | QFile::ExeOther | QFile::ReadOther);

    // Each case starts on a machine without a policy-rc.d of its own and
    // reports, after set-up, the policy file and each stand-in service.
    const QString report = QString::fromUtf8(R"sh(
        if [ -e /usr/sbin/policy-rc.d ]; then echo "policy=$(base64 -w0 /usr/sbin/policy-rc.d)"; else echo policy=none; fi
        for p in vsftpd openssh-server; do
            s=quillary-standin-$p
            [ -e /etc/init.d/$s ] || continue
            links=$(ls /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d | grep -c "^S[0-9][0-9]$s\$" || true)
            wants=$(ls /etc/systemd/system/*.wants/$s.service 2>/dev/null | wc -l)
            systemd=
            command -v systemctl >/dev/null && systemd=" systemd=$(systemctl is-enabled $s.service 2>/dev/null || true)"
            echo "boot $p links=$links wants=$wants$systemd"
        done
    )sh");
    const QString whole = QStringLiteral("rm -f /usr/sbin/policy-rc.d\n") + script
            + QStringLiteral("\necho \"exit=$status\"\n") + report;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("APT_RECORD"), record);
    environment.insert(QStringLiteral("APT_SERVICES"), QStringLiteral("vsftpd openssh-server"));
    environment.insert(QStringLiteral("SUDO_RECORD"), sudoRecord);
    environment.insert(QStringLiteral("SETUP"), setup);
    environment.insert(QStringLiteral("BIN"), bin);
    for (const QString &pair : env)
        environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    const RootSandbox::Result result = RootSandbox::run(whole, environment, true);
    const QString output = result.output;
    out.errors = result.errors;
    static const QRegularExpression exitLine(QStringLiteral("^exit=(\\d+)$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch exit = exitLine.match(output);
    if (exit.hasMatch())
        out.exitCode = exit.captured(1).toInt();
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("policy=")))
            out.policyLeft = line.mid(7);
        else if (line.startsWith(QLatin1String("boot ")))
            out.boot.insert(line.section(QLatin1Char(' '), 1, 1), line.section(QLatin1Char(' '), 2));
    }
    QFile apt(record);
    if (apt.open(QIODevice::ReadOnly))
        out.aptCalls = QString::fromUtf8(apt.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &call : out.aptCalls) {
        if (call.startsWith(QLatin1String("install ")))
            out.installed += call.split(QLatin1Char(' ')).filter(QRegularExpression(QStringLiteral("^[^-]")))
                                     .mid(1);
    }
    QFile sudo(sudoRecord);
    if (sudo.open(QIODevice::ReadOnly))
        out.sudoCalls = QString::fromUtf8(sudo.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &p : { QStringLiteral("vsftpd"), QStringLiteral("openssh-server") }) {
        QFile answer(record + QStringLiteral(".policy-") + p);
        if (answer.open(QIODevice::ReadOnly))
            out.policyAtInstall.insert(p, QString::fromUtf8(answer.readAll()).trimmed());
    }
    return out;
}

// How a stand-in service starts at boot: its links in /etc/rc2.d to rc5.d, its
// systemd "wants" links and, where systemctl is installed, what it says.
static QString bootState(bool enabled)
{
    QString state = enabled ? QStringLiteral("links=4 wants=1") : QStringLiteral("links=0 wants=0");
    if (!QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        state += enabled ? QStringLiteral(" systemd=enabled") : QStringLiteral(" systemd=disabled");
    return state;
}

void TestSetupLevels::levels_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<bool>("tests");
    QTest::newRow("run") << QString() << false;
    QTest::newRow("tests") << QStringLiteral("--tests") << true;
}

void TestSetupLevels::levels()
{
    QFETCH(QString, args);
    QFETCH(bool, tests);
    const Outcome out = run(QStringLiteral("bash \"$SETUP\" %1; status=$?").arg(args));
    QVERIFY2(out.exitCode == 0, qPrintable(out.errors));
    QCOMPARE(out.aptCalls.value(0), QStringLiteral("update -q"));
    for (const QString &p : build)
        QVERIFY2(out.installed.contains(p), qPrintable(p));
    for (const QString &p : servers + peers)
        QVERIFY2(out.installed.contains(p) == tests, qPrintable(p));
    QCOMPARE(out.policyLeft, QStringLiteral("none"));
    if (!tests) {
        QVERIFY(out.boot.isEmpty());
        return;
    }
    // While they installed, nothing could start; afterwards nothing starts at boot.
    QCOMPARE(out.policyAtInstall.value(QStringLiteral("vsftpd")), QStringLiteral("101"));
    QCOMPARE(out.policyAtInstall.value(QStringLiteral("openssh-server")), QStringLiteral("101"));
    QCOMPARE(out.boot.value(QStringLiteral("vsftpd")), bootState(false));
    QCOMPARE(out.boot.value(QStringLiteral("openssh-server")), bootState(false));
}

// An sshd installed and enabled before, and the machine's own policy-rc.d,
// are left exactly as they were.
void TestSetupLevels::whatWasThereStays()
{
    const QString script = QString::fromUtf8(R"sh(
        apt-get install openssh-server >/dev/null
        : >"$APT_RECORD"
        printf '#!/bin/sh\n# the owner of this machine\nexit 0\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        bash "$SETUP" --tests; status=$?
    )sh");
    const Outcome out = run(script);
    QVERIFY2(out.exitCode == 0, qPrintable(out.errors));
    QVERIFY(out.installed.contains(QStringLiteral("vsftpd")));
    QVERIFY(!out.installed.contains(QStringLiteral("openssh-server")));
    QCOMPARE(out.boot.value(QStringLiteral("openssh-server")), bootState(true));
    QCOMPARE(out.boot.value(QStringLiteral("vsftpd")), bootState(false));
    QCOMPARE(QByteArray::fromBase64(out.policyLeft.toLatin1()),
             QByteArray("#!/bin/sh\n# the owner of this machine\nexit 0\n"));
}

void TestSetupLevels::policyGoesHoweverItEnds_data()
{
    QTest::addColumn<QString>("env");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("vsftpd");
    QTest::newRow("install fails") << QStringLiteral("APT_FAIL=1") << 100 << QString();
    // Interrupted once the packages are in: they are kept from starting all the same.
    QTest::newRow("interrupted") << QStringLiteral("APT_INTERRUPT=1") << 143 << bootState(false);
}

void TestSetupLevels::policyGoesHoweverItEnds()
{
    QFETCH(QString, env);
    QFETCH(int, exitCode);
    QFETCH(QString, vsftpd);
    const Outcome out = run(QStringLiteral("bash \"$SETUP\" --tests; status=$?"), { env });
    QCOMPARE(out.exitCode, exitCode);
    QVERIFY(out.installed.contains(QStringLiteral("vsftpd")));
    QCOMPARE(out.policyLeft, QStringLiteral("none"));
    QCOMPARE(out.boot.value(QStringLiteral("vsftpd")), vsftpd);
}

// A set-up killed outright cannot clean up; the next one, run as root, removes
// what it left, also when it has nothing to install.
void TestSetupLevels::policyOfAKilledSetUpGoes()
{
    const QString script = QString::fromUtf8(R"sh(
        bash "$SETUP" --tests >/dev/null 2>&1
        printf '#!/bin/sh\n# Quillary set-up: no service starts while it installs; removed when it ends\nexit 101\n' \
            >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        : >"$APT_RECORD"
        bash "$SETUP" --tests; status=$?
    )sh");
    const Outcome out = run(script);
    QVERIFY2(out.exitCode == 0, qPrintable(out.errors));
    QCOMPARE(out.aptCalls, QStringList());
    QCOMPARE(out.policyLeft, QStringLiteral("none"));
}

void TestSetupLevels::ordinaryUser_data()
{
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("sudo");
    QTest::addColumn<QString>("told");
    const QString self = QStringLiteral(QUILLARY_SOURCE_DIR "/scripts/setup.sh");
    QTest::newRow("nothing missing") << QStringLiteral("bash \"$SETUP\" >/dev/null 2>&1") << 0 << QString()
                                     << QString();
    QTest::newRow("sudo asked") << QStringLiteral("mv \"$BIN/sudo.standin\" \"$BIN/sudo\"") << 0
                                << QStringLiteral("-v\n-- bash ") + self << QStringLiteral("installing them needs root");
    QTest::newRow("no sudo") << QStringLiteral("rm -f /usr/bin/sudo") << 1 << QString()
                             << QStringLiteral("As root, run:  bash ") + self + QStringLiteral(" \n");
}

// Run by an ordinary user, set-up needs root only for missing packages, and
// asks sudo for exactly that, or says what to run as root.
void TestSetupLevels::ordinaryUser()
{
    QFETCH(QString, prepare);
    QFETCH(int, exitCode);
    QFETCH(QString, sudo);
    QFETCH(QString, told);
    const QString script = prepare + QString::fromUtf8(R"sh(
        : >"$APT_RECORD"
        chmod 666 "$APT_RECORD"
        setpriv --reuid=65534 --regid=65534 --clear-groups bash "$SETUP"; status=$?
    )sh");
    const Outcome out = run(script);
    QCOMPARE(out.exitCode, exitCode);
    QCOMPARE(out.aptCalls, QStringList());   // never apt-get as the user
    QCOMPARE(out.sudoCalls, sudo.isEmpty() ? QStringList() : sudo.split(QLatin1Char('\n')));
    if (!told.isEmpty())
        QVERIFY2(out.errors.contains(told), qPrintable(out.errors));
}

QUILLARY_CORE_TEST_MAIN(TestSetupLevels)
#include "tst_setuplevels.moc"
