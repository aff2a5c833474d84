'use strict';
// The imaging and PTZ services as the npm onvif client sees them. The client
// learns the services' addresses from getServices(true) (it addresses PTZ
// only when the camera lists it), then runs one step, printing "key value"
// lines for the shell test; a refused call prints "error <message>".
//
//   node ptz.js imaging                getImagingSettings of raw_vs1
//   node ptz.js brightness N           setImagingSettings {brightness: N}
//   node ptz.js nodes                  getNodes and getConfigurations
//   node ptz.js absolute | continuous | stop | status | setpreset | presets
//               | gotopreset | removepreset | gotohome | sethome
const cam = require('./cam');
const { out, call } = cam;

const PROFILE = 'profile_1';

function text(v) {
    return v && typeof v === 'object' && '_' in v ? v._ : v;
}

// A member whatever case the client's name processing gave its first letter.
function pick(o, name) {
    const k = o && Object.keys(o).find((key) => key.toLowerCase() === name.toLowerCase());
    if (k === undefined)
        cam.fail('no ' + name + ' in ' + JSON.stringify(o));
    return o[k];
}

function range(space, axis) {
    const r = pick(space, axis);
    return pick(r, 'min') + ' ' + pick(r, 'max');
}

async function run(c, method, ...args) {
    try {
        return await call(c, method, ...args);
    } catch (e) {
        out('error', String(e.message).split('\n')[0]);
        return null;
    }
}

const steps = {
    async imaging(c) {
        const r = await run(c, 'getImagingSettings', { token: 'raw_vs1' });
        if (r)
            for (const k of ['brightness', 'colorSaturation', 'contrast', 'sharpness'])
                out(k, String(r.data[k]));
    },
    async brightness(c, v) {
        if (await run(c, 'setImagingSettings', { token: 'raw_vs1', brightness: Number(v) }))
            out('set', 'ok');
    },
    async nodes(c) {
        const n = await run(c, 'getNodes');
        if (!n)
            return;
        for (const [token, node] of Object.entries(n.data)) {
            out('node', token + ' ' + node.name);
            const spaces = pick(node, 'supportedPTZSpaces');
            const abs = pick(spaces, 'absolutePanTiltPositionSpace');
            out('pan', range(abs, 'xRange'));
            out('tilt', range(abs, 'yRange'));
            out('zoom', range(pick(spaces, 'absoluteZoomPositionSpace'), 'xRange'));
            out('presets', String(pick(node, 'maximumNumberOfPresets')));
        }
        const cf = await run(c, 'getConfigurations');
        if (!cf)
            return;
        for (const [name, conf] of Object.entries(cf.data)) {
            // The client keys configurations by name and folds the limits'
            // range into panTiltLimits.
            out('configuration', pick(conf, 'token') + ' ' + name + ' ' + pick(conf, 'nodeToken') + ' ' + pick(conf, 'useCount'));
            const r = pick(conf, 'panTiltLimits');
            out('limits', range(r, 'xRange') + ' ' + range(r, 'yRange'));
            out('timeout', String(pick(conf, 'defaultPTZTimeout')));
        }
    },
    async absolute(c) {
        if (await run(c, 'absoluteMove', { profileToken: PROFILE, x: 0.1, y: 0.2, zoom: 0.5 }))
            out('moved', 'ok');
    },
    async continuous(c) {
        if (await run(c, 'continuousMove', { profileToken: PROFILE, x: 0.5, y: -0.25, zoom: 0, timeout: 3000 }))
            out('moved', 'ok');
    },
    async stop(c) {
        if (await run(c, 'stop', { profileToken: PROFILE, panTilt: true, zoom: false }))
            out('stopped', 'ok');
    },
    async status(c) {
        const r = await run(c, 'getStatus', { profileToken: PROFILE });
        if (!r)
            return;
        out('position', r.data.position.x + ' ' + r.data.position.y + ' ' + r.data.position.zoom);
        out('move', text(r.data.moveStatus.panTilt) + ' ' + text(r.data.moveStatus.zoom));
    },
    async setpreset(c) {
        const r = await run(c, 'setPreset', { profileToken: PROFILE, presetName: 'door' });
        if (r)
            out('token', String(text(r.data[0].setPresetResponse[0].presetToken[0])));
    },
    async presets(c) {
        const r = await run(c, 'getPresets', { profileToken: PROFILE });
        if (r)
            for (const [name, token] of Object.entries(r.data))
                out('preset', token + ' ' + name);
    },
    async gotopreset(c) {
        if (await run(c, 'gotoPreset', { profileToken: PROFILE, preset: '3' }))
            out('moved', 'ok');
    },
    async removepreset(c) {
        if (await run(c, 'removePreset', { profileToken: PROFILE, presetToken: '3' }))
            out('removed', 'ok');
    },
    async gotohome(c) {
        if (await run(c, 'gotoHomePosition', { profileToken: PROFILE, speed: { x: 0.5, y: 0.5, zoom: 1 } }))
            out('moved', 'ok');
    },
    async sethome(c) {
        if (await run(c, 'setHomePosition', { profileToken: PROFILE }))
            out('set', 'ok');
    },
};

cam.main(async () => {
    const [step, ...args] = process.argv.slice(2);
    if (!steps[step])
        cam.fail('unknown step ' + step);
    const c = cam.camera({ user: true });
    await call(c, 'getServices', true);
    out('ptz_uri', c.uri && c.uri.ptz ? c.uri.ptz.href : 'none');
    await steps[step](c, ...args);
});
