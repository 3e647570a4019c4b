"""Registry of the protocol handlers a scenario port can name.

A handler class is built once per port from the port's scenario entry and
provides:
  lengths(buf, i)      candidate frame lengths at buf[i] (see rtu.find_frame)
  device_for(frame)    the device a CRC-checked request is addressed to, or None
  answer(dev, frame, active)
                       the answer bytes (CRC included), or None for silence;
                       active is the faults.Active of this request
  broadcast(frame)     optional: a request addressed to no device
Each device it returns carries a `faults` attribute (faults.FaultPlan).

A handler whose answers may come from several devices at once (the power-line
coordinator) provides instead
  exchange(frame)      None for silence, or (active, answer, note): the
                       faults.Active that shapes the answer, the answer bytes,
                       and a dict added to the answer's tx lines in the frame
                       log (or None); it applies the devices' faults itself
"""

PROTOCOLS = {}


def register(name):
    def deco(cls):
        PROTOCOLS[name] = cls
        cls.protocol_name = name
        return cls
    return deco


class ScenarioError(Exception):
    """A scenario entry that cannot be played; the message names the entry."""


def create(name, port_no, config):
    # Imported here so that every handler module registers itself.
    import coordinator  # noqa: F401
    import modbus  # noqa: F401
    cls = PROTOCOLS.get(name)
    if cls is None:
        raise ScenarioError("port %s: unknown protocol %r (known: %s)"
                            % (port_no, name, ", ".join(sorted(PROTOCOLS))))
    return cls(port_no, config)
