'use strict';
// The npm onvif client as a test peer of the camera, for any ONVIF driver
// script of these tests:
//
//   const cam = require('./cam');
//   cam.main(async () => {
//     const c = cam.camera({ user: true });          // autoconnect off
//     const { data } = await cam.call(c, 'getDeviceInformation');
//     cam.out('model', data.model);
//   });
//
// Every raw reply the client receives (HTTP bodies and discovery datagrams)
// goes through xmllint before the client parses it; a reply that is not
// well-formed XML ends the run with FAIL. Replies are also written, numbered,
// to $ONVIF_RAW_DIR when it is set.
//
// Environment: ONVIF_NODE_MODULES (the folder `npm ci` filled, see
// npm_setup.sh), ONVIF_HOST (10.77.0.2), ONVIF_PORT (2020), ONVIF_USER and
// ONVIF_PASS (the account of camera({user: true})), ONVIF_NODE_TIMEOUT
// (seconds for the whole run, 30).
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const env = process.env;
let rawCount = 0;

function fail(msg) {
    process.stdout.write('FAIL ' + msg + '\n');
    process.exit(1);
}

function out(key, value) {
    process.stdout.write(key + ' ' + (typeof value === 'string' ? value : JSON.stringify(value)) + '\n');
}

let lib = null;
function onvif() {
    if (lib)
        return lib;
    const dir = env.ONVIF_NODE_MODULES;
    if (!dir)
        fail('ONVIF_NODE_MODULES is not set');
    try {
        lib = require(path.join(dir, 'onvif'));
    } catch (e) {
        fail('the npm onvif client is not installed in ' + dir + ' (did npm ci fail?): ' + e.message);
    }
    const version = require(path.join(dir, 'onvif', 'package.json')).version;
    if (!/^0\.8\./.test(version))
        fail('npm onvif ' + version + ' installed, 0.8.x expected');
    return lib;
}

// Lints one raw reply; `what` names it in the failure. An empty body (a
// bare HTTP status) is recorded but has nothing to lint.
function lint(xml, what) {
    rawCount++;
    if (env.ONVIF_RAW_DIR)
        fs.writeFileSync(path.join(env.ONVIF_RAW_DIR, 'raw-' + process.pid + '-' + rawCount + '.xml'), xml);
    if (xml === '')
        return;
    try {
        execFileSync('xmllint', ['--noout', '-'], { input: xml, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (e) {
        fail('xmllint on ' + what + ': ' + String(e.stderr || e.message).trim() + '\n' + xml);
    }
}

// A Cam that does not connect by itself. opts.user adds ONVIF_USER and
// ONVIF_PASS; other fields go to the Cam as they are.
function camera(opts) {
    const o = Object.assign({}, opts || {});
    const withUser = o.user;
    delete o.user;
    const options = Object.assign({
        hostname: env.ONVIF_HOST || '10.77.0.2',
        port: Number(env.ONVIF_PORT || 2020),
        timeout: 5000,
        autoconnect: false,
    }, withUser ? { username: env.ONVIF_USER, password: env.ONVIF_PASS } : {}, o);
    const c = new (onvif().Cam)(options);
    c.on('rawResponse', (xml, status) => lint(xml, 'the reply (HTTP ' + status + ')'));
    return c;
}

// Calls a Cam method whose callback is (err, data, xml); resolves to
// { data, xml } or rejects with the error, its xml attached.
function call(c, method, ...args) {
    return new Promise((resolve, reject) => {
        c[method](...args, (err, data, xml) => {
            if (err) {
                const e = err instanceof Error ? err : new Error(String(err));
                e.xml = xml;
                reject(e);
            } else {
                resolve({ data, xml });
            }
        });
    });
}

// Like call, for a call that must fail: resolves to the error.
async function refused(c, method, ...args) {
    try {
        await call(c, method, ...args);
    } catch (e) {
        return e;
    }
    fail(method + ' succeeded, a refusal was expected');
}

// Discovery.probe with resolve off; resolves to the matches (the client's
// parsed ProbeMatches), each datagram linted.
function probe(opts) {
    const d = onvif().Discovery;
    const onDevice = (_cam, rinfo, xml) => lint(xml, 'the ProbeMatch from ' + rinfo.address);
    d.on('device', onDevice);
    return new Promise((resolve) => {
        d.probe(Object.assign({ resolve: false, timeout: 2000 }, opts || {}), (err, cams) => {
            d.removeListener('device', onDevice);
            if (err && !(Array.isArray(err) && cams && cams.length))
                fail('probe: ' + (Array.isArray(err) ? err.map(String).join('; ') : String(err)));
            resolve(cams || []);
        });
    });
}

// Runs the driver's body under a time limit; an exception ends it with FAIL.
function main(body) {
    const secs = Number(env.ONVIF_NODE_TIMEOUT || 30);
    const timer = setTimeout(() => fail('no end after ' + secs + ' s'), secs * 1000);
    Promise.resolve()
        .then(body)
        .then(() => {
            clearTimeout(timer);
            process.exit(0);
        })
        .catch((e) => fail((e && e.stack) || String(e)));
}

module.exports = { onvif, camera, call, refused, probe, main, out, fail, lint };
