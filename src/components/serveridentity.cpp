#include "serveridentity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLockFile>
#include <QMutex>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <QtEndian>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "filewriter.h"
#include "miscutils.h"
#include "sshhostkeyoffer.h"
#include "storefile.h"

namespace {

// Our own files: a few lines per server. Anything larger is not ours.
const qint64 storeFileLimit = 4 << 20;
// How long a write waits for another program instance that holds the store.
const int storeLockWait = 5000;

// The value of a tls_pins entry for a server an authority vouched for.
const QByteArray authorityEntry("authority");
const QByteArray pinPrefix("sha256//");
// A comment line of tls_pins beside a pinned entry: the certificate's own
// fingerprint, for people, with the pin it belongs to. Comments are skipped
// by every reader of the file, so it stays readable as it was.
const QByteArray certificateNote("#certificate");

// Every client on every thread reads and rewrites the same two files; other
// program instances are kept out by the lock file beside each.
QMutex &storeLock()
{
    static QMutex lock;
    return lock;
}

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// How OpenSSH names a server in a known-hosts file.
QString sshEntryName(const QString &host, int port)
{
    return port == 22 ? host : QLatin1Char('[') + host + QStringLiteral("]:") + QString::number(port);
}

QString pinEntryName(const QString &host, int port)
{
    return QLatin1Char('[') + host + QStringLiteral("]:") + QString::number(port);
}

bool isBase64(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
              || c == '='))
            return false;
    }
    return true;
}

bool isComment(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    return text.isEmpty() || text.startsWith('#');
}

// Whether a line that is no comment is an entry of the store's own format.
// known_hosts: names, key type and Base64 key (an optional comment after
// them); markers such as "@revoked" are OpenSSH's, which we cannot honour.
// tls_pins: "[host]:port" and either a pin or the authority mark.
bool isEntry(const QList<QByteArray> &fields, bool ssh)
{
    for (const QByteArray &field : fields) {
        for (const char c : field) {
            if (uchar(c) < 0x20 || c == 0x7f)
                return false;
        }
    }
    if (ssh)
        return fields.size() >= 3 && !fields.first().startsWith('@') && isBase64(fields.at(2));
    if (fields.size() != 2 || !fields.first().startsWith('[') || !fields.first().contains("]:"))
        return false;
    const QByteArray &value = fields.at(1);
    return value == authorityEntry || (value.startsWith(pinPrefix) && isBase64(value.mid(pinPrefix.size())));
}

QString storeProblem(const QString &path, const QString &reason)
{
    return QStringLiteral("The file %1, which holds the identities of the servers you connected to, cannot be "
                          "used: %2. No connection that needs it is made until it is put right: it must be a "
                          "file of your own that only you can change, as the program writes it. Move it away "
                          "to start afresh (every server is then learnt again at its next log-in).")
        .arg(QDir::toNativeSeparators(path), reason);
}

QString folderProblem(const QString &folder, const QString &reason)
{
    return QStringLiteral("The folder %1, which holds the identities of the servers you connected to, cannot be "
                          "used: %2. No connection that needs it is made until it is put right: it must be a "
                          "folder of your own that only you can change (after any link that leads to it).")
        .arg(QDir::toNativeSeparators(folder), reason);
}

// The folder of a store, as its links lead: false with the reason (naming
// it) when another user could change what it holds. When made, a missing
// folder is created first and must then be there.
bool checkFolder(const QString &path, bool made, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (made)
        QDir().mkpath(folder);
    QString resolved;
    QString reason;
    if (!checkStoreFolder(folder, &resolved, &reason)) {
        *error = folderProblem(resolved.isEmpty() ? folder : resolved, reason);
        return false;
    }
    if (made && resolved.isEmpty()) {
        *error = folderProblem(folder, QStringLiteral("it cannot be made"));
        return false;
    }
    return true;
}

// The lines of a store, checked whole: false with the reason (naming the
// file or its folder) when any of it cannot be trusted.
bool readStore(const QString &path, bool ssh, QList<QByteArray> *lines, QString *error)
{
    QByteArray text;
    QString reason;
    if (!checkFolder(path, false, error))
        return false;
    if (!readStoreFile(path, storeFileLimit, &text, &reason)) {
        *error = storeProblem(path, reason);
        return false;
    }
    *lines = text.split('\n');
    if (!text.isEmpty() && text.endsWith('\n'))
        lines->removeLast();
    for (int i = 0; i < lines->size(); ++i) {
        const QByteArray &line = lines->at(i);
        if (line.contains('\0') || (!isComment(line) && !isEntry(line.simplified().split(' '), ssh))) {
            *error = storeProblem(path, QStringLiteral("line %1 is not an entry of its format").arg(i + 1));
            return false;
        }
    }
    return true;
}

