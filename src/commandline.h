#pragma once

#include <QString>
#include <QStringList>

// What the command line asks of a start, read before anything else runs: a
// usage text or the version, printed without a window (and without a display),
// or a normal start. A path and options written --KEY=VALUE are the page's and
// are never refused here.
class CommandLine
{
public:
    enum Request { Start, Help, Version };

    // arguments: the whole command line, the program first.
    static Request request(const QStringList &arguments);
    static QString usage();
    static QString version();

    // The command line as the page reads it: a first argument that is a path
    // (not an option) made absolute against the working folder, as a later
    // start does when it hands its path to the running window.
    static QStringList forPage(const QStringList &arguments);
};
