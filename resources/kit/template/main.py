"""A template runner: reads the years out of a work's date text.

"c. 1890-1895" gives date_earliest 1890 and date_latest 1895; "1642" gives 1642 for both. A work
whose date text holds no year is given up with a reason. The program needs no internet and no
pictures; copy this folder, rename it and its "name" in runner.json, and change `handle`.
"""

import re

from trezzolane_runner import Fail, run

# Three- or four-digit numbers that are not part of a longer number.
YEAR = re.compile(r"(?<!\d)(\d{3,4})(?!\d)")


def handle(work, runner):
    text = work.get("fields", {}).get("date_text")
    if not isinstance(text, str) or not text.strip():
        raise Fail("the work has no date text")
    years = [int(found) for found in YEAR.findall(text)]
    if not years:
        raise Fail("no year in the date text " + text)
    reference = "date text: " + text
    runner.fact(work, "date_earliest", min(years), reference=reference, confidence="high")
    runner.fact(work, "date_latest", max(years), reference=reference, confidence="high")


if __name__ == "__main__":
    run(handle)
