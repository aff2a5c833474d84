#!/usr/bin/python3
"""Scenarios against a running camera's HTTP streaming server (port 8800 on
loopback), driven with hs_client. Usage: hs_e2e.py CASE WORKDIR ROOT.
Prints what it checked; exit status 1 on a failed check."""

import json
import os
import re
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import decode_check  # noqa: E402
import hs_client as hc  # noqa: E402

HOST, PORT = "127.0.0.1", 8800
USER = "admin"
# root's stored credential (the factory default of docs/product-data.md)
CRED = "5C0FFEE1D2E3F40516273849AB5CDE6F708192A3B4C5D6E7F8091A2B3C4D5E6F"
PREVIEW_HD = {"preview": {"channels": [0], "resolutions": ["HD"], "audio": ["default"]}}
PREVIEW_VGA = {"preview": {"channels": [0], "resolutions": ["VGA"], "audio": ["default"]}}


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)
    print("ok:", what)


def login(port=PORT):
    s = hc.Session(HOST, port)
    status = s.login(USER, CRED)
    check(status == 200, "login answered 200 (got %s)" % status)
    return s


def response(s, timeout=10):
    return s.read_json(timeout, want=lambda m: m.get("type") == "response")


def start(s, params):
    seq = s.request("get", params)
    r = response(s)
    check(r["seq"] == seq, "response to seq %d" % seq)
    return r["params"]["error_code"]


def collect_media(s, seconds, max_parts=100000):
    """Decrypted TS of the media parts for `seconds`; the first part's headers."""
    data = bytearray()
    first = None
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end and n < max_parts:
        p = s.read_part(10)
        if p.content_type != "video/mp2t":
            continue
        if first is None:
            first = p
        data += s.media_payload(p)
        n += 1
    return bytes(data), first, n


def pes_payloads(ts, pid):
    """Payloads of the PES on `pid` (headers removed)."""
    out = []
    cur = None
    for i in range(0, len(ts) - 187, 188):
        pkt = ts[i:i + 188]
        if pkt[0] != 0x47:
            continue
        p = ((pkt[1] & 0x1F) << 8) | pkt[2]
        if p != pid:
            continue
        afc = (pkt[3] >> 4) & 3
        off = 4
        if afc & 2:
            off += 1 + pkt[4]
        if not afc & 1 or off >= 188:
            continue
        payload = pkt[off:]
        if pkt[1] & 0x40:
            if cur is not None:
                out.append(bytes(cur))
            hl = payload[8]
            cur = bytearray(payload[9 + hl:])
        elif cur is not None:
            cur += payload
    if cur is not None:
        out.append(bytes(cur))
    return out


def alaw_decode(b):
    b ^= 0x55
    t = (b & 0x0F) << 4
    seg = (b & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if b & 0x80 else -t


def dominant_hz(samples, rate=8000):
    """Frequency from zero crossings (a clean tone)."""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings * rate / 2.0 / len(samples)


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name,codec_tag,id",
                          "-of", "json", path], capture_output=True, text=True)
    return json.loads(out.stdout or "{}").get("streams", [])


def case_preview(work, root, codec="h264"):
    s = hc.Session(HOST, PORT)
    check(s.post() == 401, "first POST answered 401")
    ch = s.headers["www-authenticate"]
    check(re.fullmatch(r'Digest realm="ORVA IP-Camera",algorithm="MD5",encrypt_type="3",qop="auth",'
                       r'nonce="[0-9a-f]{32}",opaque="31415926535897932384626433"', ch) is not None,
          "challenge " + ch)
    s.challenge = s.parse_challenge(ch)
    check(s.post(s.digest(USER, CRED)) == 200, "Digest POST answered 200")
    check(s.headers.get("content-type") == "multipart/mixed;boundary=--device-stream-boundary--",
          "multipart reply")
    check("key-exchange" in s.headers, "Key-Exchange present")
    s.set_key(CRED)
    check(start(s, PREVIEW_HD) == 0, "main preview accepted")
    ts, first, n = collect_media(s, 6)
    check(n > 20, "%d media parts" % n)
    check(first.header("x-if-encrypt") == "1", "media parts encrypted")
    check(first.header("x-data-sequence") == "0", "first part has sequence 0")
    # The first part starts a key frame: (interval marker,) key-frame
    # marker, PAT and PMT before the video.
    head = s.media_payload(first)
    pids = [((head[i + 1] & 0x1F) << 8) | head[i + 2] for i in range(0, min(len(head), 5 * 188), 188)]
    kinds = [head[i + 4] for i in range(0, min(len(head), 5 * 188), 188)]
    k = 1 if pids[0] == 0x1FFF and kinds[0] == 0 else 0
    check(pids[k] == 0x1FFF and kinds[k] == 1 and pids[k + 1] == 0 and pids[k + 2] == 0x12 and pids[k + 3] == 0x44,
          "first part opens with a key-frame marker, PAT, PMT and video (%s)" % [hex(p) for p in pids])
    path = os.path.join(work, "preview.ts")
    with open(path, "wb") as f:
        f.write(ts)
    streams = ffprobe(path)
    by_id = {st.get("id"): st for st in streams}
    check(by_id.get("0x44", {}).get("codec_name") == codec, "video %s on PID 0x44 (%s)" % (codec, streams))
    check(by_id.get("0x45", {}).get("codec_tag") == "0x0090", "stream type 0x90 on PID 0x45")
    why = decode_check.check(path, video_only=True)
    check(why is None, "the video passes the decode check: %s" % why)
    audio = b"".join(pes_payloads(ts, 0x45))
    check(len(audio) > 8000, "%d bytes of audio" % len(audio))
    samples = [alaw_decode(b) for b in audio[:16000]]
    hz = dominant_hz(samples)
    check(abs(hz - 1000) < 60, "audio decodes as A-law to the %.0f Hz microphone tone" % hz)
    s.close()


