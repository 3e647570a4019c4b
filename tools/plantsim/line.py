"""Line speed: the time bytes take on a real serial line. A port with
"line_speed" in its scenario hears a request only once its last byte has
crossed the wire, waits the device's turnaround, and sends its answer one
byte at a time at the rate the line's baud rate and format allow."""
import re
import termios

from protocols import ScenarioError

# termios speed constants back to bits per second.
SPEEDS = {getattr(termios, "B%d" % b): b for b in (
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
    57600, 115200, 230400) if hasattr(termios, "B%d" % b)}
FORMAT = re.compile(r"^([5-8])([NOE])([12])$")


def format_bits(fmt):
    """Bits on the wire per byte for a format such as "8N1": start bit,
    data bits, parity bit, stop bits."""
    m = FORMAT.match(fmt) if isinstance(fmt, str) else None
    if m is None:
        raise ValueError("format %r: data bits 5-8, parity N/O/E, stop bits 1-2, e.g. \"8N1\"" % (fmt,))
    return 1 + int(m.group(1)) + (0 if m.group(2) == "N" else 1) + int(m.group(3))


def port_settings(fd):
    """(baud, format) of the line as the other side set it on the pty."""
    attrs = termios.tcgetattr(fd)
    cflag = attrs[2]
    size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N" if not cflag & termios.PARENB else ("O" if cflag & termios.PARODD else "E")
    stop = 2 if cflag & termios.CSTOPB else 1
    return SPEEDS.get(attrs[4], 0), "%d%s%d" % (size, parity, stop)


class LineSpeed:
    """A port's "line_speed" entry: {"baud": 9600, "format": "8N1",
    "turnaround_ms": 5}. Without "baud" or "format" they are read from the
    pty as the daemon set them (a pty keeps the speed but always reports 8
    data bits without parity, so give "format" for other formats)."""

    def __init__(self, desc, where):
        if not isinstance(desc, dict):
            raise ScenarioError("%s: line_speed must be an object" % where)
        unknown = set(desc) - {"baud", "format", "turnaround_ms"}
        if unknown:
            raise ScenarioError("%s: line_speed has unknown keys %s" % (where, sorted(unknown)))
        self.baud = desc.get("baud")
        if self.baud is not None and (not isinstance(self.baud, int) or self.baud <= 0):
            raise ScenarioError("%s: line_speed baud must be a positive number" % where)
        self.format = desc.get("format")
        if self.format is not None:
            try:
                format_bits(self.format)
            except ValueError as e:
                raise ScenarioError("%s: line_speed %s" % (where, e))
        turnaround = desc.get("turnaround_ms", 0)
        if not isinstance(turnaround, (int, float)) or turnaround < 0:
            raise ScenarioError("%s: line_speed turnaround_ms must be 0 or more" % where)
        self.turnaround = turnaround / 1000.0

    def byte_time(self, fd):
        """Seconds one byte takes on the wire now."""
        baud, fmt = self.baud, self.format
        if baud is None or fmt is None:
            port_baud, port_fmt = port_settings(fd)
            baud = baud or port_baud or 9600   # a pty left at B0: 9600
            fmt = fmt or port_fmt
        return format_bits(fmt) / float(baud)


def crossed(start, byte_time, now, count):
    """How many of count bytes, the first one starting on the wire at start,
    have wholly crossed it by now."""
    if byte_time <= 0:
        return count if now >= start else 0
    return min(count, max(0, int((now - start) / byte_time + 1e-9)))
