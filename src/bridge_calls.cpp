/*
 * Builds the script text the host sends to the page. jsEscape makes any text fit inside a quoted
 * literal, and pageCall wraps a callback name and its arguments either as quoted literals or as
 * one JSON apply call. pageCallBase64 writes bytes straight in as a single Base64 literal, and the
 * Bridge slots here emit the built text through jsChanged.
 */
#include "bridge.h"

#include "json.h"

QString jsEscape(const QString &text)
{
    // Safe inside single- and double-quoted literals alike: the page reads back
    // exactly the text given. U+2028 and U+2029 end a line in script source.
    QString out = text;
    // Backslashes are escaped first; otherwise the backslashes added for quotes and line ends
    // below would be doubled.
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    out.replace(QLatin1String("\""), QLatin1String("\\\""));
    out.replace(QLatin1String("'"), QLatin1String("\\'"));
    out.replace(QLatin1String("\n"), QLatin1String("\\n"));
    out.replace(QLatin1String("\r"), QLatin1String("\\r"));
    out.replace(QChar(0x2028), QLatin1String("\\u2028"));
    out.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return out;
}

QString pageCall(const QString &callback, const QVariantList &arguments, CallForm form, bool statement)
{
    const QString head = QStringLiteral("Bridge.") + callback;
    if (form == CallForm::Apply)
        return head + QStringLiteral(".apply(Bridge,") + QString::fromUtf8(jsonSerialize(QVariant(arguments)))
            + QStringLiteral(");");
    const QChar quote = form == CallForm::SingleQuoted ? QLatin1Char('\'') : QLatin1Char('"');
    QStringList literals;
    for (const QVariant &argument : arguments)
        literals << quote + jsEscape(argument.toString()) + quote;
    return head + QLatin1Char('(') + literals.join(QStringLiteral(", ")) + QLatin1Char(')')
        + (statement ? QStringLiteral(";") : QString());
}

QString pageCallBase64(const QString &callback, const QByteArray &bytes)
{
    const QString head = QStringLiteral("Bridge.") + callback + QStringLiteral("(\"");
    const QLatin1String tail("\")");
    // Each chunk is a multiple of 3 bytes, so its Base64 has no padding and the pieces join into
    // the Base64 of all bytes: 196608 bytes become 262144 characters.
    const int chunk = 3 * 65536;
    QString js;
    // (n + 2) / 3 * 4 is the exact Base64 length, for example 4 bytes give 8 characters.
    js.reserve(head.size() + int((qint64(bytes.size()) + 2) / 3 * 4) + tail.size());
    js += head;
    for (int offset = 0; offset < bytes.size(); offset += chunk)
        js += QLatin1String(QByteArray::fromRawData(bytes.constData() + offset, qMin(chunk, bytes.size() - offset)).toBase64());
    js += tail;
    return js;
}

void Bridge::callJsCallback(const QString &name, const QVariantList &args)
{
    // The apply form passes the arguments as JSON, so numbers, lists and maps reach the callback
    // with their types instead of as strings.
    emit jsChanged(pageCall(name, args, CallForm::Apply));
}

void Bridge::emitScreenReady(QString url)
{
    emit jsChanged(pageCall(QStringLiteral("_screenReady"), { url }, CallForm::SingleQuoted));
}