def case_limits(work, root):
    a, b, c = login(), login(), login()
    check(start(a, PREVIEW_HD) == 0, "first main preview")
    check(start(b, PREVIEW_HD) == 0, "second main preview")
    check(start(c, PREVIEW_HD) == -52405, "third main preview answers -52405")
    t1, t2 = login(), login()
    check(start(t1, {"talk": {"mode": "half_duplex"}}) == 0, "first talk")
    check(start(t2, {"talk": {"mode": "aec"}}) == -52411, "second talk answers -52411")
    for x in (a, b, c, t1, t2):
        x.close()


def case_talk(work, root):
    wav = os.path.join(root, "tmp/speaker_out.wav")
    before = os.path.getsize(wav) if os.path.exists(wav) else 0
    s = login()
    check(start(s, {"talk": {"mode": "aec"}}) == 0, "talk accepted")
    tone = hc.alaw_tone(3.0, 500.0)
    frames = [tone[i:i + 320] for i in range(0, len(tone), 320)]
    ts = hc.ts_audio(frames)
    # Parts of 6 packets (three 40 ms frames), encrypted, paced like a live
    # microphone.
    step = 6 * 188
    for i in range(0, len(ts), step):
        s.send_part("audio/mp2t", ts[i:i + step], encrypt=True)
        time.sleep(0.12)
    deadline = time.monotonic() + 10
    size = before
    while time.monotonic() < deadline:
        size = os.path.getsize(wav) if os.path.exists(wav) else 0
        if size > before + 24000:
            break
        time.sleep(0.2)
    check(size > before + 24000, "speaker WAV grew from %d to %d bytes" % (before, size))
    s.request("do", {"stop": "null"})
    check(response(s)["params"]["error_code"] == 0, "talk stopped")
    s.close()


def case_upload(work, root):
    d = os.path.join(root, "tmp/usr_def_audio")
    s = login()
    seq = s.request("get", {"usr_def_audio": {"type": "alarm", "name": "doorbell"}})
    r = response(s)
    check(r["params"]["error_code"] == 0, "upload accepted: %s" % r)
    fid = int(r["params"]["audio_file_id"])
    tone = hc.alaw_tone(1.0, 700.0)
    frames = [tone[i:i + 400] for i in range(0, len(tone), 400)]
    ts = hc.ts_audio(frames)
    step = 15 * 188
    last = 0
    for i in range(0, len(ts), step):
        s.send_part("audio/mp2t", ts[i:i + step], encrypt=True)
        note = s.read_json(10, want=lambda m: m.get("params", {}).get("event_type") == "stream_sequence")
        last = int(note["params"]["processed_len"])
    check(last > 0, "progress up to %d bytes" % last)
    s.request("do", {"finish": "null"})
    check(response(s)["params"]["error_code"] == 0, "finish answered")
    n = fid - 20 + 1
    path = os.path.join(d, "%d.g711" % n)
    check(os.path.exists(path), "%s created" % path)
    with open(path, "rb") as f:
        stored = f.read()
    check(stored == tone, "file holds the %d uploaded bytes (%d)" % (len(tone), len(stored)))
    with open(os.path.join(d, "id_audio_name")) as f:
        lst = json.load(f)
    check(lst.get(str(n), {}).get("name") == "doorbell", "list names it: %s" % lst)
    with open(os.path.join(d, "assigned_id")) as f:
        check(f.read().strip() == str(n), "assigned_id is %d" % n)
    check(not os.path.exists(os.path.join(root, "tmp/usr_def_audio.g711")), "temporary file removed")
    s.close()


