"""Runs cases that might end the process in a child process that outlives
them: the parent sends one case at a time and reads back its outcome, so a
crash or a hang names its case exactly, and a new child is started only
after one died. Every case gets a timeout.

Child side: ``python tests/child_process.py MODULE:FUNCTION`` reads one JSON
case per line from standard input and answers with one line
``RESULT <json>`` on standard output (other output, such as device printf,
is ignored). An exception of the function itself is answered as the
outcome "harness"."""

import importlib
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import traceback

TESTS = pathlib.Path(__file__).resolve().parent
RESULT = "RESULT "


class Child:
    """A child process running `target` ("module:function", a module of tests/)."""

    def __init__(self, target, timeout=60.0, env=None):
        self.target, self.timeout = target, timeout
        self.env = dict(os.environ if env is None else env)
        self.env["PYTHONPATH"] = os.pathsep.join([str(TESTS), str(TESTS.parent / "python"),
                                                  self.env.get("PYTHONPATH", "")])
        self.process = None
        self.started = 0

    def _start(self):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, "-u", str(TESTS / "child_process.py"), self.target], env=self.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1,
        )
        self.started += 1

    def _stderr_tail(self, limit=2000):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-limit:]

    def run(self, case):
        """The function's result for `case`, or {"outcome": "crash" | "hang", ...}."""
        if self.process is None or self.process.poll() is not None:
            self._start()
        self.process.stdin.write(json.dumps(case) + "\n")
        self.process.stdin.flush()
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [], self.timeout)
            if not ready:
                self.process.kill()
                self.process.wait()
                self.process = None
                return {"outcome": "hang", "detail": f"no answer in {self.timeout} s"}
            line = self.process.stdout.readline()
            if not line:  # the child ended
                code = self.process.wait()
                self.process = None
                return {"outcome": "crash", "detail": f"exit status {code}; stderr: {self._stderr_tail()}"}
            if line.startswith(RESULT):
                return json.loads(line[len(RESULT):])

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=self.timeout)
        self.process = None


def _serve(target):
    module_name, function_name = target.split(":")
    function = getattr(importlib.import_module(module_name), function_name)
    for line in sys.stdin:
        try:
            result = function(json.loads(line))
        except Exception:  # noqa: BLE001  (a fault of the case's harness, not of the code under test)
            result = {"outcome": "harness", "detail": traceback.format_exc()[-2000:]}
        sys.stdout.write(RESULT + json.dumps(result) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    _serve(sys.argv[1])
