#!/usr/bin/env python3
"""A stand-in for llama-server that shows, on demand, the failures the real program cannot be made to show.

The behaviour is chosen by the name of the weights file (the argument after -m) without its extension:
exits, never-ready, loading, ready, ignores-term, leaves-child, chatty, records-end.

Every run writes its arguments beside the weights file (".args") and its environment (".env", JSON).
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import time

args = sys.argv[1:]
if args == ["--list-devices"]:
    sys.stdout.write(os.environ.get("PLENK_TEST_FAKE_LLAMA_DEVICES", "Available devices:\n"))
    sys.stderr.write(os.environ.get("PLENK_TEST_FAKE_LLAMA_DEVICES_ERR", ""))
    sys.exit(0)

model = args[args.index("-m") + 1]
port = int(args[args.index("--port") + 1])
mode = os.path.splitext(os.path.basename(model))[0]
with open(model + ".args", "w") as f:
    f.write("\n".join(args))
with open(model + ".env.tmp", "w") as f:
    json.dump(dict(os.environ), f)
os.rename(model + ".env.tmp", model + ".env")


def serve(status):
    class Health(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *a):
            pass

    http.server.HTTPServer(("127.0.0.1", port), Health).serve_forever()


def idle():
    while True:
        time.sleep(1)


if mode == "exits":
    for i in range(1, 21):
        print(f"out {i}", flush=True)
    time.sleep(0.2)  # the two streams are read apart; keep their order plain
    print("error: failed to load model", file=sys.stderr, flush=True)
    sys.exit(3)
elif mode == "loading":
    serve(503)
elif mode == "ready":
    print("server is listening", flush=True)
    serve(200)
elif mode == "ignores-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    open(model + ".ready", "w").close()
    idle()
elif mode == "leaves-child":
    # The child reports its process id once it ignores SIGTERM.
    subprocess.Popen([sys.executable, "-c",
                      "import os, signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                      "open(sys.argv[1], 'w').write(str(os.getpid()))\nwhile True: time.sleep(1)",
                      model + ".child"])
    idle()
elif mode == "records-end":
    # Never ready; notes its process id once it runs, and "SIGTERM" when that signal ends it.
    def ended(signum, frame):
        with open(model + ".ended", "w") as f:
            f.write(signal.Signals(signum).name)
        sys.exit(0)

    signal.signal(signal.SIGTERM, ended)
    with open(model + ".pid.tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(model + ".pid.tmp", model + ".pid")
    idle()
elif mode == "chatty":
    for i in range(1, 1001):
        print(f"line {i}", flush=True)
    idle()
else:  # never-ready
    idle()