def case_bad_input(work, root):
    s = login()
    # A part with another boundary.
    s.send_raw(b"--not-the-boundary--\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}\r\n")
    check(s.read_status() == 400, "bad boundary answered 400")
    # A talk whose TS part is cut short and followed by garbage.
    check(start(s, {"talk": {"mode": "aec"}}) == 0, "talk accepted after the refusal")
    ts = hc.ts_audio([hc.alaw_tone(0.05)] * 4)
    s.send_raw(hc.CLIENT_BOUNDARY.encode() + b"\r\nContent-Type: audio/mp2t\r\nContent-Length: 900\r\n\r\n" +
               ts[:300] + b"\r\n" + hc.CLIENT_BOUNDARY.encode() + b"\r\nContent-Type: audio/mp2t\r\n"
               b"Content-Length: 500\r\n\r\n" + bytes(range(256)) * 2 + b"\r\n")
    time.sleep(0.5)
    # Truncated TS inside a well-formed part, encrypted and not.
    s.send_part("audio/mp2t", ts[:250])
    s.send_part("audio/mp2t", ts[5:400], encrypt=True)
    s.send_part("audio/mp2t", b"\x47" + os.urandom(900))
    # Not even HTTP on a fresh connection.
    g = hc.Session(HOST, PORT)
    g.send_raw(os.urandom(3000) + b"\r\n\r\n")
    g.close()
    time.sleep(0.5)
    # The server still serves: a new client previews.
    t = login()
    check(start(t, PREVIEW_VGA) == 0, "preview after the bad input")
    _, _, n = collect_media(t, 2)
    check(n > 3, "%d media parts after the bad input" % n)
    s.close()
    t.close()


def case_port_change(work, root):
    a = login()
    check(start(a, PREVIEW_HD) == 0, "preview before the change")
    collect_media(a, 1)
    d = os.path.join(root, "tmp/portchange/cet")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "server.json"), "w") as f:
        json.dump({"vhttpd": {"port": "8801"}}, f)
    cli = os.path.join(os.environ["ORVA_BUILD_DIR"], "tools/orva-cli")
    r = subprocess.run([cli, "call", "ds", "config.load", "/tmp/portchange/cet"], capture_output=True, text=True)
    check(r.returncode == 0, "config.load of the new port: %s %s" % (r.stdout, r.stderr))
    closed = False
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            a.read_part(1)
        except hc.ProtocolError as e:
            closed = "closed" in str(e)
            if closed:
                break
    check(closed, "the old session was closed")
    b = login(8801)
    check(start(b, PREVIEW_HD) == 0, "preview on the new port")
    _, _, n = collect_media(b, 2)
    check(n > 3, "%d media parts on the new port" % n)
    b.close()


def case_reference_client(work, root):
    """The independent reference client of tests/e2e/httpstream_client,
    strict mode, against this server."""
    here = os.path.dirname(os.path.abspath(__file__))
    client = os.path.join(here, "../httpstream_client/httpstream.py")
    if not os.path.exists(client):
        print("reference client not present: nothing to run")
        return
    base = ["/usr/bin/python3", client, "--port", str(PORT), "--quiet"]
    out = os.path.join(work, "ref.ts")
    r = subprocess.run(base + ["preview", "main", "--seconds", "4", "--out", out], capture_output=True, text=True)
    check(r.returncode == 0, "reference preview: rc %d %s" % (r.returncode, r.stderr[-300:]))
    summary = json.loads(r.stdout.strip().splitlines()[-1])
    check(summary["first_part_has_psi"] and summary["first_video_frame_is_key"], "first part has PSI and a key frame")
    check(summary["cc_errors"] == 0 and summary["truncated_pes"] == 0, "no continuity errors or cut PES")
    check(summary["encrypted_parts"] == summary["parts"] > 10, "%d parts, all encrypted" % summary["parts"])
    check(summary["streams"] == {"0x44": "0x1b", "0x45": "0x90"}, "streams %s" % summary["streams"])
    why = decode_check.check(out, video_only=True)
    check(why is None, "the reference client's TS passes the decode check: %s" % why)
    tone = os.path.join(work, "tone.g711")
    with open(tone, "wb") as f:
        f.write(hc.alaw_tone(1.0, 600.0))
    wav = os.path.join(root, "tmp/speaker_out.wav")
    before = os.path.getsize(wav) if os.path.exists(wav) else 0
    r = subprocess.run(base + ["talk", "--file", tone, "--encrypt-audio"], capture_output=True, text=True)
    check(r.returncode == 0, "reference talk: rc %d %s" % (r.returncode, r.stderr[-300:]))
    end = time.monotonic() + 5
    while time.monotonic() < end and (os.path.getsize(wav) if os.path.exists(wav) else 0) <= before:
        time.sleep(0.2)
    check((os.path.getsize(wav) if os.path.exists(wav) else 0) > before, "its talk reached the speaker")
    r = subprocess.run(base + ["upload", "--file", tone, "--name", "ref-bell"], capture_output=True, text=True)
    check(r.returncode == 0, "reference upload: rc %d %s" % (r.returncode, r.stderr[-300:]))
    with open(os.path.join(root, "tmp/usr_def_audio/1.g711"), "rb") as f, open(tone, "rb") as g:
        check(f.read() == g.read(), "its upload is stored whole")


CASES = {
    "reference_client": case_reference_client,
    "preview": case_preview,
    "preview_h265": lambda w, r: case_preview(w, r, "hevc"),
    "limits": case_limits,
    "talk": case_talk,
    "upload": case_upload,
    "bad_input": case_bad_input,
    "port_change": case_port_change,
}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print("PASS")
