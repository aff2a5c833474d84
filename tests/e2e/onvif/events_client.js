'use strict';
// The npm onvif client's event loop (cam.on('event')) against the camera:
// it reads the capabilities, prints "ready", then one line per event it
// receives, "EVENT <ms since ready> <topic> <Name>=<Value>", and writes each
// raw answer body the client gets to $ONVIF_RAW_DIR/<n>.xml (the first 200);
// each answer also prints "RAW <ms since 1970>", so a test can count the
// requests of a span.
// Errors of the loop print "EVENTS_ERROR <text>". Ends after
// $ONVIF_RUN_SECONDS (60).
//
// Environment: ONVIF_NODE_MODULES (the folder npm ci filled), ONVIF_HOST,
// ONVIF_USER, ONVIF_PASS.
const fs = require('fs');
const path = require('path');

const env = process.env;
const { Cam } = require(path.join(env.ONVIF_NODE_MODULES, 'onvif'));

function out(line) {
    process.stdout.write(line + '\n');
}

function items(list) {
    if (!list)
        return [];
    const all = Array.isArray(list) ? list : [list];
    return all.map((i) => (i.$ ? i.$.Name + '=' + i.$.Value : JSON.stringify(i)));
}

let t0 = 0;
let raw = 0;
const cam = new Cam({
    hostname: env.ONVIF_HOST || '10.77.0.2',
    port: 2020,
    username: env.ONVIF_USER,
    password: env.ONVIF_PASS,
    autoconnect: false,
    timeout: 90000,
});
cam.getCapabilities((err) => {
    if (err) {
        out('FAIL getCapabilities: ' + err.message);
        process.exit(1);
    }
    t0 = Date.now();
    out('ready');
    cam.on('rawResponse', (xml) => {
        out('RAW ' + Date.now());
        if (env.ONVIF_RAW_DIR && raw < 200)
            fs.writeFileSync(path.join(env.ONVIF_RAW_DIR, ++raw + '.xml'), xml);
    });
    cam.on('eventsError', (e) => out('EVENTS_ERROR ' + (e && e.message ? e.message : String(e))));
    cam.on('event', (message) => {
        let topic = message.topic && message.topic._ ? message.topic._ : JSON.stringify(message.topic);
        topic = topic.replace(/^[^:]*:/, 'tns1:');
        const data = message.message && message.message.message && message.message.message.data;
        const simple = data ? items(data.simpleItem) : [];
        out('EVENT ' + (Date.now() - t0) + ' ' + topic + ' ' + simple.join(' '));
    });
});
setTimeout(() => process.exit(0), Number(env.ONVIF_RUN_SECONDS || 60) * 1000);
