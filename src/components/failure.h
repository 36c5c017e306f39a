#pragma once

#include <QMetaType>
#include <QString>

// A failure of publishing, as data: its kind, set where the failure is known
// (the server's answer, the file system's, the run's own rules); its text for
// people, "message<br>path"; and the file of the run it is about. The page
// words each kind itself, so no text is ever read back to learn what failed.
struct Failure
{
    enum class Kind {
        Other,         // none of the kinds below: the text says what happened
        LoginRefused,  // the server refused the user name or password
        Identity,      // the server's identity (host key, certificate) changed
        NewIdentity,   // the server is not known yet: the user has not trusted its identity
        NoAnswer,      // the server did not answer, or stopped answering
        UnknownHost,   // the server's name is not known
        Tls,           // the server refused the secure connection
        Permission,    // the destination refused to store a file or folder
        Space,         // the destination has no room for the file
        Write,         // writing the file broke off
        Source,        // a file of the site could not be read
        Busy,          // another publishing run is still open
        Destination    // the destination cannot be published to at all
    };

    Failure() = default;
    Failure(Kind kind, const QString &text, const QString &file = QString())
        : kind(kind), text(text), file(file)
    {
    }

    Kind kind = Kind::Other;
    QString text;
    // The destination path of the file (as the upload list names it) the
    // failure is about; empty when it is about none.
    QString file;

    // The kind as the page names it: "login", "identity", "noanswer", ...
    static QString kindName(Kind kind);
};

Q_DECLARE_METATYPE(Failure)
