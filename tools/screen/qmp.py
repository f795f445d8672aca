#!/usr/bin/env python3
"""A small client of QEMU's machine protocol (QMP) over a Unix socket: enough to take the
screen (`screendump`, the monitor's command of that name), ask whether the machine still runs,
and end it.  QEMU is started with `-qmp unix:PATH,server=on,wait=off`; with
`-action shutdown=pause` (and -no-reboot) a machine that resets stops instead of ending QEMU,
so that its last screen can still be taken."""
import json
import socket
import time


class Qmp:
    def __init__(self, path, within=30):
        deadline = time.monotonic() + within
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.file.readline()   # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.file.write(json.dumps(request) + "\n")
        self.file.flush()
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QEMU closed its QMP socket")
            answer = json.loads(line)
            if "error" in answer:
                raise RuntimeError("QMP %s: %s" % (name, answer["error"]))
            if "return" in answer:
                return answer["return"]

    def status(self):
        return self.command("query-status")["status"]

    def wait_stopped(self, within=60):
        """Waits (bounded) until the machine no longer runs: it reset (paused at shutdown)."""
        deadline = time.monotonic() + within
        while self.status() == "running":
            if time.monotonic() > deadline:
                raise TimeoutError("the machine still runs after %d s" % within)
            time.sleep(0.1)

    def screendump(self, path):
        self.command("screendump", filename=path)

    def quit(self):
        try:
            self.command("quit")
        except (EOFError, OSError):
            pass
        self.sock.close()