// The fields of the line for the named server: a line whose first field
// lists that name (OpenSSH allows several, separated by commas).
QList<QByteArray> findEntry(const QList<QByteArray> &lines, const QString &name)
{
    const QByteArray wanted = name.toUtf8();
    for (const QByteArray &line : lines) {
        if (isComment(line))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.first().split(',').contains(wanted))
            return fields;
    }
    return {};
}

// What the store remembers of the server: the key blob of a known-hosts
// entry, the value of a tls_pins entry; empty for none.
QByteArray entryValue(const QList<QByteArray> &lines, const QString &name, bool ssh)
{
    const QList<QByteArray> fields = findEntry(lines, name);
    if (ssh)
        return fields.size() >= 3 ? QByteArray::fromBase64(fields.at(2)) : QByteArray();
    return fields.size() >= 2 ? fields.at(1) : QByteArray();
}

// The fields of a tls_pins note line; empty for any other line.
QList<QByteArray> noteFields(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    if (!text.startsWith(certificateNote + ' '))
        return {};
    return text.simplified().split(' ');
}

// The certificate fingerprint noted beside the named server's pin; empty when
// none is noted for that very pin.
QByteArray noteFor(const QList<QByteArray> &lines, const QString &name, const QByteArray &pin)
{
    const QByteArray wanted = name.toUtf8();
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = noteFields(line);
        if (fields.size() == 4 && fields.at(1) == wanted && fields.at(2) == pin)
            return fields.at(3);
    }
    return QByteArray();
}

// What a store remembers of a server: the entry's value (empty for none) and,
// for a pinned TLS server, the certificate fingerprint noted beside it.
struct Remembered
{
    QByteArray value;
    QByteArray certificate;
};

// What a store remembers of the server; false with the reason when the store
// cannot be used.
bool rememberedEntry(bool ssh, const QString &host, int port, Remembered *remembered, QString *error)
{
    QList<QByteArray> lines;
    QMutexLocker lock(&storeLock());
    if (!readStore(ssh ? ServerIdentity::knownHostsPath() : ServerIdentity::pinsPath(), ssh, &lines, error))
        return false;
    const QString name = ssh ? sshEntryName(host, port) : pinEntryName(host, port);
    remembered->value = entryValue(lines, name, ssh);
    remembered->certificate = ssh ? QByteArray() : noteFor(lines, name, remembered->value);
    return true;
}

// Writes the store whole without the named server's lines (its entry and, in
// tls_pins, its note) and with the given lines at the end. Readable by the
// user only from the first byte on; never larger than the store is read up to.
// On failure the former file stays as it was.
bool rewrite(const QString &path, const QList<QByteArray> &lines, const QString &name, const QByteArray &added,
             QString *error)
{
    const QByteArray wanted = name.toUtf8();
    QByteArray text;
    for (const QByteArray &old : lines) {
        if (old.trimmed().isEmpty())
            continue;
        if (!isComment(old) && old.simplified().split(' ').first().split(',').contains(wanted))
            continue;
        const QList<QByteArray> note = noteFields(old);
        if (note.size() >= 2 && note.at(1) == wanted)
            continue;
        text += old + '\n';
    }
    text += added;
    // A store past its limit would refuse every connection from then on,
    // also to the servers it already knew.
    if (text.size() > storeFileLimit) {
        *error = QStringLiteral("it would grow past the %1 bytes it may hold; forget servers you no longer use "
                                "in the site manager to make room")
                     .arg(storeFileLimit);
        qWarning().noquote() << "not writing" << path << *error;
        return false;
    }
    QString reason;
    if (!FileWriter::writeWhole(path, text, &reason, 0600)) {
        *error = reason;
        qWarning().noquote() << "cannot write" << path << reason;
        return false;
    }
    return true;
}

// The store's lock against other program instances, in a folder that is the
// user's own; the caller holds storeLock().
bool lockStore(QLockFile &lock, const QString &path, QString *error)
{
    if (!checkFolder(path, true, error))
        return false;
    if (lock.tryLock(storeLockWait))
        return true;
    *error = storeProblem(path, QStringLiteral("another program kept it locked (%1)")
                                    .arg(QDir::toNativeSeparators(path + QStringLiteral(".lock"))));
    return false;
}

