'use strict';
// The device service and discovery as the npm onvif client sees them. One
// step a run, its results printed as "key value" lines for the shell test:
//
//   node device.js probe           Discovery.probe({resolve: false})
//   node device.js time            getSystemDateAndTime, no credentials
//   node device.js services        getServices(true)
//   node device.js info            getDeviceInformation (ONVIF_USER)
//   node device.js settime YEARS   setSystemDateAndTime Manual, YEARS ahead
//   node device.js newcam          a new Cam: the camera's time first, then
//                                  getDeviceInformation
const cam = require('./cam');
const { out, call } = cam;

function text(v) {
    // The client keeps an element's text as a string, or as {_: text} when
    // the element has attributes.
    return v && typeof v === 'object' && '_' in v ? v._ : v;
}

async function probe() {
    const matches = await cam.probe();
    out('count', String(matches.length));
    for (const m of matches) {
        const pm = m.probeMatches.probeMatch;
        out('address', text(pm.endpointReference.address));
        out('xaddrs', text(pm.XAddrs));
        out('types', text(pm.types));
        out('scopes', text(pm.scopes));
    }
}

async function time() {
    const c = cam.camera();
    const { data } = await call(c, 'getSystemDateAndTime');
    out('time', data.toISOString());
}

async function services() {
    const c = cam.camera();
    const { data } = await call(c, 'getServices', true);
    out('count', String(data.length));
    for (const s of data) {
        const v = s.version || {};
        // A service's Capabilities element, empty for imaging (no attributes).
        const caps = s.capabilities && typeof s.capabilities === 'object' && 'capabilities' in s.capabilities;
        out('service', [s.namespace, s.XAddr, v.major + '.' + v.minor, caps ? 'caps' : 'nocaps'].join(' '));
    }
    out('media2', String(c.media2Support));
}

function printInfo(data) {
    for (const k of ['manufacturer', 'model', 'firmwareVersion', 'serialNumber', 'hardwareId'])
        out(k, String(data[k]));
}

async function info() {
    const c = cam.camera({ user: true });
    const { data } = await call(c, 'getDeviceInformation');
    printInfo(data);
}

async function settime(years) {
    const c = cam.camera({ user: true });
    const when = new Date();
    when.setUTCFullYear(when.getUTCFullYear() + years);
    // The client reads the clock back after the set.
    const { data } = await call(c, 'setSystemDateAndTime', { dateTimeType: 'Manual', dateTime: when, daylightSavings: false });
    out('set', when.toISOString());
    out('time', data.toISOString());
}

async function newcam() {
    const c = cam.camera({ user: true });
    // Without the camera's time the token is made on the host's clock.
    const e = await cam.refused(c, 'getDeviceInformation');
    out('before', /NotAuthorized/i.test(e.message + (e.xml || '')) ? 'NotAuthorized' : e.message);
    const { data: t } = await call(c, 'getSystemDateAndTime');
    out('time', t.toISOString());
    const { data } = await call(c, 'getDeviceInformation');
    printInfo(data);
}

const steps = { probe, time, services, info, newcam, settime: () => settime(Number(process.argv[3] || 2)) };
const step = steps[process.argv[2]];
if (!step)
    cam.fail('usage: device.js ' + Object.keys(steps).join('|'));
cam.main(step);
