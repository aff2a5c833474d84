'use strict';
// npm onvif as a still-picture client: connects (media2 when the camera
// offers it), asks the first profile's snapshot address with getSnapshotUri,
// then fetches that address with HTTP Digest (the challenge's realm and
// nonce, MD5 without qop) and writes the picture to OUT. Prints one JSON
// object: {media2, uri, challenge (status of the first fetch), status,
// type, bytes}.
//
// Usage: node snapshot.js HOST USER PASSWORD OUT (NODE_PATH: the npm folder)
const crypto = require('crypto');
const fs = require('fs');
const { Cam } = require('onvif');

const [host, username, password, outFile] = process.argv.slice(2);
const timer = setTimeout(() => { console.error('timed out'); process.exit(2); }, 20000);
const md5 = (t) => crypto.createHash('md5').update(t).digest('hex');

function param(header, name) {
    const m = new RegExp(name + '="([^"]*)"').exec(header || '');
    return m ? m[1] : '';
}

async function fetchDigest(uri) {
    const first = await fetch(uri);
    await first.arrayBuffer();
    const challenge = first.headers.get('www-authenticate') || '';
    const realm = param(challenge, 'realm');
    const nonce = param(challenge, 'nonce');
    const path = new URL(uri).pathname;
    const response = md5(md5(username + ':' + realm + ':' + password) + ':' + nonce + ':' + md5('GET:' + path));
    const auth = 'Digest username="' + username + '", realm="' + realm + '", nonce="' + nonce + '", uri="' + path +
        '", response="' + response + '"';
    const second = await fetch(uri, { headers: { Authorization: auth } });
    const body = Buffer.from(await second.arrayBuffer());
    return { challenge: first.status, scheme: challenge.split(' ')[0], status: second.status,
             type: second.headers.get('content-type'), body };
}

const cam = new Cam({ hostname: host, port: 2020, username, password, timeout: 10000, autoconnect: false });
cam.connect(function (err) {
    if (err) {
        console.error('connect: ' + (err.message || err));
        process.exit(1);
    }
    const token = (this.profiles && this.profiles[0] && this.profiles[0].$.token) || 'profile_1';
    this.getSnapshotUri({ profileToken: token }, (e, res) => {
        if (e) {
            console.error('getSnapshotUri: ' + (e.message || e));
            process.exit(1);
        }
        fetchDigest(res.uri).then((r) => {
            fs.writeFileSync(outFile, r.body);
            clearTimeout(timer);
            console.log(JSON.stringify({ media2: !!this.media2Support, uri: res.uri, challenge: r.challenge,
                                         scheme: r.scheme, status: r.status, type: r.type, bytes: r.body.length }));
            process.exit(0);
        }, (fe) => {
            console.error('fetch: ' + (fe.message || fe));
            process.exit(1);
        });
    });
});