// The key type an SSH public key blob names in its first field.
QByteArray sshKeyType(const QByteArray &blob)
{
    if (blob.size() < 4)
        return QByteArray("ssh-unknown");
    const quint32 size = qFromBigEndian<quint32>(blob.constData());
    if (size == 0 || size > 64 || qint64(size) + 4 > blob.size())
        return QByteArray("ssh-unknown");
    return blob.mid(4, int(size));
}

// The fingerprint as ssh shows it.
QString sshFingerprint(const QByteArray &blob)
{
    QByteArray hash = QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64();
    while (hash.endsWith('='))
        hash.chop(1);
    return QStringLiteral("SHA256:") + QString::fromLatin1(hash);
}

// The key type as ssh-keygen names it ("ED25519", "ECDSA", "RSA", ...).
QString sshKeyName(const QByteArray &type)
{
    static const struct
    {
        const char *type;
        const char *name;
    } names[] = {
        { "ssh-ed25519", "ED25519" }, { "ssh-rsa", "RSA" }, { "ssh-dss", "DSA" },
        { "sk-ssh-ed25519@openssh.com", "ED25519-SK" }, { "sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK" },
    };
    for (const auto &known : names) {
        if (type == known.type)
            return QString::fromLatin1(known.name);
    }
    if (type.startsWith("ecdsa-sha2-"))
        return QStringLiteral("ECDSA");
    return QString::fromLatin1(type).toUpper();
}

// The bits of the unsigned big-endian number at offset in an SSH blob (an
// "mpint"), and offset moved past it; 0 when the blob ends first.
int mpintBits(const QByteArray &blob, int *offset)
{
    if (*offset + 4 > blob.size())
        return 0;
    const quint32 size = qFromBigEndian<quint32>(blob.constData() + *offset);
    if (size > quint32(blob.size() - *offset - 4))
        return 0;
    const QByteArray number = blob.mid(*offset + 4, int(size));
    *offset += 4 + int(size);
    int first = 0;
    while (first < number.size() && number.at(first) == 0)
        ++first;
    if (first == number.size())
        return 0;
    int bits = (number.size() - first) * 8;
    for (uchar top = uchar(number.at(first)); !(top & 0x80); top = uchar(top << 1))
        --bits;
    return bits;
}

// The key's size in bits as ssh-keygen gives it; 0 when the blob does not tell.
int sshKeyBits(const QByteArray &blob)
{
    const QByteArray type = sshKeyType(blob);
    if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com")
        return 256;
    if (type.startsWith("ecdsa-sha2-nistp") || type == "sk-ecdsa-sha2-nistp256@openssh.com")
        return type.mid(type.indexOf("nistp") + 5, 3).toInt();
    int offset = 4 + type.size();
    if (type == "ssh-rsa") {
        mpintBits(blob, &offset);   // the public exponent comes first
        return mpintBits(blob, &offset);
    }
    if (type == "ssh-dss")
        return mpintBits(blob, &offset);
    return 0;
}

QString sshKeyText(const QByteArray &blob)
{
    return sshKeyName(sshKeyType(blob)) + QStringLiteral(" key ") + sshFingerprint(blob);
}

QVariantMap sshKeyIdentity(const QByteArray &blob)
{
    QVariantMap identity;
    identity.insert(QStringLiteral("fingerprint"), sshFingerprint(blob));
    identity.insert(QStringLiteral("keyType"), sshKeyName(sshKeyType(blob)));
    identity.insert(QStringLiteral("bits"), sshKeyBits(blob));
    identity.insert(QStringLiteral("text"), sshKeyText(blob));
    return identity;
}

QString certificateText(const QByteArray &fingerprint)
{
    return QStringLiteral("certificate SHA-256 ") + QString::fromLatin1(fingerprint);
}

// What a tls_pins entry remembers, as people compare it: the certificate's
// fingerprint where it was noted, else the public key's pin.
QVariantMap tlsEntryIdentity(const Remembered &remembered)
{
    QVariantMap identity;
    if (remembered.value == authorityEntry) {
        identity.insert(QStringLiteral("authority"), true);
        identity.insert(QStringLiteral("text"), QStringLiteral("any certificate a trusted authority vouches for"));
    } else if (!remembered.certificate.isEmpty()) {
        identity.insert(QStringLiteral("fingerprint"), QString::fromLatin1(remembered.certificate));
        identity.insert(QStringLiteral("text"), certificateText(remembered.certificate));
    } else {
        identity.insert(QStringLiteral("publicKey"), QString::fromLatin1(remembered.value));
        identity.insert(QStringLiteral("text"), QStringLiteral("public key ") + QString::fromLatin1(remembered.value));
    }
    return identity;
}

