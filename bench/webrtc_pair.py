"""A direct pair of GStreamer webrtcbin endpoints in one process, for the floor benchmarks
(bench_data_lane_floor.py, bench_cut_heal_floor.py) to measure against: no room and none of
the project's code.

    pair = WebrtcbinPair(("a", "b"), nice=NiceSetup(keepalive_conncheck=True))
    channel = pair.a.emit("create-data-channel", "lane", options)  # before negotiate()
    pair.negotiate()

Each endpoint is a webrtcbin (bundle policy max-bundle) alone in a playing pipeline; a GLib
main loop runs on a daemon thread; host candidates over UDP go straight to the other side;
negotiate() runs the offer from `a` and the answer from `b` and returns once both
descriptions are set (the channels then open on their own).
"""
from __future__ import annotations

import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def product_agent(agent, keepalive_conncheck=True):
    """An ICE agent set as the product's engine sets it: UPnP and TCP off, consent
    keepalives by connectivity checks."""
    agent.set_property("upnp", False)
    agent.set_property("ice-tcp", False)
    agent.set_property("keepalive-conncheck", keepalive_conncheck)
    return agent


def as_product(peer):
    """A room client's endpoint (tests/room/standin/webrtcbin_peer.py, which adds 127.0.0.1
    itself) with the product's ICE settings."""
    product_agent(peer.ice.get_property("agent"))
    return peer


class NiceSetup:
    """ICE as the product's engine sets it: UPnP and TCP off, consent keepalives by
    connectivity checks (keepalive_conncheck; libnice's default is off), and 127.0.0.1,
    which libnice leaves out by itself, added as a local address (the one address inside a
    private network namespace)."""

    def __init__(self, keepalive_conncheck=True):
        self.keepalive_conncheck = keepalive_conncheck

    def apply(self, ice):
        gi.require_version("Nice", "0.1")
        from gi.repository import Nice

        agent = product_agent(ice.get_property("agent"), self.keepalive_conncheck)
        address = Nice.Address()
        address.init()
        address.set_from_string("127.0.0.1")
        agent.add_local_address(address)
        return agent


class WebrtcbinPair:
    """Two webrtcbin endpoints, `a` and `b`, wired to each other's candidates. With nice=None
    only TCP candidates are turned off and libnice keeps its defaults."""

    def __init__(self, names=("a", "b"), nice=None):
        Gst.init(None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        (self.pipe_a, self.a), (self.pipe_b, self.b) = (self._make(n) for n in names)
        # The references are kept: dropping these wrappers would release the agents early.
        self.ices = [self.a.get_property("ice-agent"), self.b.get_property("ice-agent")]
        self.agents = []
        for ice in self.ices:
            if ice is not None and ice.find_property("ice-tcp") is not None:
                ice.set_property("ice-tcp", False)
            if nice is not None:
                self.agents.append(nice.apply(ice))
        self.a.connect("on-ice-candidate", self._forward_to(self.b))
        self.b.connect("on-ice-candidate", self._forward_to(self.a))

    @staticmethod
    def _make(name):
        pipe = Gst.Pipeline.new(name)
        wb = Gst.ElementFactory.make("webrtcbin", name)
        wb.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        pipe.add(wb)
        pipe.set_state(Gst.State.PLAYING)
        return pipe, wb

    @staticmethod
    def _forward_to(other):
        def handler(element, mline, candidate):
            # Host candidates over UDP only: between two endpoints of one machine the
            # packets stay inside its kernel whichever local address they carry.
            if " udp " in candidate.lower() and " typ host" in candidate:
                other.emit("add-ice-candidate", mline, candidate)
        return handler

    @staticmethod
    def _promise(element, signal, *args):
        p = Gst.Promise.new()
        element.emit(signal, *args, p)
        p.wait()
        return p

    @staticmethod
    def _description(kind, text):
        ok, sdp = GstSdp.SDPMessage.new_from_text(text)
        return GstWebRTC.WebRTCSessionDescription.new(kind, sdp)

    def _exchange(self, maker, taker, create, field, kind):
        p = self._promise(maker, create, None)
        # The text is read while the promise and its reply are alive.
        reply = p.get_reply()
        made = reply.get_value(field)
        text = made.sdp.as_text()
        self._promise(maker, "set-local-description", self._description(kind, text))
        self._promise(taker, "set-remote-description", self._description(kind, text))

    def negotiate(self):
        """The offer from a, the answer from b; the data channels created before open."""
        self._exchange(self.a, self.b, "create-offer", "offer", GstWebRTC.WebRTCSDPType.OFFER)
        self._exchange(self.b, self.a, "create-answer", "answer",
                       GstWebRTC.WebRTCSDPType.ANSWER)

    def close(self):
        for p in (self.pipe_a, self.pipe_b):
            p.set_state(Gst.State.NULL)
        self.loop.quit()
