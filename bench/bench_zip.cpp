// Zip speed, size and memory, in two parts (both by default; "tree" or
// "large" as the argument runs one):
// - tree: a generated tree of about 2,000 files and 100 MB (text,
//   incompressible "images", a few large files) packed through Bridge::zip
//   against Info-ZIP's zip -r -q (level 6), pigz -p8 -6 of the same tree as
//   one tar stream and 7z a -tzip with its threads, and unpacked through
//   Bridge::unzip against unzip -q; then Info-ZIP, 7z and bsdtar test our
//   archive;
// - large: one file of 1 GB (BENCH_LARGE_MB sets another size), once text and
//   once incompressible, packed through Bridge::zip against zip -6, bsdtar,
//   pigz -p8 -6 and 7z a -tzip; then Info-ZIP, 7z and bsdtar unpack our
//   archive and it is compared byte for byte with the file.
// BENCH_ROUNDS sets the rounds of the large part (3).
// Each run is a child process of its own, so its peak resident memory
// (ru_maxrss) is its own. Prints its figures; it checks nothing. Build in
// Release. The large part needs about 4 GB of free disk for a while.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bridge.h"

namespace {

QTextStream out(stdout);

// The figures of one child run: ok only when it exited normally with status 0, seconds of wall
// time from just before fork until wait4 returns, peakMb as resident megabytes, and cpuSeconds as
// the user plus system time that wait4 reports for the child.
struct Measure
{
    bool ok = false;
    double seconds = 0;
    double peakMb = 0;
    double cpuSeconds = 0;
};

// A forked child starts with the bench's own resident pages, and its peak
// (ru_maxrss) counts them; GNU time, small itself, reports the peak of the
// command alone.
QString peakFile()
{
    // Worked out once per process and then reused; the process id in the name keeps two benches
    // from sharing a report file, and an empty path means /usr/bin/time is absent, so runChild
    // falls back to ru_maxrss.
    static const QString path = QFileInfo::exists(QStringLiteral("/usr/bin/time"))
        ? QDir::tempPath() + QStringLiteral("/bench_zip_peak_%1").arg(::getpid()) : QString();
    return path;
}

// Runs argv in a child and measures its wall time and peak resident memory.
Measure runChild(const QStringList &command)
{
    // With GNU time in front, -f %M writes the peak resident size in kilobytes into the report
    // file, and the measured command becomes time's own child.
    QStringList args = command;
    if (!peakFile().isEmpty())
        args = QStringList { QStringLiteral("/usr/bin/time"), QStringLiteral("-f"), QStringLiteral("%M"),
                             QStringLiteral("-o"), peakFile() } + command;
    // The encoded arguments must outlive execvp, so they are kept in storage and argv only points
    // into them; execvp also needs the closing null pointer.
    std::vector<QByteArray> storage;
    for (const QString &a : args)
        storage.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Dirty pages of the previous run would otherwise be written during this one.
    sync();
    timeval start, end;
    gettimeofday(&start, nullptr);
    // Everything execvp needs is built before the fork, so the child only calls execvp; if that
    // fails, _exit(127) ends it without flushing the parent's copied stdio buffers, and the
    // nonzero status leaves ok false.
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Measure m;
    if (pid < 0)
        return m;
    int status = 0;
    rusage usage {};
    // If fork or wait4 fails, the Measure comes back with ok false and zero figures.
    if (wait4(pid, &status, 0, &usage) != pid)
        return m;
    gettimeofday(&end, nullptr);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m.seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_usec - start.tv_usec) / 1e6;
    // Linux counts ru_maxrss in kilobytes, so dividing by 1024 gives megabytes.
    m.peakMb = double(usage.ru_maxrss) / 1024.0;
    if (!peakFile().isEmpty()) {
        QFile report(peakFile());
        if (report.open(QIODevice::ReadOnly))
            m.peakMb = report.readAll().trimmed().split('\n').last().toDouble() / 1024.0;
        report.remove();
    }
    m.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return m;
}