// The certificate's SHA-256 fingerprint as openssl shows it: upper-case hex
// bytes joined by ":".
QByteArray certificateFingerprint(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex(':').toUpper();
}

// A certificate's name as openssl shows it ("CN = example.com, O = ..."), in
// UTF-8, with control characters escaped.
QString nameText(X509_NAME *name)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio || !name) {
        BIO_free(bio);
        return QString();
    }
    X509_NAME_print_ex(bio, name, 0, (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QString text = size > 0 && data ? QString::fromUtf8(data, int(size)) : QString();
    BIO_free(bio);
    return text;
}

QString timeText(const ASN1_TIME *time)
{
    struct tm parts = {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QString();
    const QDateTime when(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                         QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    return when.toString(Qt::ISODate);
}

QVariantMap certificateIdentity(X509 *certificate, bool vouched)
{
    const QByteArray fingerprint = certificateFingerprint(certificate);
    QVariantMap identity;
    identity.insert(QStringLiteral("fingerprint"), QString::fromLatin1(fingerprint));
    identity.insert(QStringLiteral("text"), certificateText(fingerprint));
    identity.insert(QStringLiteral("subject"), nameText(X509_get_subject_name(certificate)));
    identity.insert(QStringLiteral("issuer"), nameText(X509_get_issuer_name(certificate)));
    identity.insert(QStringLiteral("notBefore"), timeText(X509_get0_notBefore(certificate)));
    identity.insert(QStringLiteral("notAfter"), timeText(X509_get0_notAfter(certificate)));
    identity.insert(QStringLiteral("vouched"), vouched);
    return identity;
}

// Identities refused as not known yet, for trust(): what the server showed,
// by server, the latest few. Any client on any thread adds to it.
struct Offered
{
    QString key;            // scheme and entry name
    QString fingerprint;    // as the user is shown it
    QByteArray value;       // the entry: an SSH key blob, a pin or the authority mark
    QByteArray note;        // a pinned certificate's fingerprint
};

const int offeredKept = 32;

QMutex &offeredLock()
{
    static QMutex lock;
    return lock;
}

QList<Offered> &offeredIdentities()
{
    static QList<Offered> offered;
    return offered;
}

QString offeredKey(const QString &scheme, const QString &name)
{
    return scheme + QLatin1Char(' ') + name;
}

// "sha256//" and the Base64 of the SHA-256 of the certificate's public key
// (its DER SubjectPublicKeyInfo), as curl and browsers write pins.
QByteArray publicKeyPin(X509 *certificate)
{
    X509_PUBKEY *key = certificate ? X509_get_X509_PUBKEY(certificate) : nullptr;
    const int size = key ? i2d_X509_PUBKEY(key, nullptr) : 0;
    if (size <= 0)
        return QByteArray();
    QByteArray der(size, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_X509_PUBKEY(key, &out) != size)
        return QByteArray();
    return pinPrefix + QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64();
}

// A certificate vouched for must also name this host.
void requireHost(X509_VERIFY_PARAM *param, const QString &host)
{
    if (QHostAddress().setAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.toLatin1().constData());
    else
        X509_VERIFY_PARAM_set1_host(param, QUrl::toAce(host).constData(), 0);
}

// The tests' own authorities (setExtraAuthorityForTests); none in the program.
struct ExtraAuthority
{
    QMutex lock;
    X509_STORE *store = nullptr;
};

ExtraAuthority &extraAuthority()
{
    static ExtraAuthority extra;
    return extra;
}

// Whether the extra authorities vouch for the certificate being verified.
bool vouchedByExtraAuthority(X509_STORE_CTX *context, const QString &host)
{
    ExtraAuthority &extra = extraAuthority();
    QMutexLocker lock(&extra.lock);
    if (!extra.store)
        return false;
    X509_STORE_CTX *own = X509_STORE_CTX_new();
    if (!own)
        return false;
    bool vouched = false;
    if (X509_STORE_CTX_init(own, extra.store, X509_STORE_CTX_get0_cert(context), X509_STORE_CTX_get0_untrusted(context))
        == 1) {
        X509_STORE_CTX_set_default(own, "ssl_server");
        requireHost(X509_STORE_CTX_get0_param(own), host);
        vouched = X509_verify_cert(own) == 1;
    }
    X509_STORE_CTX_free(own);
    return vouched;
}

// How long the question about a server's host key types may take.
const int offerTimeout = 5000;

// The host key types the SSH library can verify; an RSA key it only checks
// with SHA-1 signatures ("ssh-rsa").
const QStringList &checkableHostKeyTypes()
{
    static const QStringList types = {
        QStringLiteral("ssh-ed25519"), QStringLiteral("ecdsa-sha2-nistp256"), QStringLiteral("ecdsa-sha2-nistp384"),
        QStringLiteral("ecdsa-sha2-nistp521"), QStringLiteral("ssh-rsa"), QStringLiteral("ssh-dss"),
    };
    return types;
}

// Whether a server offering these host key types can still show a key of
// the remembered type: an RSA key is offered under three names.
bool offersKeyOf(const QStringList &offered, const QByteArray &keyType)
{
    if (keyType == "ssh-rsa")
        return offered.contains(QStringLiteral("ssh-rsa")) || offered.contains(QStringLiteral("rsa-sha2-256"))
            || offered.contains(QStringLiteral("rsa-sha2-512"));
    return offered.contains(QString::fromLatin1(keyType));
}

QString changedText(const QString &server, const QString &what, const QString &was, const QString &now)
{
    return QStringLiteral("The identity of the server %1 has changed: %2 (remembered %3, now %4). "
                          "Someone may be pretending to be the server, so the log-in was not sent. "
                          "If the server was changed on purpose, forget its identity in the site manager "
                          "and connect again.")
        .arg(server, what, was, now);
}

} // namespace

bool ServerIdentity::apply(CURL *curl, const QString &scheme_, const QString &host_, int port_)
{
    scheme = scheme_;
    host = host_.toLower();
    port = port_;
    pending.clear();
    seen.clear();
    refused.clear();
    refusedKind = Failure::Kind::Other;
    shown.clear();
    // The library is never handed a known-hosts file: it would read whatever
    // the path names (a pipe that never ends, a link) and choose host key
    // types from it. It hands us the server's key instead.
    curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSH_HOST_PUBLIC_KEY_MD5, nullptr);
    if (scheme == QLatin1String("sftp")) {
        if (curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYFUNCTION, &ServerIdentity::sshHostKey) == CURLE_OK
            && curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYDATA, this) == CURLE_OK)
            return true;
        // A library without that hook: only a key no server has is accepted.
        curl_easy_setopt(curl, CURLOPT_SSH_HOST_PUBLIC_KEY_MD5, "00000000000000000000000000000000");
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSH_HOSTKEYDATA, nullptr);
    if (scheme != QLatin1String("ftps")) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
        return true;
    }
    // Authorities from the bundle file alone: the library then keeps them
    // loaded for the handle, where a folder of them would be read again for
    // each of a run's hundreds of data connections.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // The peer is always checked; verifyCertificate() decides between the
    // authorities and the pin, and checks the host name itself.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    const bool hooked = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ServerIdentity::sslContext) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    // A library built on another TLS library has no such hook: then only
    // certificates the authorities vouch for, for this very host, pass.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, hooked ? 0L : 2L);
    return hooked;
}

