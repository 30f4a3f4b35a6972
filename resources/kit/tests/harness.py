"""Plays Trezzolane Collection's side of the conversation with a runner program, for testing it.

Usage: python3 harness.py RUNNER_FOLDER

Starts the program the way runner.json says (in its folder, in "replay" mode, where every network
request is refused), gives it each work of fixtures/works.jsonl, and compares its answers with
fixtures/expected.jsonl: for each work, the answer ("done" or "fail") and the values it reported, in
order. It also checks what Trezzolane Collection checks of every value: the work it names, a field
listed under "adds", and a reference that is not empty. Exits with status 0 when everything matches.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import uuid

WORK_TIME_LIMIT = 120  # seconds, as in Trezzolane Collection
FORBIDDEN = {"rights", "license", "is_active", "rights_basis", "withdrawn_at", "rights_statement"}


def line(message):
    return json.dumps(message, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"


def read_jsonl(path):
    with open(path, encoding="utf-8") as source:
        return [json.loads(text) for text in source if text.strip()]


def start(folder, manifest):
    program = manifest["program"]
    if not program or program[0] != "python3":
        sys.exit("runner.json: the first entry of \"program\" must be \"python3\"")
    environment = {
        "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME": folder,
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONUNBUFFERED": "1",
    }
    return subprocess.Popen([sys.executable] + program[1:], cwd=folder, env=environment,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8")


def answer_of(child, lines, work, manifest, problems):
    """Reads the program's lines for one work; gives (answer, facts)."""
    facts = []
    while True:
        try:
            text = lines.get(timeout=WORK_TIME_LIMIT)
        except queue.Empty:
            return "no answer before the work timed out", facts
        if text is None:
            return "the program ended before answering", facts
        text = text.strip()
        if not text:
            continue
        try:
            message = json.loads(text)
        except ValueError as error:
            problems.append("unreadable line ({}): {}".format(error, text))
            continue
        kind = message.get("type") if isinstance(message, dict) else None
        if kind == "fact":
            if message.get("work_id") != work["id"]:
                problems.append("a value names the work {!r}, not {}".format(
                    message.get("work_id"), work["id"]))
            if message.get("field") not in manifest.get("adds", []):
                problems.append("a value of {!r}, which runner.json does not list under adds".format(
                    message.get("field")))
            reference = message.get("reference")
            if not isinstance(reference, str) or not reference.strip():
                problems.append("a value of {!r} without a reference".format(message.get("field")))
            if "value" not in message:
                problems.append("a value of {!r} without \"value\"".format(message.get("field")))
            facts.append({"field": message.get("field"), "value": message.get("value")})
        elif kind in ("done", "fail"):
            return kind, facts
        elif kind == "fetch":
            child.stdin.write(line({"type": "refused", "id": message.get("id"),
                                    "reason": "the harness runs in replay mode"}))
            child.stdin.flush()
        elif kind == "log":
            print("log: {}".format(message.get("message", "")), file=sys.stderr)
        else:
            problems.append("ignored a line of type {!r}".format(kind))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = os.path.abspath(sys.argv[1])
    with open(os.path.join(folder, "runner.json"), encoding="utf-8") as source:
        manifest = json.load(source)
    bad = sorted(FORBIDDEN.intersection(manifest.get("adds", [])))
    if bad:
        sys.exit("runner.json: a program may not add {}".format(", ".join(bad)))
    fixtures = os.path.join(folder, "fixtures")
    works = read_jsonl(os.path.join(fixtures, "works.jsonl"))
    expected = read_jsonl(os.path.join(fixtures, "expected.jsonl"))

    child = start(folder, manifest)
    lines = queue.Queue()

    def pump():
        for text in child.stdout:
            lines.put(text)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    child.stdin.write(line({"type": "start", "run_id": str(uuid.uuid4()), "network": "replay",
                            "replay_dir": fixtures, "settings": {}}))
    child.stdin.flush()

    problems = []
    mismatches = 0
    for index, work in enumerate(works):
        child.stdin.write(line({"type": "work", "work": work}))
        child.stdin.flush()
        answer, facts = answer_of(child, lines, work, manifest, problems)
        want = expected[index] if index < len(expected) else None
        got = {"work_id": work["id"], "answer": answer, "facts": facts}
        if want != got:
            mismatches += 1
            print("work {}:\n  expected {}\n  got      {}".format(
                work["id"], json.dumps(want), json.dumps(got)))
        if answer not in ("done", "fail"):
            break
    try:
        child.stdin.write(line({"type": "end"}))
        child.stdin.close()
    except BrokenPipeError:
        pass
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()
        problems.append("the program did not end within 5 seconds of the end line")

    for problem in problems:
        print("problem: " + problem)
    if len(expected) != len(works):
        print("problem: {} works but {} expected answers".format(len(works), len(expected)))
        mismatches += 1
    if mismatches or problems:
        print("FAILED: {} of {} works differ, {} problems".format(mismatches, len(works),
                                                                  len(problems)))
        return 1
    print("passed: {} works".format(len(works)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
