#include "commandline.h"

#include <QCommandLineParser>

#include "appinfo.h"
#include "singleinstance.h"

CommandLine::Request CommandLine::request(const QStringList &arguments)
{
    QCommandLineParser parser;
    // "-v" and "-h" alone are options; a word after one dash (a path such as
    // "-old.quillary") is one unknown option, not a row of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption showVersion = parser.addVersionOption();
    // Unknown options are the page's: parse() reports them, and that is all.
    parser.parse(arguments);
    if (parser.isSet(help))
        return Help;
    if (parser.isSet(showVersion))
        return Version;
    return Start;
}

QString CommandLine::usage()
{
    return QStringLiteral(
            "Usage: quillary [PATH] [--KEY=VALUE...]\n"
            "Builds websites and publishes them to a folder or to FTP, FTPS and SFTP servers.\n"
            "\n"
            "  PATH           a site's project file (project.quillary, or an older .json\n"
            "                 project) to open; a relative path is taken from the current\n"
            "                 folder. While Quillary runs, the path goes to its window and\n"
            "                 this start ends.\n"
            "  --KEY=VALUE    an option for the editor page, handed to it as it stands\n"
            "                 (unknown ones are ignored)\n"
            "  -h, --help     show this text\n"
            "  -v, --version  show the version\n");
}

QString CommandLine::version()
{
    return AppInfo::name() + QLatin1Char(' ') + AppInfo::version() + QLatin1Char('\n');
}

QStringList CommandLine::forPage(const QStringList &arguments)
{
    QStringList result = arguments;
    if (result.size() > 1 && !result.at(1).startsWith(QLatin1Char('-')))
        result[1] = QString::fromUtf8(SingleInstance::messageFor(result.at(1)));
    return result;
}