void ServerIdentity::startTransfer()
{
    refused.clear();
    refusedKind = Failure::Kind::Other;
    shown.clear();
    keyShown = false;
}

void ServerIdentity::explainFailedHandshake()
{
    if (scheme != QLatin1String("sftp") || keyShown || !refused.isEmpty())
        return;
    QString error;
    const QStringList offered = sshOfferedHostKeyTypes(host, port, offerTimeout, &error);
    if (offered.isEmpty()) {
        qDebug().noquote() << "no host key types learnt from" << serverName(host, port) << error;
        return;
    }
    Remembered remembered;
    if (!rememberedEntry(true, host, port, &remembered, &error)) {
        refuse(error);
        return;
    }
    const QByteArray &known = remembered.value;
    const QString types = offered.join(QStringLiteral(", "));
    if (!known.isEmpty() && !offersKeyOf(offered, sshKeyType(known))) {
        refuse(changedText(serverName(host, port),
                           QStringLiteral("it no longer offers the kind of SSH host key it showed before"),
                           sshKeyText(known), QStringLiteral("host keys of the types %1").arg(types)));
        return;
    }
    for (const QString &type : offered) {
        if (checkableHostKeyTypes().contains(type))
            return;   // a failure of another kind: the library's words stand
    }
    refuse(QStringLiteral("The server %1 offers only SSH host keys of the types %2, which this program cannot check, "
                          "so the log-in was not sent. Ask the host for an Ed25519 or ECDSA host key, or for "
                          "ssh-rsa signatures.")
               .arg(serverName(host, port), types));
}