// Compressible, page-like text of exactly size bytes. It is built from the 24 entries below, each
// picked evenly and followed by a space, with a 1 in 50 chance of a random decimal number after
// it. It is then cut back to size; the extra 32 bytes reserved cover the last word that runs past
// the end.
QByteArray wordsText(int size, QRandomGenerator &random)
{
    static const char *const words[] = { "site", "page", "publish", "image", "gallery", "style", "header",
                                         "footer", "menu", "content", "section", "article", "template",
                                         "<div class=\"row\">", "</div>", "<p>", "</p>", "lorem", "ipsum",
                                         "dolor", "amet", "2026", "\n", "\n    " };
    QByteArray text;
    text.reserve(size + 32);
    while (text.size() < size) {
        text += words[random.bounded(int(sizeof words / sizeof *words))];
        text += ' ';
        if (random.bounded(50) == 0)
            text += QByteArray::number(random.generate());
    }
    text.truncate(size);
    return text;
}

// Random bytes, which deflate cannot shrink; they stand in for images and video.
QByteArray randomBytes(int size, QRandomGenerator &random)
{
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first, so that callers can pass nested relative paths.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// About 2,000 files and 100 MB; returns the size of the largest file.
qint64 makeTree(const QString &root, int *files, qint64 *total)
{
    // The fixed seed makes every run build the same tree. There are 1,950 pages of 4,000 to 39,999
    // bytes in 40 folders, 45 random files of 400,000 to 599,999 bytes, three 10 MiB text files
    // and two 5 MiB random files, 2,000 files in all. The largest is therefore 10 MiB. The
    // counters are only added to, so the caller must start them at zero.
    QRandomGenerator random(2026);
    qint64 largest = 0;
    auto add = [&](const QString &rel, const QByteArray &bytes) {
        if (!writeFile(root + QLatin1Char('/') + rel, bytes))
            return false;
        ++*files;
        *total += bytes.size();
        largest = qMax(largest, qint64(bytes.size()));
        return true;
    };
    for (int i = 0; i < 1950; ++i) {
        const QString rel = QStringLiteral("pages/section%1/page%2.html").arg(i % 40).arg(i);
        if (!add(rel, wordsText(4000 + int(random.bounded(36000)), random)))
            return -1;
    }
    for (int i = 0; i < 45; ++i) {
        if (!add(QStringLiteral("images/photo%1.jpg").arg(i), randomBytes(400000 + int(random.bounded(200000)), random)))
            return -1;
    }
    for (int i = 0; i < 3; ++i) {
        if (!add(QStringLiteral("data/large%1.txt").arg(i), wordsText(10 * 1024 * 1024, random)))
            return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (!add(QStringLiteral("media/video%1.mp4").arg(i), randomBytes(5 * 1024 * 1024, random)))
            return -1;
    }
    return largest;
}

// One measured run; the parent points HOME and XDG_DATA_HOME into its temporary
// folder, so the Bridge's own folders land there.
int childMain(int &argc, char *argv[], const QStringList &args)
{
    // Runs in the forked copy of this program: args[1] picks the operation and args[2], args[3]
    // are source and target. The exit status is 0 on success, 1 when Bridge fails and 2 for an
    // unknown operation.
    QCoreApplication app(argc, argv);
    Bridge bridge;
    if (args.at(1) == QLatin1String("--zip"))
        return bridge.zip(args.at(2), args.at(3)) ? 0 : 1;
    if (args.at(1) == QLatin1String("--unzip"))
        return bridge.unzip(args.at(2), args.at(3)) ? 0 : 1;
    return 2;
}

struct Best
{
    Measure best;
    bool ok = true;
    void take(const Measure &m)
    {
        ok = ok && m.ok;
        // A zero stands for "nothing taken yet", so the first round always replaces it.
        if (best.seconds == 0 || m.seconds < best.seconds)
            best.seconds = m.seconds;
        if (best.cpuSeconds == 0 || m.cpuSeconds < best.cpuSeconds)
            best.cpuSeconds = m.cpuSeconds;
        best.peakMb = qMax(best.peakMb, m.peakMb);
    }
};

Measure runShell(const QString &command)
{
    // Goes through sh so that cd, pipes and redirections work; the figures then belong to the
    // shell process that runChild waits for.
    return runChild({ QStringLiteral("/bin/sh"), QStringLiteral("-c"), command });
}

bool tool(const char *name)
{
    // Looks the name up on PATH only; it does not check that the tool runs.
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// The peers read our archive: each tests it, and with a name, unpacks that
// entry and compares it byte for byte with the file in folder.
void checkReaders(const QString &folder, const QString &archive, const QString &name)
{
    // ZIP and NAME are placeholders that are filled in below. Each command runs inside folder, so
    // NAME is both the entry inside the archive and the file that cmp compares against. In a
    // pipeline the shell reports the exit status of cmp, so a reader that writes nothing also ends
    // as FAILED.
    QStringList readers {
        QStringLiteral("unzip -tq ZIP > /dev/null"),
        QStringLiteral("7z t ZIP > /dev/null"),
        QStringLiteral("bsdtar -tf ZIP > /dev/null"),
    };
    if (!name.isEmpty())
        readers << QStringLiteral("unzip -p ZIP NAME | cmp -s - NAME")
                << QStringLiteral("7z x -so ZIP NAME 2> /dev/null | cmp -s - NAME")
                << QStringLiteral("bsdtar -xOf ZIP NAME | cmp -s - NAME");
    else
        readers << QStringLiteral("bsdtar -xOf ZIP > /dev/null");
    for (const QString &command : qAsConst(readers)) {
        // The first word of the command is the program whose presence decides whether this reader
        // runs.
        const QString program = command.section(QLatin1Char(' '), 0, 0);
        const QString shown = QString(command).replace(QStringLiteral("ZIP"), archive)
                                      .replace(QStringLiteral("NAME"), name);
        if (!tool(program.toLatin1().constData())) {
            out << "  " << program << " is not installed\n";
            continue;
        }
        const Measure m = runShell(QStringLiteral("cd '%1' && ").arg(folder) + shown);
        out << QStringLiteral("  %1: %2\n").arg(shown, m.ok ? QStringLiteral("ok") : QStringLiteral("FAILED"));
        out.flush();
    }
}

void benchTree(const QString &base, const QString &self)
{
    const QString tree = base + QStringLiteral("/tree");
    int files = 0;
    qint64 total = 0;
    const qint64 largest = makeTree(tree, &files, &total);
    if (largest < 0) {
        out << "cannot generate the tree\n";
        return;
    }
    out << QStringLiteral("tree: %1 files, %2 MB, largest %3 MB\n")
               .arg(files).arg(total / 1048576.0, 0, 'f', 1).arg(largest / 1048576.0, 0, 'f', 1);
    out.flush();

    const QString ours = base + QStringLiteral("/ours.zip");
    const QString theirs = base + QStringLiteral("/theirs.zip");
    const QString pigzOut = base + QStringLiteral("/tree.tar.gz");
    const QString sevenOut = base + QStringLiteral("/7z.zip");
    // Five rounds here, against the large part's default of three set by BENCH_ROUNDS.
    const int rounds = 5;
    Best zipOurs, zipTheirs, unzipOurs, unzipTheirs, zipPigz, zipSeven;
    // Alternating rounds, best time of each, so cache state moves both alike.
    // Outputs stay until the end: the file system hands out freshly deleted
    // inodes only after a slow search, which would swamp the figures.
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(ours);
        QFile::remove(theirs);
        QFile::remove(pigzOut);
        QFile::remove(sevenOut);
        zipOurs.take(runChild({ self, QStringLiteral("--zip"), tree, ours }));
        zipTheirs.take(runShell(QStringLiteral("cd '%1' && zip -r -q -6 '%2' tree").arg(base, theirs)));
        zipPigz.take(runShell(QStringLiteral("cd '%1' && tar -cf - tree | pigz -p8 -6 > '%2'").arg(base, pigzOut)));
        zipSeven.take(runShell(QStringLiteral("cd '%1' && 7z a -tzip -mmt=on -bd -bso0 '%2' tree").arg(base, sevenOut)));
        const QString outOurs = base + QStringLiteral("/out-ours-%1").arg(round);
        const QString outTheirs = base + QStringLiteral("/out-theirs-%1").arg(round);
        // Both unzippers unpack the same Info-ZIP archive, so the unzip figures compare the
        // readers and not the archives. Each round unpacks into its own folder, which fits the
        // note above about keeping outputs until the end.
        const Measure m = runChild({ self, QStringLiteral("--unzip"), theirs, outOurs });
        unzipOurs.take(m);
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            out << "round " << round << ": unzip " << m.seconds << " cpu " << m.cpuSeconds << " ok " << m.ok << "\n", out.flush();
        unzipTheirs.take(runChild({ QStringLiteral("unzip"), QStringLiteral("-q"), theirs, QStringLiteral("-d"),
                                    outTheirs }));
    }
    // The sizes come from the last round's archives, which are still on disk because removal
    // happens at the start of each round.
    const double oursSize = QFileInfo(ours).size();
    const double theirsSize = QFileInfo(theirs).size();
    // Three times the largest entry plus 50 MB. With the 10 MiB text files this gives 3 × 10 + 50
    // = 80 MB; it is printed for comparison, never enforced.
    const double memoryGoal = 3.0 * largest / 1048576.0 + 50.0;

    // The ratio is Bridge over Info-ZIP, so a value below 1 means Bridge was faster; the goal is
    // only printed.
    auto line = [&](const char *what, const Best &a, const Best &b) {
        out << QStringLiteral("%1: Bridge %2 s (peak %3 MB)%4, Info-ZIP %5 s (peak %6 MB)%7; ratio %8 (goal <= 1.20)\n")
                   .arg(QLatin1String(what))
                   .arg(a.best.seconds, 0, 'f', 3).arg(a.best.peakMb, 0, 'f', 1)
                   .arg(a.ok ? QString() : QStringLiteral(" FAILED"))
                   .arg(b.best.seconds, 0, 'f', 3).arg(b.best.peakMb, 0, 'f', 1)
                   .arg(b.ok ? QString() : QStringLiteral(" FAILED"))
                   .arg(a.best.seconds / b.best.seconds, 0, 'f', 2);
    };
    out << QStringLiteral("best of %1 rounds\n").arg(rounds);
    line("zip  ", zipOurs, zipTheirs);
    line("unzip", unzipOurs, unzipTheirs);
    out << QStringLiteral("zip: pigz -p8 -6 (tar stream) %1 s (peak %2 MB), 7z a -tzip %3 s (peak %4 MB); "
                          "Bridge %5 x pigz (goal <= 1.50), %6 x 7z (goal < 1.00)\n")
               .arg(zipPigz.best.seconds, 0, 'f', 3).arg(zipPigz.best.peakMb, 0, 'f', 1)
               .arg(zipSeven.best.seconds, 0, 'f', 3).arg(zipSeven.best.peakMb, 0, 'f', 1)
               .arg(zipOurs.best.seconds / zipPigz.best.seconds, 0, 'f', 2)
               .arg(zipOurs.best.seconds / zipSeven.best.seconds, 0, 'f', 2);
    out << QStringLiteral("zip peak memory: %1 MB (goal < 128 MB)\n").arg(zipOurs.best.peakMb, 0, 'f', 1);
    out << QStringLiteral("archive size: Bridge %1 MB, zip -6 %2 MB; difference %3 % (goal within 2 %)\n")
               .arg(oursSize / 1048576.0, 0, 'f', 2).arg(theirsSize / 1048576.0, 0, 'f', 2)
               .arg((oursSize - theirsSize) * 100.0 / theirsSize, 0, 'f', 2);
    out << QStringLiteral("peak memory goal: below %1 MB (3 x largest entry + 50 MB); zip %2 MB, unzip %3 MB\n")
               .arg(memoryGoal, 0, 'f', 1).arg(zipOurs.best.peakMb, 0, 'f', 1).arg(unzipOurs.best.peakMb, 0, 'f', 1);
    out.flush();
    // Without a name, the readers only test the archive and extract all of it to /dev/null; the
    // relative archive name resolves because the commands run in base.
    checkReaders(base, QStringLiteral("ours.zip"), QString());
}

// One large file written in pieces, so that making it takes no more memory
// than packing it should.
bool makeLargeFile(const QString &path, qint64 size, bool text)
{
    // The seed depends only on text, so the text file and the random file differ, but each is the
    // same on every run. With 8 MiB pieces, the default 1024 MB file is written as 128 pieces.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator random(text ? 1066 : 1067);
    const int piece = 8 * 1024 * 1024;
    for (qint64 done = 0; done < size;) {
        const int n = int(qMin<qint64>(piece, size - done));
        const QByteArray bytes = text ? wordsText(n, random) : randomBytes(n, random);
        if (file.write(bytes) != bytes.size())
            return false;
        done += n;
    }
    // Returns the flush result so that a write the buffer still holds, and that then fails, counts
    // as a failure.
    return file.flush();
}

void benchLarge(const QString &base, const QString &self, bool text)
{
    // A value that cannot be parsed reads as 0 and gives an empty file. megabytes is a qint64, so
    // multiplying it by 1048576 cannot overflow int.
    const qint64 megabytes = qEnvironmentVariableIsSet("BENCH_LARGE_MB")
        ? qEnvironmentVariableIntValue("BENCH_LARGE_MB") : 1024;
    const QString folder = base + QStringLiteral("/large");
    QDir().mkpath(folder);
    const QString name = text ? QStringLiteral("large.txt") : QStringLiteral("large.bin");
    const QString file = folder + QLatin1Char('/') + name;
    if (!makeLargeFile(file, megabytes * 1048576, text)) {
        out << "cannot write " << file << "\n";
        return;
    }
    out << QStringLiteral("\none %1 MB file, %2\n").arg(megabytes).arg(text ? QStringLiteral("text")
                                                                             : QStringLiteral("incompressible"));
    out.flush();

    const QString ours = folder + QStringLiteral("/ours.zip");
    const QString theirs = folder + QStringLiteral("/zip6.zip");
    const QString tars = folder + QStringLiteral("/bsdtar.zip");
    const QString pigzOut = folder + QStringLiteral("/pigz.gz");
    const QString sevenOut = folder + QStringLiteral("/7z.zip");
    // Every round removes the earlier outputs first, so each tool always writes a new archive
    // rather than updating an old one.
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS") ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 3;
    Best a, b, c, pigz, seven;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(ours);
        QFile::remove(theirs);
        QFile::remove(tars);
        QFile::remove(pigzOut);
        QFile::remove(sevenOut);
        const Measure m = runChild({ self, QStringLiteral("--zip"), file, ours });
        a.take(m);
        // The file is named relative to folder, so its archive entry holds the bare name that
        // checkReaders later unpacks by name.
        const Measure z = runShell(QStringLiteral("cd '%1' && zip -q -6 '%2' '%3'").arg(folder, theirs, name));
        b.take(z);
        // bsdtar -a picks the archive format from the .zip suffix.
        const Measure t = runShell(QStringLiteral("cd '%1' && bsdtar -a -cf '%2' '%3'").arg(folder, tars, name));
        c.take(t);
        // pigz writes a single gzip stream to standard output, not a zip archive; it serves only
        // as a speed reference.
        pigz.take(runShell(QStringLiteral("cd '%1' && pigz -p8 -6 -c '%3' > '%2'").arg(folder, pigzOut, name)));
        seven.take(runShell(QStringLiteral("cd '%1' && 7z a -tzip -mmt=on -bd -bso0 '%2' '%3'").arg(folder, sevenOut, name)));
        if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
            out << QStringLiteral("round %1: Bridge %2 s, zip -6 %3 s, bsdtar %4 s\n")
                       .arg(round).arg(m.seconds, 0, 'f', 2).arg(z.seconds, 0, 'f', 2).arg(t.seconds, 0, 'f', 2),
                out.flush();
    }
    auto line = [&](const char *what, const Best &m, const QString &archive) {
        out << QStringLiteral("  %1 %2 s wall, %3 s cpu, peak %4 MB, archive %5 MB%6\n")
                   .arg(QLatin1String(what)).arg(m.best.seconds, 7, 'f', 2).arg(m.best.cpuSeconds, 7, 'f', 2)
                   .arg(m.best.peakMb, 6, 'f', 1).arg(QFileInfo(archive).size() / 1048576.0, 0, 'f', 1)
                   .arg(m.ok ? QString() : QStringLiteral(" FAILED"));
    };
    out << QStringLiteral("best of %1 rounds\n").arg(rounds);
    line("Bridge::zip", a, ours);
    line("zip -6     ", b, theirs);
    line("bsdtar     ", c, tars);
    line("pigz -p8 -6", pigz, pigzOut);
    line("7z a -tzip ", seven, sevenOut);
    out << QStringLiteral("  time: %1 x zip -6 wall, %2 x cpu; %3 x bsdtar wall\n")
               .arg(a.best.seconds / b.best.seconds, 0, 'f', 2).arg(a.best.cpuSeconds / b.best.cpuSeconds, 0, 'f', 2)
               .arg(a.best.seconds / c.best.seconds, 0, 'f', 2);
    out << QStringLiteral("  time: %1 x pigz -p8 -6 wall (goal <= 1.50); %2 x 7z a -tzip wall (goal < 1.00)\n")
               .arg(a.best.seconds / pigz.best.seconds, 0, 'f', 2).arg(a.best.seconds / seven.best.seconds, 0, 'f', 2);
    out << QStringLiteral("  peak memory: %1 MB (goal < 128 MB)\n").arg(a.best.peakMb, 0, 'f', 1);
    out.flush();
    // The peers' archives are removed before the readers run, which keeps the disk in use lower.
    // Bridge's archive stays for checkReaders and goes together with the source file afterwards,
    // so the second call can reuse the folder.
    QFile::remove(theirs);
    QFile::remove(tars);
    QFile::remove(pigzOut);
    QFile::remove(sevenOut);

    checkReaders(folder, QStringLiteral("ours.zip"), name);
    QFile::remove(ours);
    QFile::remove(file);
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QFile::decodeName(argv[i]));
    // The parent starts each measured child as "self --op source target", so exactly three
    // arguments, the first starting with "--", mean this process is such a child. The tool checks
    // and the temporary folder below are then skipped.
    if (args.size() == 4 && args.at(1).startsWith(QLatin1String("--")))
        return childMain(argc, argv, args);

    const QString part = args.size() > 1 ? args.at(1) : QString();
    if (!tool("zip") || !tool("unzip")) {
        out << "Info-ZIP zip and unzip are needed (Debian packages zip, unzip)\n";
        return 1;
    }
    // The tree part needs no bsdtar to pack; its checkReaders only reports bsdtar as not
    // installed.
    if (part != QLatin1String("tree") && !tool("bsdtar")) {
        out << "bsdtar is needed (Debian package libarchive-tools)\n";
        return 1;
    }
    if (!tool("pigz") || !tool("7z")) {
        out << "pigz and 7z are needed (Debian packages pigz, p7zip-full)\n";
        return 1;
    }
    QTemporaryDir work;
    const QString base = work.path();
    // Set before any fork, so every child, Bridge included, inherits a HOME and data folder inside
    // the temporary folder.
    qputenv("HOME", QFile::encodeName(base + QStringLiteral("/home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(base + QStringLiteral("/home/data")));
    // Children are started from the resolved /proc/self/exe, so they run this same binary whatever
    // argv[0] or the current folder was.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (part.isEmpty() || part == QLatin1String("tree"))
        benchTree(base, self);
    if (part.isEmpty() || part == QLatin1String("large")) {
        // The text file runs first and the incompressible file second; each call writes its own
        // file and removes it before the next.
        benchLarge(base, self, true);
        benchLarge(base, self, false);
    }
    return 0;
}
