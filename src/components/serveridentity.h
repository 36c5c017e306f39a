#pragma once

#include <QByteArray>
#include <QString>

#include <QVariantMap>

#include <curl/curl.h>

#include "failure.h"

struct x509_st;
struct x509_store_ctx_st;

// What the program remembers of the servers it has logged in to, so that no
// password goes to a server the user has not trusted, and a server that
// suddenly shows another identity (a man in the middle) never receives it:
//
// - SSH: the host key of each host and port, in a known-hosts file of the
//   program's own (OpenSSH format). The library never reads that file: the
//   key is handed to us and checked here.
// - TLS (FTPS): one entry per host and port in tls_pins: "authority" for a
//   server whose certificate a trusted authority vouched for (and that names
//   the host), so that renewals keep working but a certificate no authority
//   vouches for is refused there from then on; else the SHA-256 of the
//   certificate's public key ("sha256//..."), with the certificate's own
//   fingerprint beside it in a comment line, for people to compare.
//
// A server with no remembered identity is refused before the log-in, and what
// it showed (fingerprint, key type, certificate names and dates) is handed to
// the caller to ask the user; trust() then remembers exactly that identity, and
// the next connection logs in. A different identity for a known server is
// refused before any authentication is attempted.
//
// Both files live in the program's data folder, readable by the user only,
// and are trusted only as regular files of the user's that no one else may
// change, in a folder no one else may change, within their size limit and in
// their own format. A file or folder that is anything else refuses every
// connection that needs it, with a text naming it, and is never rewritten.
// Writes are whole or not at all, and never past the size the files are read
// up to.
// One object serves one client (one libcurl handle) on one thread at a time;
// the files are shared by every client and program instance and guarded by a
// lock.
class ServerIdentity
{
public:
    ServerIdentity() = default;
    ServerIdentity(const ServerIdentity &) = delete;
    ServerIdentity &operator=(const ServerIdentity &) = delete;

    // Sets the checks for a connection to scheme://host:port on the handle:
    // host-key checks for "sftp", certificate checks for "ftps", none for
    // other schemes. False when the library cannot check the identity; the
    // handle then refuses the server outright.
    bool apply(CURL *curl, const QString &scheme, const QString &host, int port);

    // Clears the refusal of the previous transfer.
    void startTransfer();
    // After an SFTP connection failed before the server showed a host key
    // (the library found no key type in common with it): asks the server
    // which key types it offers and, when it no longer offers the type
    // remembered for it, refuses it as a changed identity; when it offers
    // only types the library cannot check, says so.
    void explainFailedHandshake();
    // The text explaining why the last transfer's server was refused for its
    // identity (or because its store could not be used); empty when it was not.
    QString refusal() const { return refused; }
    // What kind of refusal that was: NewIdentity for a server not trusted
    // yet, Identity for a changed identity or a store that cannot be used.
    Failure::Kind refusalKind() const { return refusedKind; }
    // What the refused server showed of itself, as hosts publish it, for the
    // user to compare: "scheme", "server" (host:port), "fingerprint" and
    // "text" (the identity in one line); for SSH "keyType" (as ssh-keygen
    // names it) and "bits"; for TLS "subject", "issuer", "notBefore",
    // "notAfter" (ISO 8601, UTC) and "vouched" (a trusted authority vouches
    // for the certificate). A changed identity adds "remembered", what was
    // remembered, in the same form as far as the store knows it. Empty when
    // the refusal was for no identity shown.
    QVariantMap refusedIdentity() const { return shown; }
    // Stores the change of a known server's entry that the last log-in
    // allowed (a pinned server whose certificate an authority now vouches
    // for). The store is read again under its lock: when another identity was
    // remembered for the server meanwhile, or the store cannot be written,
    // this is false and refusal() says why.
    bool commit();

    // Remembers the identity the server showed when it was last refused as
    // not known yet, when its fingerprint is the one given (as the user was
    // shown it): the next connection then logs in. False, with the reason in
    // error and the store as it was, when no connection was shown that very
    // identity, another one is remembered for the server, or the store cannot
    // be used or would grow past its limit.
    static bool trust(const QString &scheme, const QString &host, int port, const QString &fingerprint,
                      QString *error);

    // Forgets what is remembered of the server; true when nothing is left
    // remembered of it (also when nothing was). False, with the store as it
    // was, when the store cannot be read or written.
    static bool forget(const QString &scheme, const QString &host, int port);

    // What is remembered of the server, as a person compares it: for "sftp"
    // the host key as ssh-keygen shows it ("ED25519 key SHA256:..."), for
    // "ftps" the certificate's SHA-256 fingerprint as openssl shows it
    // ("certificate SHA-256 AB:CD:..."; "public key sha256//..." for an entry
    // written without it), or "any certificate a trusted authority vouches
    // for". Empty when nothing is remembered or the store cannot be used.
    static QString rememberedFingerprint(const QString &scheme, const QString &host, int port);

    static QString knownHostsPath();
    static QString pinsPath();

    // "host:port", with an IPv6 address in brackets: how texts name servers.
    static QString serverName(const QString &host, int port);

    // For tests only, never called by the program: certificates signed by the
    // authorities in this PEM file count as vouched for, besides the system's
    // authorities. An empty path removes them again.
    static void setExtraAuthorityForTests(const QString &pemPath);

private:
    static int sshHostKey(void *user, int keyType, const char *key, size_t length);
    static CURLcode sslContext(CURL *curl, void *context, void *user);
    static int verifyCertificate(x509_store_ctx_st *context, void *user);

    bool checkSshKey(const QByteArray &key);
    bool checkCertificate(x509_st *certificate, bool vouched, const QByteArray &pin);
    // Refuses the server: the text, also to the log, and what it showed.
    void refuse(const QString &text, Failure::Kind kind = Failure::Kind::Identity,
                const QVariantMap &identity = QVariantMap());
    // Refuses a server not known yet, keeping what it showed for trust().
    void refuseNew(const QByteArray &value, const QByteArray &note, const QVariantMap &identity);

    QString scheme;
    QString host;
    int port = -1;
    // The entry a log-in allowed to change, stored by commit(), and what the
    // store held for the server when it was checked.
    QByteArray pending;
    QByteArray seen;
    QString refused;
    Failure::Kind refusedKind = Failure::Kind::Other;
    QVariantMap shown;
    // The server showed its SSH host key during the current transfer.
    bool keyShown = false;
};