bool ServerIdentity::commit()
{
    if (pending.isEmpty())
        return true;
    const bool ssh = scheme == QLatin1String("sftp");
    const QString path = ssh ? knownHostsPath() : pinsPath();
    const QString name = ssh ? sshEntryName(host, port) : pinEntryName(host, port);
    const QByteArray value = pending;
    const QByteArray before = seen;
    pending.clear();
    seen.clear();

    QMutexLocker lock(&storeLock());
    QLockFile fileLock(path + QStringLiteral(".lock"));
    QList<QByteArray> lines;
    QString error;
    if (!lockStore(fileLock, path, &error) || !readStore(path, ssh, &lines, &error)) {
        refuse(error);
        return false;
    }
    const QByteArray now = entryValue(lines, name, ssh);
    if (now == value)
        return true;
    // Another connection (or program instance) changed what is remembered
    // for this server while this log-in ran: one of the two is not the server.
    if (now != before) {
        Remembered was { now, ssh ? QByteArray() : noteFor(lines, name, now) };
        refuse(changedText(serverName(host, port),
                           QStringLiteral("another identity was remembered for it while this log-in ran"),
                           ssh ? sshKeyText(now) : tlsEntryIdentity(was).value(QStringLiteral("text")).toString(),
                           ssh ? sshKeyText(value) : tlsEntryIdentity({ value, QByteArray() }).value(QStringLiteral("text")).toString()));
        return false;
    }
    const QByteArray line = ssh ? name.toUtf8() + ' ' + sshKeyType(value) + ' ' + value.toBase64()
                                : name.toUtf8() + ' ' + value;
    if (!rewrite(path, lines, name, line + '\n', &error)) {
        refuse(QStringLiteral("The identity of the server %1 could not be stored in %2 (%3), so the connection "
                              "is not used: without it a server that changes later could not be told apart. "
                              "Free some disk space or put the file right, then connect again.")
                   .arg(serverName(host, port), QDir::toNativeSeparators(path), error));
        return false;
    }
    return true;
}

bool ServerIdentity::trust(const QString &scheme, const QString &host_, int port, const QString &fingerprint,
                           QString *error)
{
    const QString host = host_.toLower();
    const bool ssh = scheme == QLatin1String("sftp");
    if ((!ssh && scheme != QLatin1String("ftps")) || host.isEmpty() || port < 0) {
        *error = QStringLiteral("Only FTPS and SFTP servers have an identity to trust.");
        return false;
    }
    const QString path = ssh ? knownHostsPath() : pinsPath();
    const QString name = ssh ? sshEntryName(host, port) : pinEntryName(host, port);
    const QString server = serverName(host, port);
    const QString key = offeredKey(scheme, name);
    Offered offered;
    {
        QMutexLocker lock(&offeredLock());
        for (const Offered &candidate : qAsConst(offeredIdentities())) {
            if (candidate.key == key)
                offered = candidate;
        }
    }
    // Only the very identity the user was shown: never one the caller made up.
    // (An answer given twice finds it remembered already.)
    if (offered.key.isEmpty() || fingerprint.isEmpty() || offered.fingerprint != fingerprint) {
        if (!fingerprint.isEmpty() && rememberedFingerprint(scheme, host, port).endsWith(QLatin1Char(' ') + fingerprint))
            return true;
        *error = QStringLiteral("The server %1 did not show the identity %2 when it was last asked, so it is not "
                                "trusted. Connect again to see the identity it shows now.")
                     .arg(server, fingerprint.isEmpty() ? QStringLiteral("given") : fingerprint);
        return false;
    }

    QMutexLocker lock(&storeLock());
    QLockFile fileLock(path + QStringLiteral(".lock"));
    QList<QByteArray> lines;
    if (!lockStore(fileLock, path, error) || !readStore(path, ssh, &lines, error)) {
        qWarning().noquote() << *error;
        return false;
    }
    const QByteArray now = entryValue(lines, name, ssh);
    if (now == offered.value)
        return true;
    if (!now.isEmpty()) {
        // Replacing a remembered identity is for "forget" alone, asked on its own.
        *error = QStringLiteral("Another identity is remembered for the server %1 (%2), so the one it showed is "
                                "not trusted. If the server was changed on purpose, forget its identity in the "
                                "site manager first.")
                     .arg(server, ssh ? sshKeyText(now)
                                      : tlsEntryIdentity({ now, noteFor(lines, name, now) })
                                            .value(QStringLiteral("text")).toString());
        return false;
    }
    QByteArray added;
    if (ssh) {
        added = name.toUtf8() + ' ' + sshKeyType(offered.value) + ' ' + offered.value.toBase64() + '\n';
    } else {
        if (!offered.note.isEmpty())
            added = certificateNote + ' ' + name.toUtf8() + ' ' + offered.value + ' ' + offered.note + '\n';
        added += name.toUtf8() + ' ' + offered.value + '\n';
    }
    QString reason;
    if (!rewrite(path, lines, name, added, &reason)) {
        *error = QStringLiteral("The identity of the server %1 could not be stored in %2: %3. It is not trusted, "
                                "and no log-in is sent to the server.")
                     .arg(server, QDir::toNativeSeparators(path), reason);
        return false;
    }
    QMutexLocker offeredLocker(&offeredLock());
    QList<Offered> &all = offeredIdentities();
    for (int i = all.size() - 1; i >= 0; --i) {
        if (all.at(i).key == key)
            all.removeAt(i);
    }
    return true;
}

