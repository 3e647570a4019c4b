"""Reads one LOG, ERRLOG or ENV slot file: "<records>", records without any
blank between tags, "</records>" and up to two filler blanks. A damaged file
gives every complete record it holds and a list of what was wrong, never an
exception."""
import re

START_TAG = re.compile(r'<record dev_id="(-?\d+)" date="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" sn="([^"<>]*)">')
VALUE_TAG = re.compile(r"<([A-Za-z_][A-Za-z0-9_]*)>([^<>]*)</\1>")
VALUE_TAGS = re.compile(r"(?:<([A-Za-z_][A-Za-z0-9_]*)>[^<>]*</\1>)*")
OPEN = "<records>"
CLOSE = "</records>"
RECORD_END = "</record>"


class Record:
    __slots__ = ("offset", "dev_id", "date", "sn", "tags")

    def __init__(self, offset, dev_id, date, sn, tags):
        self.offset = offset      # byte offset of the start tag in its file
        self.dev_id = dev_id      # int
        self.date = date          # "YYYY-MM-DD HH:MM:SS"
        self.sn = sn
        self.tags = tags          # [(name, text)] in file order

    def value(self, name):
        for tag, text in self.tags:
            if tag == name:
                return text
        return None


def _snippet(text, pos, n=40):
    s = text[pos:pos + n]
    return repr(s + ("..." if len(text) > pos + n else ""))


def _inner_tags(text, start, end, offset, problems):
    """The value tags between start and end; text that is not a whole tag is
    reported and skipped."""
    if VALUE_TAGS.fullmatch(text, start, end):
        return VALUE_TAG.findall(text, start, end)
    tags = []
    pos = start
    for m in VALUE_TAG.finditer(text, start, end):
        if m.start() != pos:
            problems.append("record at byte %d: unreadable text %s" % (offset, _snippet(text, pos)))
        tags.append((m.group(1), m.group(2)))
        pos = m.end()
    if pos != end:
        problems.append("record at byte %d: unreadable text %s" % (offset, _snippet(text, pos)))
    return tags


def parse(text):
    """(records, problems) of the text of one slot file."""
    problems = []
    records = []
    n = len(text)
    if n == 0:
        return records, ["empty file"]
    stripped = text.rstrip("\0")
    if len(stripped) != n:
        problems.append("ends in %d zero bytes (from byte %d)" % (n - len(stripped), len(stripped)))
        text, n = stripped, len(stripped)
    if text.startswith(OPEN):
        pos = len(OPEN)
    else:
        problems.append("does not begin with %s" % OPEN)
        pos = text.find("<record ")
        if pos < 0:
            pos = n
    closed = False
    while pos < n:
        if text.startswith(CLOSE, pos):
            closed = True
            tail = text[pos + len(CLOSE):]
            if tail.strip(" "):
                problems.append("unexpected text after %s at byte %d: %s"
                                % (CLOSE, pos + len(CLOSE), _snippet(text, pos + len(CLOSE))))
            elif len(tail) > 2 or n % 3:
                problems.append("length %d with %d filler blanks (a whole file is padded to a "
                                "multiple of 3 with at most 2)" % (n, len(tail)))
            break
        m = START_TAG.match(text, pos)
        if m:
            end = text.find(RECORD_END, m.end())
            following = text.find("<record ", m.end())
            if end >= 0 and (following < 0 or end < following):
                tags = _inner_tags(text, m.end(), end, pos, problems)
                records.append(Record(pos, int(m.group(1)), m.group(2), m.group(3), tags))
                pos = end + len(RECORD_END)
                continue
            if end < 0 and following < 0 and text.find(CLOSE, m.end()) < 0:
                problems.append("cut off inside a record at byte %d (%d complete records before it)"
                                % (pos, len(records)))
                return records, problems
            problems.append("record at byte %d has no end tag" % pos)
            pos = following if following >= 0 else text.find(CLOSE, m.end())
            continue
        resume = [p for p in (text.find("<record ", pos + 1), text.find(CLOSE, pos + 1)) if p >= 0]
        if not resume and text.startswith("<record"[:n - pos], pos):
            problems.append("cut off inside a record at byte %d (%d complete records before it)"
                            % (pos, len(records)))
            return records, problems
        problems.append("unexpected text at byte %d: %s" % (pos, _snippet(text, pos)))
        pos = min(resume) if resume else n
    if not closed:
        problems.append("cut off: no %s (%d complete records)" % (CLOSE, len(records)))
    return records, problems
