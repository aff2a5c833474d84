// npm onvif as a media client: connects (GetSystemDateAndTime, GetServices,
// GetProfiles, GetVideoSources), then asks each profile's RTSP address.
// Prints one JSON object: {media2, profiles: [{token, encoder, width,
// height, uri}], sources, actions (the request elements sent, in order)}.
// With a fourth argument "setenc PROFILE" it instead sets the main encoder
// to 1280x720, 15 fps, 1000 kbit/s with that H.264 profile and prints
// {error} or {width, height} of the configuration read back. Usage: node media_connect.js HOST USER PASSWORD
'use strict';
const { Cam } = require('onvif');

const [host, username, password] = process.argv.slice(2);
const timer = setTimeout(() => { console.error('timed out'); process.exit(2); }, 20000);

const actions = [];
const cam0 = new Cam({ hostname: host, port: 2020, username, password, timeout: 10000, autoconnect: false });
cam0.on('rawRequest', (body) => {
    const m = /<(?:s|soap|env):Body[^>]*>\s*<([A-Za-z0-9:]+)[\s>\/]/.exec(body || '');
    const ns = /xmlns="([^"]+)"/.exec(body.slice(m ? m.index : 0)) || [];
    actions.push((ns[1] || '') + ' ' + (m ? m[1] : '?'));
    // ONVIF_DUMP_DIR: each request envelope as a file (fuzz seeds).
    if (process.env.ONVIF_DUMP_DIR)
        require('fs').writeFileSync(process.env.ONVIF_DUMP_DIR + '/req-' + actions.length + '.xml', body);
});
cam0.connect(function (err) {
    if (err) {
        console.error('connect: ' + (err.message || err));
        process.exit(1);
    }
    const cam = this;
    if (process.argv[5] === 'setenc') {
        cam.setVideoEncoderConfiguration({
            token: 'main', name: 'VideoEncoder_1', encoding: 'H264', resolution: { width: 1280, height: 720 }, quality: 4,
            rateControl: { frameRateLimit: 15, encodingInterval: 1, bitrateLimit: 1000 },
            H264: { govLength: 25, profile: process.argv[6] || 'Main' },
        }, (e, conf) => {
            clearTimeout(timer);
            const res = (conf && conf.resolution) || {};
            console.log(JSON.stringify(e ? { error: String(e.message || e) } : { width: res.width, height: res.height }));
            process.exit(0);
        });
        return;
    }
    const out = { media2: !!cam.media2Support, sources: (cam.videoSources || []).length, profiles: [], actions };
    const profiles = cam.profiles || [];
    let left = profiles.length;
    if (!left) {
        console.log(JSON.stringify(out));
        process.exit(0);
    }
    profiles.forEach((p, i) => {
        const enc = p.videoEncoderConfiguration || {};
        const res = enc.resolution || {};
        out.profiles[i] = { token: p.$ && p.$.token, encoder: enc.$ && enc.$.token, width: res.width, height: res.height };
        cam.getStreamUri({ protocol: 'RTSP', profileToken: p.$.token }, (e, stream) => {
            out.profiles[i].uri = e ? 'error: ' + (e.message || e) : stream.uri;
            if (!--left) {
                clearTimeout(timer);
                console.log(JSON.stringify(out));
                process.exit(0);
            }
        });
    });
});
