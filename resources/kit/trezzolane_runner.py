"""Support for Trezzolane Collection runner programs.

A runner talks to Trezzolane Collection over its standard input and output, one JSON object per
line. This module speaks that protocol, so a runner only says what it finds for one work:

    from trezzolane_runner import Fail, run

    def handle(work, runner):
        title = work["fields"].get("title")
        if not title:
            raise Fail("the work has no title")
        runner.fact(work, "title_words", len(title.split()), reference="title", confidence="high")

    run(handle)

For every work, `handle` is called with the work record (keys "id", "source", "source_id",
"fields" and, for programs that need pictures, "picture"). Each `runner.fact(...)` reports one value;
returning ends the work as answered ("done"), and raising `Fail` gives the work up ("fail"), which
drops the values reported for it. Any other exception gives the work up as well, with the exception
as its reason, and the program goes on with the next work.

Standard error is not read by Trezzolane Collection: use `runner.log(...)` for diagnostics.
"""

import hashlib
import json
import os
import sys

__all__ = ["Fail", "Refused", "Runner", "run"]


class Fail(Exception):
    """Gives the current work up. `spent_usd` is the money spent on it, if any."""

    def __init__(self, reason, spent_usd=None):
        super().__init__(reason)
        self.reason = reason
        self.spent_usd = spent_usd


class Refused(Exception):
    """A network request that Trezzolane Collection refused, or that failed."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class Runner:
    """One conversation with Trezzolane Collection."""

    def __init__(self, source=None, sink=None):
        self._source = source if source is not None else sys.stdin
        self._sink = sink if sink is not None else sys.stdout
        self._next_request = 0
        self.run_id = None
        self.network = "replay"
        self.replay_dir = None
        self.settings = {}

    # Messages to Trezzolane Collection.

    def _send(self, message):
        self._sink.write(json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n")
        self._sink.flush()

    def fact(self, work, field, value, reference, confidence="unverified"):
        """Reports one value of `field` for the work. `reference` says where it was found."""
        self._send({
            "type": "fact",
            "work_id": work["id"],
            "field": field,
            "value": value,
            "reference": reference,
            "confidence": confidence,
        })

    def log(self, message):
        """Leaves a diagnostic line in Trezzolane Collection's own output."""
        self._send({"type": "log", "message": str(message)})

    def fetch(self, url):
        """Fetches an https address through Trezzolane Collection; gives (status, body bytes).

        Only the sites named in runner.json's "hosts" can be reached, and only when the curator
        allowed this program to use the internet. In "replay" mode every request is refused, and the
        answer is read from the recorded answers in the fixtures folder instead (see
        `recorded_answer_path`). Raises `Refused` with the reason when there is no answer.
        """
        if self.network != "live":
            return self._replayed(url)
        self._next_request += 1
        request_id = self._next_request
        self._send({"type": "fetch", "id": request_id, "url": url, "method": "GET"})
        while True:
            reply = self._read()
            if reply is None:
                raise Refused("Trezzolane Collection stopped answering")
            if reply.get("id") != request_id:
                continue
            if reply.get("type") == "fetched":
                return reply["status"], bytes.fromhex(reply["body_hex"])
            if reply.get("type") == "refused":
                raise Refused(reply.get("reason", "refused"))

    def recorded_answer_path(self, url):
        """Where the recorded answer for `url` lies: recorded/<sha256 of the url>.json inside the
        fixtures folder, a JSON object {"url", "status", "body"} with the body as text."""
        name = hashlib.sha256(url.encode("utf-8")).hexdigest() + ".json"
        return os.path.join(self.replay_dir or "fixtures", "recorded", name)

    def _replayed(self, url):
        path = self.recorded_answer_path(url)
        try:
            with open(path, encoding="utf-8") as recorded:
                answer = json.load(recorded)
        except OSError:
            raise Refused("no recorded answer for " + url) from None
        return answer["status"], answer["body"].encode("utf-8")

    # Messages from Trezzolane Collection.

    def _read(self):
        while True:
            line = self._source.readline()
            if not line:
                return None
            line = line.strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict):
                return message

    def serve(self, handle):
        """Answers every work with `handle` until Trezzolane Collection says the window ended."""
        while True:
            message = self._read()
            if message is None or message.get("type") == "end":
                return
            kind = message.get("type")
            if kind == "start":
                self.run_id = message.get("run_id")
                self.network = message.get("network", "replay")
                self.replay_dir = message.get("replay_dir")
                self.settings = message.get("settings") or {}
            elif kind == "work":
                self._answer(handle, message["work"])

    def _answer(self, handle, work):
        try:
            spent = handle(work, self)
        except Fail as failure:
            answer = {"type": "fail", "reason": str(failure.reason)}
            if failure.spent_usd is not None:
                answer["spent_usd"] = failure.spent_usd
            self._send(answer)
            return
        except Exception as error:  # one work's fault must not end the program
            self._send({"type": "fail", "reason": "{}: {}".format(type(error).__name__, error)})
            return
        answer = {"type": "done"}
        if isinstance(spent, (int, float)) and not isinstance(spent, bool):
            answer["spent_usd"] = spent
        self._send(answer)


def run(handle):
    """Runs a runner program: answers each work with `handle(work, runner)`."""
    Runner().serve(handle)