bool ServerIdentity::forget(const QString &scheme, const QString &host_, int port)
{
    const QString host = host_.toLower();
    if (host.isEmpty() || port < 0)
        return true;
    const bool ssh = scheme == QLatin1String("sftp");
    if (!ssh && scheme != QLatin1String("ftps"))
        return true;
    const QString path = ssh ? knownHostsPath() : pinsPath();
    const QString name = ssh ? sshEntryName(host, port) : pinEntryName(host, port);
    QMutexLocker lock(&storeLock());
    QLockFile fileLock(path + QStringLiteral(".lock"));
    QList<QByteArray> lines;
    QString error;
    if (!lockStore(fileLock, path, &error) || !readStore(path, ssh, &lines, &error)) {
        qWarning().noquote() << error;
        return false;
    }
    if (findEntry(lines, name).isEmpty())
        return true;
    return rewrite(path, lines, name, QByteArray(), &error);
}

QString ServerIdentity::rememberedFingerprint(const QString &scheme, const QString &host, int port)
{
    const bool ssh = scheme == QLatin1String("sftp");
    if ((!ssh && scheme != QLatin1String("ftps")) || host.isEmpty() || port < 0)
        return QString();
    Remembered remembered;
    QString error;
    if (!rememberedEntry(ssh, host.toLower(), port, &remembered, &error)) {
        qWarning().noquote() << error;
        return QString();
    }
    if (remembered.value.isEmpty())
        return QString();
    return ssh ? sshKeyText(remembered.value) : tlsEntryIdentity(remembered).value(QStringLiteral("text")).toString();
}

QString ServerIdentity::knownHostsPath()
{
    return dataFolder() + QStringLiteral("/known_hosts");
}

QString ServerIdentity::pinsPath()
{
    return dataFolder() + QStringLiteral("/tls_pins");
}

QString ServerIdentity::serverName(const QString &host, int port)
{
    return hostText(host, port);
}

void ServerIdentity::setExtraAuthorityForTests(const QString &pemPath)
{
    ExtraAuthority &extra = extraAuthority();
    QMutexLocker lock(&extra.lock);
    X509_STORE_free(extra.store);
    extra.store = nullptr;
    if (pemPath.isEmpty())
        return;
    extra.store = X509_STORE_new();
    if (extra.store && X509_STORE_load_locations(extra.store, QFile::encodeName(pemPath).constData(), nullptr) != 1) {
        qWarning().noquote() << "cannot load the authorities of" << pemPath;
        X509_STORE_free(extra.store);
        extra.store = nullptr;
    }
}

void ServerIdentity::refuse(const QString &text, Failure::Kind kind, const QVariantMap &identity)
{
    refused = text;
    refusedKind = kind;
    shown = identity;
    if (!shown.isEmpty()) {
        shown.insert(QStringLiteral("scheme"), scheme);
        shown.insert(QStringLiteral("server"), serverName(host, port));
    }
    qWarning().noquote() << refused;
}

void ServerIdentity::refuseNew(const QByteArray &value, const QByteArray &note, const QVariantMap &identity)
{
    const bool ssh = scheme == QLatin1String("sftp");
    const QString key = offeredKey(scheme, ssh ? sshEntryName(host, port) : pinEntryName(host, port));
    {
        QMutexLocker lock(&offeredLock());
        QList<Offered> &all = offeredIdentities();
        for (int i = all.size() - 1; i >= 0; --i) {
            if (all.at(i).key == key)
                all.removeAt(i);
        }
        while (all.size() >= offeredKept)
            all.removeFirst();
        all.append({ key, identity.value(QStringLiteral("fingerprint")).toString(), value, note });
    }
    QString what = identity.value(QStringLiteral("text")).toString();
    if (!ssh) {
        what += identity.value(QStringLiteral("vouched")).toBool()
            ? QStringLiteral(", which a trusted authority vouches for")
            : QStringLiteral(", which no trusted authority vouches for");
    }
    refuse(QStringLiteral("The server %1 is not trusted yet, so the log-in was not sent. It shows the %2. "
                          "Compare that with the identity your host publishes before you trust it.")
               .arg(serverName(host, port), what),
           Failure::Kind::NewIdentity, identity);
}

