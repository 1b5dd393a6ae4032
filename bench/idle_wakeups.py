#!/usr/bin/env python3
"""Idle wake-ups of a helper process: context switches per second, summed over its threads, over
a window (60 s by default), in three states: radio closed; open and configured (advertise and
scan) with no peer; the same with one peer helper on the same simulated air (its identity
requests answered). Linux only (/proc/<pid>/task/*/status).

    bench/idle_wakeups.py HELPER [SECONDS]

HELPER is started with NEARBY_SIMULATED_AIR set to a fresh directory."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


class Helper:
    def __init__(self, path, air):
        env = dict(os.environ, NEARBY_SIMULATED_AIR=air)
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.token = None
        self.next_id = 1
        self.lock = threading.Lock()
        self.opened = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def send(self, command):
        with self.lock:
            command["id"] = self.next_id
            self.next_id += 1
            self.process.stdin.write((json.dumps(command) + "\n").encode())
            self.process.stdin.flush()

    def read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            if message.get("id") == 1 and message.get("ok"):
                self.token = message["result"]
                self.opened.set()
            if message.get("event") == "onNearbyIdentityRequest":
                self.send({"method": "respond", "token": self.token, "requestId": message["id"],
                           "payload": "proof"})

    def open_and_configure(self):
        self.send({"method": "open"})
        self.opened.wait(10)
        self.send({"method": "configure", "token": self.token, "advertise": True, "scan": True})

    def end(self):
        self.process.stdin.close()
        self.process.wait(10)


def measure(helper, seconds):
    time.sleep(2)  # settle
    before = switches(helper.process.pid)
    time.sleep(seconds)
    return (switches(helper.process.pid) - before) / seconds


def main():
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    with tempfile.TemporaryDirectory() as air:
        helper = Helper(path, air)
        print(f"radio closed: {measure(helper, seconds):.1f} wake-ups/s", flush=True)
        helper.open_and_configure()
        print(f"open, configured, no peer: {measure(helper, seconds):.1f} wake-ups/s", flush=True)
        peer = Helper(path, air)
        peer.open_and_configure()
        print(f"open, configured, one peer: {measure(helper, seconds):.1f} wake-ups/s", flush=True)
        peer.end()
        helper.end()


if __name__ == "__main__":
    main()
