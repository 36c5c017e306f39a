// Publishing: the host's failures, by their kind, in words that say what to do.
(function () {
    'use strict';
    var A = window.qlrApp;
    var P = A.publishing;

    P.oneLine = function (text) {
        return String(text === undefined || text === null ? '' : text)
            .replace(/<br\s*\/?>/gi, ' ').replace(/\s+/g, ' ').trim();
    };

    // The host's error texts are a message and, after "<br>", the path it was about;
    // the page names the file itself, so only the message counts.
    function hostMessage(text) {
        var t = String(text === undefined || text === null ? '' : text);
        var cut = t.search(/<br\s*\/?>/i);
        return P.oneLine(cut >= 0 ? t.slice(0, cut) : t);
    }

    // The host reports each failure with its kind ('login', 'identity', ...);
    // each kind gets words that say what to do. `fatal` kinds stop every later
    // file the same way. `action` is what was being done: 'test' for a
    // connection test, else a publish. The result's `note` is what may follow
    // the words: the server's own reply, or the host's technical text when the
    // words are only general; empty otherwise.
    A.explainError = function (text, server, file, action, kind) {
        var t = hostMessage(text);
        var where = server || 'the destination';
        var testing = action === 'test';
        var what = file && !testing ? ' ' + file : '';
        var again = testing ? 'test again' : 'publish again';
        // kind: [fatal, reason, advice, short]
        var words = {
            identity: [true, 'The identity of ' + where + ' has changed since the last connection.',
                       'This happens when a server is reinstalled or moved, but also when someone intercepts the ' +
                       'connection. If you know the server changed, use "Forget server identity" in the site manager; ' +
                       'otherwise ask your host before publishing.', 'server identity changed'],
            newidentity: [true, where + ' is not trusted yet, so no password was sent to it.',
                          'Test the connection in the site manager: it shows the server\'s identity, for you to ' +
                          'compare with the one your host publishes and trust.', 'server not trusted yet'],
            login: [true, where + ' did not accept the user name or password.',
                    'Check them in the site manager and ' + again + '.', 'user name or password not accepted'],
            tls: [true, where + ' refused the secure (TLS) connection.',
                  'If your host offers no FTPS, choose FTP or SFTP; otherwise check the port.', 'TLS refused'],
            nohost: [true, 'The server name of ' + where + ' could not be found.',
                     'Check the host name and that you are online.', 'server name not found'],
            noanswer: [false, 'No answer from ' + where + '.',
                       'Check the host and port and that you are online, then try again.', 'no answer from the server'],
            permission: [false, testing ? 'Permission problem: ' + where + ' refused access.' :
                                          'Permission problem: ' + where + ' refused to store' + (what || ' the file') + '.',
                         'Check the folder and your rights to write there.', 'permission problem'],
            space: [false, where + ' is out of disk space.', '', 'out of disk space'],
            write: [false, 'Writing' + (what || ' the file') + ' to ' + where + ' failed part way.', '',
                    'writing broke off'],
            source: [false, 'A file of the site could not be read' + (what ? ' for' + what : '') + '.', '',
                     'could not be read'],
            busy: [true, 'An earlier publishing run was still open; it has been stopped.', 'Publish again.',
                   'an earlier run was still open'],
            destination: [true, 'This destination cannot be published to.', 'Choose another folder or server.',
                          'destination refused']
        };
        function capital(s) {
            return s.charAt(0).toUpperCase() + s.slice(1);
        }
        // An FTP reply as the server wrote it starts with its three-digit code.
        var said = /^[1-5]\d\d[ -]\S/.test(t);
        // A whole sentence of the host's own (a refused identity, "No answer from
        // 127.0.0.1:21: the connection was refused ...") already names the reason.
        var sentence = !said && /^[A-Z0-9].{15,}[.!]$/.test(t);
        var note = said ? 'The server said: ' + t : '';
        // The host's sentences for these say what failed, not what to do.
        var ADVISE_AFTER_HOST = { login: true, tls: true, nohost: true, noanswer: true };
        var w = kind && Object.prototype.hasOwnProperty.call(words, kind) ? words[kind] : null;
        if (w) {
            var plain;
            if (sentence)
                plain = ADVISE_AFTER_HOST[kind] ? t + ' ' + w[2] : t;
            else
                plain = capital(w[1]) + (w[2] ? ' ' + w[2] : '');
            return { kind: kind, fatal: w[0], plain: plain, detail: t, note: note, said: said, short: w[3] };
        }
        var failed = testing ? 'The connection to ' + where + ' failed.' :
                               'Sending' + (what || ' a file') + ' to ' + where + ' failed.';
        if (sentence)
            failed = t;
        else if (!t)
            failed += ' No reason was given.';
        else if (!said)
            note = 'Details: ' + t;
        return { kind: 'other', fatal: false, plain: capital(failed), detail: t, note: note, said: said,
                 short: t.length > 90 ? t.slice(0, 88) + '…' : (t || 'failed') };
    };

    P.plural = function (n, one, many) {
        return n + ' ' + (n === 1 ? one : many);
    };
})();
