/*
 * Gives each failure kind the short name the page uses for it, so the page can word the failure
 * itself without reading the failure's text.
 */
#include "failure.h"

QString Failure::kindName(Kind kind)
{
    switch (kind) {
    case Kind::LoginRefused: return QStringLiteral("login");
    case Kind::Identity: return QStringLiteral("identity");
    case Kind::NewIdentity: return QStringLiteral("newidentity");
    case Kind::NoAnswer: return QStringLiteral("noanswer");
    case Kind::UnknownHost: return QStringLiteral("nohost");
    case Kind::Tls: return QStringLiteral("tls");
    case Kind::Permission: return QStringLiteral("permission");
    case Kind::Space: return QStringLiteral("space");
    case Kind::Write: return QStringLiteral("write");
    case Kind::Source: return QStringLiteral("source");
    case Kind::Busy: return QStringLiteral("busy");
    case Kind::Destination: return QStringLiteral("destination");
    // Other has no name of its own: it leaves the switch for the "other" below, as would any value
    // outside the enumeration.
    case Kind::Other: break;
    }
    return QStringLiteral("other");
}
