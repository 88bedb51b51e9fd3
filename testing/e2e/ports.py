"""Loopback TCP ports for programs that must be told their port before they start (an agent's web
port, which its command line, supervisor and desktop program read from the same settings).

A port is leased, never just found free: its number comes from below the kernel's range of
ephemeral ports (net.ipv4.ip_local_port_range), so no outgoing connection and no socket bound to
port 0 on this machine is ever handed it, and it stays reserved for this process by a socket
bound to an abstract Unix address named after it, which every other copy of the suite on this
machine (another clone, another build folder) tries to bind first and so leaves the port alone.
The reservation ends when the lease is released or the process ends; like the TCP ports it
stands for, it belongs to the network namespace. A port is leased only when nothing of any
account listens on or holds it now (bound without SO_REUSEADDR, on every IPv4 and IPv6
address)."""
import errno
import random
import socket

# Leased ports lie in [_LOWEST, start of the ephemeral range).
_LOWEST = 10000
_ATTEMPTS = 500


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    """Whether a TCP socket can take |port| on every address now."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, address in families:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((address, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno == errno.EADDRNOTAVAIL:
                continue  # no IPv6 in this namespace
            return False
    return True


def _reserve(port):
    """The reservation of |port| for this process, or None when another process holds it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(f"\0tarnbeck-test-port-{port}")
    except OSError:
        s.close()
        return None
    return s


class PortLease:
    """|count| consecutive ports from |port| on, reserved until release()."""

    def __init__(self, port, reservations):
        self.port = port
        self.ports = list(range(port, port + len(reservations)))
        self._reservations = reservations

    def release(self):
        for s in self._reservations:
            s.close()
        self._reservations = []


def lease_ports(count=1):
    """A PortLease of |count| consecutive ports that no other program holds and no other copy of
    the suite will lease while this one holds them."""
    highest = _ephemeral_start() - count
    if highest - _LOWEST < 1000:
        raise RuntimeError(f"the ephemeral port range starts at {highest + count}: no room "
                           "below it for ports of the tests")
    for _ in range(_ATTEMPTS):
        base = random.randrange(_LOWEST, highest + 1)
        reservations = []
        for port in range(base, base + count):
            reservation = _reserve(port)
            if reservation is None or not _bindable(port):
                if reservation is not None:
                    reservation.close()
                break
            reservations.append(reservation)
        if len(reservations) == count:
            return PortLease(base, reservations)
        for s in reservations:
            s.close()
    raise RuntimeError(f"no run of {count} free ports below {highest + count} after "
                       f"{_ATTEMPTS} tries")
