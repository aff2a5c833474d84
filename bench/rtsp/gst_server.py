"""The reference server of the RTSP benchmark: gst-rtsp-server serving one
live x264 stream, shared by every client (one encoder), at the given size,
frame rate and bit rate. The encoder runs in the source's streaming thread
(one x264 thread); a queue after it hands the encoded frames to a thread of
their own ("serve:src"; "aserve:src" for the audio after its encoder), which
payloads them and writes to the TCP clients, so that the threads that serve
the clients can be measured apart from the sources and encoders (the
"videotestsrc0:src" and "audiotestsrc0:src" threads), as the camera's
transmit thread is. The moving test
card makes the encoder reach the bit rate asked for. "/stream1a" has an
A-law audio track beside it (as the camera's) for the readers that take
audio too.

    gst_server.py PORT WIDTH HEIGHT FPS KBIT_S
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port, width, height, fps, kbps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    video = (f"videotestsrc is-live=true pattern=smpte animation-mode=running-time "
             f"! video/x-raw,width={width},height={height},framerate={fps}/1 "
             f"! x264enc tune=zerolatency speed-preset=ultrafast threads=1 bitrate={kbps} key-int-max={2 * fps} "
             f"! queue name=serve ! rtph264pay name=pay0 pt=96 config-interval=-1")
    # The camera's audio track: G.711 A-law at 8000 Hz, mono, 40 ms packets.
    audio = ("audiotestsrc is-live=true wave=sine freq=1000 samplesperbuffer=320 "
             "! audio/x-raw,rate=8000,channels=1 ! alawenc ! queue name=aserve ! rtppcmapay name=pay1 pt=8")
    # "/stream1" video only, "/stream1a" with the audio track too: a shared
    # media serves only the tracks its first client set up.
    for path, launch in (("/stream1", f"( {video} )"), ("/stream1a", f"( {video} {audio} )")):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        server.get_mount_points().add_factory(path, factory)
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
