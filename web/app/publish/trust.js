// Publishing: a server not trusted yet is shown as hosts show it and asked about
// before any password goes to it.
(function () {
    'use strict';
    var B = window.Bridge, A = window.qlrApp, $ = A.$, el = A.el;
    var P = A.publishing;

    var asked = null;     // the answer the open question waits for

    // "2026-03-02T08:05:09Z" as people read it.
    function when(iso) {
        var m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)Z$/.exec(String(iso || ''));
        return m ? m[1] + ' ' + m[2] + ' UTC' : String(iso || 'unknown');
    }

    // The identity field by field, in the words and forms hosts publish it in:
    // ssh-keygen's key type and fingerprint, openssl's certificate fingerprint.
    // A third item marks the fingerprint, which is shown as code.
    P.identityRows = function (identity) {
        if (identity.keyType) {
            return [['SSH host key', identity.keyType + (identity.bits ? ' (' + identity.bits + ' bits)' : '')],
                    ['Fingerprint', identity.fingerprint, true]];
        }
        return [['Certificate fingerprint (SHA-256)', identity.fingerprint, true],
                ['Issued to', identity.subject || 'no name'],
                ['Issued by', identity.issuer || 'no name'],
                ['Valid', 'from ' + when(identity.notBefore) + ' to ' + when(identity.notAfter)],
                ['Trusted authority', identity.vouched ? 'A trusted authority vouches for this certificate.' :
                                      'No trusted authority vouches for this certificate (it may be self-signed).']];
    };

    // What the user is told once an identity is trusted.
    P.trustedText = function (server, identity) {
        return 'You trusted the identity of ' + server + ': ' + identity + '. It is remembered from now on.';
    };

    function answer(trusted, reason) {
        var done = asked;
        asked = null;
        A.closeModal($('#identity'));
        if (done)
            done(trusted, reason || '');
    }

    // Asks whether to trust the identity a server not trusted yet showed for
    // `location`; `done(trusted, reason)` follows the answer: true once the host
    // remembers it, false for Cancel or with the reason the host could not.
    P.askTrust = function (location, identity, done) {
        var loc = A.parseLocation(location);
        var server = loc ? P.serverName(loc) : 'the server';
        asked = done;
        A.setBreakableText($('#identity-text'),
                           'This computer has not connected to ' + server + ' before. Before your user name and ' +
                           'password are sent, compare the server\'s identity with the one your host publishes:');
        var list = A.clear($('#identity-details'));
        P.identityRows(identity).forEach(function (row) {
            list.appendChild(el('dt', { text: row[0] }));
            list.appendChild(el('dd', { text: row[1], className: row[2] ? 'code' : '' }));
        });
        $('#identity-advice').textContent = 'If they differ, or you cannot compare them, choose Cancel: someone may ' +
                                            'be pretending to be the server.';
        $('#btn-identity-cancel').onclick = function () { answer(false); };
        $('#btn-identity-trust').onclick = function () {
            var ok = false, reason = '';
            B.trustFtpIdentity(location, identity.fingerprint, function (yes) { ok = yes; });
            if (!ok && B.lastError)
                B.lastError(function (t) { reason = t; });
            answer(ok, ok ? '' : reason || 'The identity could not be kept, so it is not trusted.');
        };
        A.openModal($('#identity'), {
            cancel: function () { answer(false); },
            // Cancel is where the question starts: trusting takes a deliberate choice.
            initial: function () { return $('#btn-identity-cancel'); }
        });
    };

    // A question nobody waits for any more (its dialog closed) goes without an answer.
    P.dropTrustQuestion = function () {
        if (!asked)
            return;
        asked = null;
        A.closeModal($('#identity'));
    };
})();
