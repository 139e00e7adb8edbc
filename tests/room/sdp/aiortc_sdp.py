"""Reads SDP files with aiortc's SDP parser and prints what it understood.

Usage: aiortc_sdp.py FILE...

Prints one line "RESULT " followed by compact JSON: {"ok": true, "descriptions": [...]},
one entry per file in order, or {"ok": false, "file": ..., "error": ...} for the first file
the parser refused. Nothing else is written to stdout."""
import json
import sys

from aiortc.rtcdtlstransport import RTCDtlsParameters
from aiortc.sdp import SessionDescription

# aiortc keeps the DTLS role; the setup attribute it came from, back again.
SETUP_OF_ROLE = {"auto": "actpass", "client": "active", "server": "passive"}


def candidate(c):
    return {"foundation": c.foundation, "component": c.component, "protocol": c.protocol,
            "priority": c.priority, "ip": c.ip, "port": c.port, "type": c.type}


def codec(c):
    return {"payloadType": c.payloadType, "mimeType": c.mimeType, "clockRate": c.clockRate,
            "channels": c.channels, "parameters": dict(c.parameters),
            "rtcpFeedback": [[f.type, f.parameter] for f in c.rtcpFeedback]}


def media(m):
    dtls = m.dtls if isinstance(m.dtls, RTCDtlsParameters) else None
    return {
        "kind": m.kind,
        "port": m.port,
        "profile": m.profile,
        "fmt": [str(f) for f in m.fmt],
        "host": m.host,
        "mid": m.rtp.muxId,
        "direction": m.direction,
        "rtcpMux": m.rtcp_mux,
        "ufrag": m.ice.usernameFragment,
        "pwd": m.ice.password,
        "iceLite": m.ice.iceLite,
        "candidates": [candidate(c) for c in m.ice_candidates],
        "candidatesComplete": m.ice_candidates_complete,
        "fingerprints": [[f.algorithm, f.value] for f in dtls.fingerprints] if dtls else [],
        "setup": SETUP_OF_ROLE.get(dtls.role) if dtls else None,
        "codecs": [codec(c) for c in m.rtp.codecs],
        "headerExtensions": [[h.id, h.uri] for h in m.rtp.headerExtensions],
        "msid": m.msid,
        "ssrcs": [{"ssrc": s.ssrc, "cname": s.cname, "msid": s.msid} for s in m.ssrc],
        "ssrcGroups": [[g.semantic] + [int(i) for i in g.items] for g in m.ssrc_group],
        "sctpPort": m.sctp_port,
        "maxMessageSize": m.sctpCapabilities.maxMessageSize if m.sctpCapabilities else None,
    }


def describe(text):
    session = SessionDescription.parse(text)
    return {
        "origin": session.origin,
        "groups": [[g.semantic] + [str(i) for i in g.items] for g in session.group],
        "media": [media(m) for m in session.media],
    }


def main(paths):
    out = []
    for path in paths:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        try:
            out.append(describe(text))
        except Exception as e:  # the parser's asserts and value errors alike
            print("RESULT " + json.dumps({"ok": False, "file": path, "error": repr(e)}),
                  flush=True)
            return 1
    print("RESULT " + json.dumps({"ok": True, "descriptions": out}, separators=(",", ":")),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
