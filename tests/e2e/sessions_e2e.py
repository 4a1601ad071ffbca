#!/usr/bin/python3
"""Whole sessions through the real program against the relay fixture, driven
with xdotool under X: joining by code, and an unattended computer opened from
the computers tab by the account owner with the YubiKey dialog.

usage: sessions_e2e.py BIN_DIR SHOT_DIR VERSION [attended|unattended ...]
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BIN, SHOTS, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
CASES = sys.argv[4:] or ["attended", "unattended", "held_double_click"]
OWNER_TOKEN = "h.eyJ0aWVyIjoib3duZXIifQ.s"  # claims {"tier":"owner"}
FRAMES = [{"jpeg": {"w": 1920, "h": 1080}}, {"sleep": 300}] * 3


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def wait(pred, what, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def window(name_regex):
    def find():
        try:
            return sh("xdotool", "search", "--onlyvisible", "--name", name_regex).split()[0]
        except subprocess.CalledProcessError:
            return None
    return wait(find, "a window named " + name_regex)


def title(wid):
    out = sh("xprop", "-id", wid, "_NET_WM_NAME")
    return json.loads(out.split(" = ", 1)[1])


def click(wid, x, y, button=1, double=False):
    sh("xdotool", "mousemove", "--window", wid, str(x), str(y))
    time.sleep(0.2)
    sh("xdotool", "click", "--repeat", "2" if double else "1", "--delay", "80", str(button))


def canvas_origin(wid):
    """The canvas is the one child window as wide as the session window."""
    for line in sh("xwininfo", "-tree", "-id", wid).splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[-2].startswith("1280x") and not parts[-2].startswith("1280x800"):
            geom = parts[-2]  # 1280xH+X+Y
            size, x, y = geom.split("+")
            return int(x), int(y), int(size.split("x")[1])
    raise AssertionError("no canvas in the session window")


class Run:
    def __init__(self, script, token=""):
        self.tmp = tempfile.mkdtemp(prefix="vyn-e2e-")
        self.log = os.path.join(self.tmp, "relay.log")
        path = os.path.join(self.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        # The relay fixture takes a free port and says which; vyn_tech_demo is told.
        self.relay = subprocess.Popen([os.path.join(BIN, "relay_fixture_server"), "--log", self.log, path],
                                      stdout=subprocess.PIPE, text=True)
        said = {}
        for line in self.relay.stdout:
            key, _, value = line.strip().partition(" ")
            said[key] = value
            if key == "ca":
                break
        env = dict(os.environ, SSL_CERT_FILE=said["ca"], VYN_DEMO_RELAY_PORT=said["port"],
                   LOCALAPPDATA=os.path.join(self.tmp, "appdata"))
        if token:
            folder = os.path.join(self.tmp, "appdata", "Quillmoren", "VYN-Tech")
            os.makedirs(folder)
            with open(os.path.join(folder, "credential.json"), "w") as f:
                f.write(json.dumps({"token": token, "saved": 1}))
        self.app = subprocess.Popen([os.path.join(BIN, "vyn_tech_demo")], env=env)
        self.main = window("Technician " + re.escape(VERSION) + "$")
        time.sleep(0.5)

    def messages(self, conn=None):
        out = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                for line in f:
                    m = json.loads(line)
                    if conn is None or m["conn"] == conn:
                        if m["binary"]:
                            m["data"] = base64.b64decode(m["data"])
                        out.append(m)
        return out

    def request(self, conn):
        got = wait(lambda: self.messages(conn), "connection %d's first message" % conn)
        return json.loads(got[0]["data"])

    def close(self):
        if self.app.poll() is None:
            sh(os.path.join(BIN, "wm_close"), self.main)
            self.app.wait(60)
        assert self.app.returncode == 0, "the console ended with status %s" % self.app.returncode
        self.relay.terminate()
        self.relay.wait(60)
        shutil.rmtree(self.tmp, ignore_errors=True)


def check_input(run, conn, sw):
    """A click in the middle of the picture and a key, as the relay gets them."""
    ox, oy, ch = canvas_origin(sw)
    # A 1920x1080 picture on a 1280-wide canvas is drawn 1280x720, centred.
    top = (ch - 720) // 2
    click(sw, ox + 640, oy + top + 360)
    time.sleep(0.3)
    sh("xdotool", "key", "a")
    got = wait(lambda: [json.loads(m["data"]) for m in run.messages(conn)
                        if not m["binary"] and '"key"' in m["data"] and '"up"' in m["data"]], "the key release")
    sent = [json.loads(m["data"]) for m in run.messages(conn)[1:]]
    acks = [m for m in run.messages(conn)[1:] if m["data"] == '{"type":"ack"}']
    assert len(acks) == 3, "three images, three acknowledgements: %d" % len(acks)
    inputs = [m for m in sent if m.get("type") in ("mouse", "key") and m.get("action") != "move"]
    assert inputs[:4] == [
        {"type": "mouse", "action": "down", "button": "left", "x": 0.5, "y": 0.5},
        {"type": "mouse", "action": "up", "button": "left", "x": 0.5, "y": 0.5},
        {"type": "key", "action": "down", "keysym": "a", "char": "a"},
        {"type": "key", "action": "up", "keysym": "a", "char": ""},
    ], inputs
    raw = [m["data"] for m in run.messages(conn) if '"down"' in m["data"] and '"mouse"' in m["data"]][0]
    assert raw == '{"type": "mouse", "action": "down", "button": "left", "x": 0.5, "y": 0.5}', raw
    return got


def session_script(events_before=()):
    return list(events_before) + [
        {"text": {"type": "session_start"}},
        {"text": {"type": "screen_info", "w": 1920, "h": 1080}},
    ] + FRAMES + [{"wait_for_text": '"type": "key", "action": "up"'}, {"close": 1000}]


LIST = {"wait_for": 1}


def attended():
    script = {"connections": [[{"wait_for": 1}, {"text": {"type": "waiting"}}, {"sleep": 800}] + session_script()],
              "default": [LIST, {"text": {"type": "computers", "computers": []}}]}
    run = Run(script)
    try:
        click(run.main, 150, 145)  # the code entry
        sh("xdotool", "type", "--delay", "30", "123-456 789 0")
        sh("xdotool", "key", "Return")
        sw = window("^VYN 123 456 7890 .* Technician$")
        assert title(sw) == "VYN 123 456 7890 \u2014 Quillmoren VYN \u2014 Technician", title(sw)
        first = run.request(0)
        assert first["action"] == "join" and first["code"] == "1234567890", first
        wait(lambda: len([m for m in run.messages(0) if m["data"] == '{"type":"ack"}']) == 3, "three acks")
        time.sleep(0.5)
        sh("import", "-window", sw, os.path.join(SHOTS, "session-attended.png"))
        check_input(run, 0, sw)
        wait(lambda: len(run.messages(1)) > 0, "the reload after the session")
        assert run.request(1)["action"] == "list"
        time.sleep(0.5)
        sh("import", "-window", sw, os.path.join(SHOTS, "session-attended-ended.png"))
        print("attended: ok (screenshots session-attended*.png)")
    finally:
        run.close()


def unattended():
    computers = {"type": "computers", "deploy_code": "ABCDEFGHJKLM", "computers": [
        {"cid": "c7", "name": "Front desk", "busy": False, "online": True, "user": "ann"}]}
    script = {"connections": [
        [LIST, {"text": {"type": "ok", "yubikey": True}}],                         # whoami at start
        [LIST, {"text": {"type": "grant", "grant": "G-7", "valid_secs": 600}}],   # the key
        [LIST, {"text": computers}],                                              # Refresh, once confirmed
        [{"wait_for": 1}] + session_script(),                                     # the session
    ], "default": [LIST, {"text": computers}]}
    run = Run(script, token=OWNER_TOKEN)
    try:
        assert run.request(0)["action"] == "whoami"
        time.sleep(0.5)
        click(run.main, 180, 64)    # the computers tab: the guard asks for the key, sends nothing
        time.sleep(0.5)
        assert len([m for m in run.messages() if m["conn"] > 0]) == 0
        click(run.main, 162, 100)   # Refresh: the YubiKey dialog
        dialog = window("^YubiKey$")
        time.sleep(0.5)
        sh("xdotool", "mousemove", "--window", dialog, "100", "80")
        sh("xdotool", "type", "--delay", "10", "cccccc jgjgkhc ibfgdubnrkvjlvhtdiilhbidhuluieeg")
        sh("xdotool", "key", "Return")
        key = run.request(1)
        assert key["action"] == "yubikey" and key["otp"] == "ccccccjgjgkhcibfgdubnrkvjlvhtdiilhbidhuluieeg", key
        assert run.request(2)["action"] == "list"
        time.sleep(0.8)
        sh("import", "-window", run.main, os.path.join(SHOTS, "computers-tab.png"))
        click(run.main, 100, 155, double=True)  # the row
        sw = window("^Front desk .* Technician$")
        assert title(sw) == "Front desk \u2014 Quillmoren VYN \u2014 Technician", title(sw)
        first = run.request(3)
        assert first["action"] == "connect" and first["cid"] == "c7" and first["grant"] == "G-7", first
        wait(lambda: len([m for m in run.messages(3) if m["data"] == '{"type":"ack"}']) == 3, "three acks")
        sh("import", "-window", sw, os.path.join(SHOTS, "session-unattended.png"))
        check_input(run, 3, sw)
        wait(lambda: len(run.messages(4)) > 0, "the reload after the session")
        assert run.request(4)["action"] == "list"
        print("unattended: ok (screenshots computers-tab.png, session-unattended.png)")
    finally:
        run.close()


def held_double_click():
    """The owner's dialog opened by a double-click on a row whose second press is held, as a hand holds it:
    the key's 44 characters, typed with the pointer still on the row, reach the relay."""
    computers = {"type": "computers", "computers": [
        {"cid": "c8", "name": "Back office", "busy": False, "online": True, "user": "bo"}]}
    script = {"connections": [
        [LIST, {"text": {"type": "ok", "yubikey": True}}],                      # whoami at start
        [LIST, {"text": {"type": "grant", "grant": "G-1", "valid_secs": 30}}],  # Refresh's key: too short to reuse
        [LIST, {"text": computers}],                                            # the list, once confirmed
        [LIST, {"text": {"type": "grant", "grant": "G-2", "valid_secs": 600}}], # the row's key
        [{"wait_for": 1}, {"close": 1000}],                                     # the session
    ], "default": [LIST, {"text": computers}]}
    run = Run(script, token=OWNER_TOKEN)
    otp = "cccccbjgjgkhcibfgdubnrkvjlvhtdiilhbidhuluiee"
    assert len(otp) == 44
    try:
        assert run.request(0)["action"] == "whoami"
        click(run.main, 180, 64)    # the computers tab
        click(run.main, 162, 100)   # Refresh: the YubiKey dialog, the usual way
        dialog = window("^YubiKey$")
        sh("xdotool", "mousemove", "--window", dialog, "100", "80")
        sh("xdotool", "type", "--delay", "10", otp)
        sh("xdotool", "key", "Return")
        assert run.request(1)["action"] == "yubikey"
        assert run.request(2)["action"] == "list"
        # The row may not be drawn yet when the list is sent: double-click until the dialog opens.
        sh("xdotool", "mousemove", "--window", run.main, "100", "155")
        for attempt in range(10):
            sh("xdotool", "click", "1", "mousedown", "1")
            time.sleep(0.25)  # the second press held, as a hand holds it
            sh("xdotool", "mouseup", "1")
            try:
                dialog = wait(lambda: subprocess.run(["xdotool", "search", "--name", "^YubiKey$"], capture_output=True,
                                                     text=True).stdout.split(), "the dialog", 1.0)[0]
                break
            except AssertionError:
                assert attempt < 9, "no YubiKey dialog after a double-click on the row"
                time.sleep(0.6)  # longer than a double-click's interval: the next try is a double-click of its own
        sh("xdotool", "type", "--delay", "10", otp[:4])
        sh("import", "-window", dialog, os.path.join(SHOTS, "dialog-held-double-click.png"))
        sh("xdotool", "type", "--delay", "10", otp[4:])
        sh("xdotool", "key", "Return")
        key = run.request(3)
        assert key["action"] == "yubikey" and key["otp"] == otp, key
        first = run.request(4)
        assert first["action"] == "connect" and first["cid"] == "c8" and first["grant"] == "G-2", first
        print("held double-click: ok (screenshot dialog-held-double-click.png)")
    finally:
        run.close()


for case in CASES:
    {"attended": attended, "unattended": unattended, "held_double_click": held_double_click}[case]()
print("sessions end to end: all checks passed")