int ServerIdentity::sshHostKey(void *user, int, const char *key, size_t length)
{
    // The library's own key type is not trusted for the entry: the blob names it.
    auto *self = static_cast<ServerIdentity *>(user);
    if (!self)
        return CURLKHMATCH_MISMATCH;
    self->keyShown = true;
    if (!key || length == 0 || length > size_t(storeFileLimit))
        return CURLKHMATCH_MISMATCH;
    return self->checkSshKey(QByteArray(key, int(length))) ? CURLKHMATCH_OK : CURLKHMATCH_MISMATCH;
}

bool ServerIdentity::checkSshKey(const QByteArray &key)
{
    QString error;
    Remembered remembered;
    if (!rememberedEntry(true, host, port, &remembered, &error)) {
        refuse(error);
        return false;
    }
    const QByteArray &known = remembered.value;
    if (known == key)
        return true;
    QVariantMap identity = sshKeyIdentity(key);
    if (known.isEmpty()) {
        // Asked before any authentication: the user decides, not this connection.
        refuseNew(key, QByteArray(), identity);
        return false;
    }
    identity.insert(QStringLiteral("remembered"), sshKeyIdentity(known));
    refuse(changedText(serverName(host, port), QStringLiteral("its SSH host key is not the one it showed before"),
                       sshKeyText(known), sshKeyText(key)),
           Failure::Kind::Identity, identity);
    return false;
}

CURLcode ServerIdentity::sslContext(CURL *, void *context, void *user)
{
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX *>(context), &ServerIdentity::verifyCertificate, user);
    return CURLE_OK;
}

int ServerIdentity::verifyCertificate(x509_store_ctx_st *context, void *user)
{
    auto *self = static_cast<ServerIdentity *>(user);
    if (!self)
        return 0;
    requireHost(X509_STORE_CTX_get0_param(context), self->host);
    const bool vouched = X509_verify_cert(context) == 1 || vouchedByExtraAuthority(context, self->host);
    X509 *certificate = X509_STORE_CTX_get0_cert(context);
    const QByteArray pin = publicKeyPin(certificate);
    if (!pin.isEmpty() && self->checkCertificate(certificate, vouched, pin)) {
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    if (X509_STORE_CTX_get_error(context) == X509_V_OK)
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool ServerIdentity::checkCertificate(X509 *certificate, bool vouched, const QByteArray &pin)
{
    QString error;
    Remembered remembered;
    if (!rememberedEntry(false, host, port, &remembered, &error)) {
        refuse(error);
        return false;
    }
    const QByteArray &known = remembered.value;
    const QString server = serverName(host, port);
    if (known == authorityEntry && vouched)
        return true;
    if (!known.isEmpty() && known != authorityEntry) {
        if (vouched) {
            // The server has a certificate an authority vouches for now: from
            // here on it is held to that, not to its former key.
            pending = authorityEntry;
            seen = known;
            return true;
        }
        if (known == pin)
            return true;
    }
    QVariantMap identity = certificateIdentity(certificate, vouched);
    if (known.isEmpty()) {
        // Asked before the log-in: the user decides, not this connection.
        refuseNew(vouched ? authorityEntry : pin, vouched ? QByteArray() : certificateFingerprint(certificate),
                  identity);
        return false;
    }
    const QVariantMap was = tlsEntryIdentity(remembered);
    identity.insert(QStringLiteral("remembered"), was);
    // Shown in the form the remembered one can be: an entry written without
    // the certificate's fingerprint is compared by its public key.
    QString now = identity.value(QStringLiteral("text")).toString();
    if (was.contains(QStringLiteral("publicKey")))
        now = QStringLiteral("public key ") + QString::fromLatin1(pin) + QStringLiteral(" (") + now + QLatin1Char(')');
    const QString what = known == authorityEntry
        ? QStringLiteral("a trusted authority vouched for its certificate before, and none vouches for the one it "
                         "shows now")
        : QStringLiteral("its certificate's public key is not the one it showed before, and no trusted authority "
                         "vouches for the new certificate");
    refuse(changedText(server, what, was.value(QStringLiteral("text")).toString(), now), Failure::Kind::Identity,
           identity);
    return false;
}
