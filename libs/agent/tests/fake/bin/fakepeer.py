"""Shared parts of the fake outside agent tools: the argument checks, the bridge relay and the MCP calls.

The fakes are driven by the environment the test sets (named PLENK_TEST_*, which every child is given):
  PLENK_TEST_FAKE_LOG     folder where each run writes its argument list (run-N.json)
  PLENK_TEST_FAKE_CALLS   JSON list of [tool name, arguments] to call through the bridge (default: get_drawing)
  PLENK_TEST_FAKE_MODE    "" (a normal turn), "stale" (a resumed run fails before any tool), "exit2" (stderr and exit 2),
                          "nostart" (the MCP server fails), "hold" (wait a while with the bridge connected)
"""
import json
import os
import re
import subprocess
import sys
import time


def fail(why):
    sys.stderr.write("fake: " + why + "\n")
    sys.exit(3)


def log_run(argv):
    folder = os.environ.get("PLENK_TEST_FAKE_LOG")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    n = len([f for f in os.listdir(folder) if f.startswith("run-")])
    with open(os.path.join(folder, "run-%d.json" % n), "w") as f:
        json.dump({"argv": argv, "cwd": os.getcwd(), "stdin": PROMPT[0], "pid": os.getpid(),
                   "env_token": "PLENK_BRIDGE_TOKEN" in os.environ, "env_names": sorted(os.environ)}, f)


PROMPT = [""]


def read_prompt():
    PROMPT[0] = sys.stdin.read()
    return PROMPT[0]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Bridge:
    """The MCP server named by the configuration, started as the outside tool would start it."""

    def __init__(self, command, args, env):
        for key, value in env.items():
            if key == "PLENK_BRIDGE_TOKEN":
                fail("the token itself was handed over in the MCP configuration")
        if "PLENK_BRIDGE_TOKEN_FILE" not in env:
            fail("no token file in the MCP configuration")
        full = dict(os.environ)
        full.update(env)
        self.proc = subprocess.Popen([command] + args, env=full, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 1

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            return None
        return json.loads(line)

    def notify(self, method):
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "method": method}) + "\n").encode())
        self.proc.stdin.flush()

    def start(self):
        init = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": "fake", "version": "1"}})
        if init is None:
            return False
        self.notify("notifications/initialized")
        tools = self.request("tools/list", {})
        return tools is not None and "result" in tools

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=10)


def calls():
    text = os.environ.get("PLENK_TEST_FAKE_CALLS")
    if text:
        return json.loads(text)
    return [["get_drawing", {}]]


LAST_VIEW = [None]


def call_tool(bridge, name, args):
    """Calls a drawing tool through the bridge. add_marks arguments may give "fracs" (boxes as fractions of the
    last view), which become pixel boxes of that view as a model would read them off its image."""
    args = dict(args)
    if "fracs" in args and LAST_VIEW[0]:
        w, h = LAST_VIEW[0]
        args["boxes"] = [[f[0] * w, f[1] * h, f[2] * w, f[3] * h] for f in args.pop("fracs")]
    response = bridge.request("tools/call", {"name": name, "arguments": args})
    for item in (response or {}).get("result", {}).get("content", []):
        m = re.search(r"· (\d+)x(\d+) px\.", item.get("text", "")) if item.get("type") == "text" else None
        if m and name == "view":
            LAST_VIEW[0] = (int(m.group(1)), int(m.group(2)))
    return result_text(response)


def result_text(response):
    result = (response or {}).get("result", {})
    content = result.get("content", [])
    text = content[0]["text"] if content and content[0].get("type") == "text" else ""
    return text, bool(result.get("isError"))


def hold():
    if os.environ.get("PLENK_TEST_FAKE_MODE") == "hold":
        folder = os.environ.get("PLENK_TEST_FAKE_LOG")
        if folder:  # tells the test that nothing more is written until the hold ends
            open(os.path.join(folder, "holding-%d" % os.getpid()), "w").close()
        # For PLENK_TEST_FAKE_HOLD seconds, or until the test lets go by making the file PLENK_TEST_FAKE_RELEASE.
        release = os.environ.get("PLENK_TEST_FAKE_RELEASE")
        end = time.monotonic() + float(os.environ.get("PLENK_TEST_FAKE_HOLD", "1.0"))
        while time.monotonic() < end and not (release and os.path.exists(release)):
            time.sleep(max(0.0, min(0.02, end - time.monotonic())))


def expect(argv, fixed, what):
    if argv[:len(fixed)] != fixed:
        fail("%s: expected %r, got %r" % (what, fixed, argv[:len(fixed)]))
    return argv[len(fixed):]
