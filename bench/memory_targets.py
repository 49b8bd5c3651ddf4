"""The node's memory targets, in one table: the report of bench/run judges its memory run by
them, and bench/soak (whose --check is the memory guard of scripts/test) judges its cycles of
idle connections by them, plus the slack given beside each, for the reason given there.

Each figure is the node's resident set (VmRSS): at start; with many idle keep-alive
connections open, each with one answered request, over the figure before the first of them
opened, per connection; and once they have closed, over that same figure."""

from __future__ import annotations

from dataclasses import dataclass

KIB = 1024


@dataclass(frozen=True)
class Target:
    what: str
    limit: float  # in unit
    unit: str  # "B" or "KiB"
    slack: float  # what bench/soak allows beyond limit, in unit
    why_slack: str

    def allowed(self) -> float:
        """What bench/soak allows."""
        return self.limit + self.slack

    def shown(self) -> str:
        """The limit as the report prints it."""
        return f"{self.limit / KIB:g} MiB" if self.unit == "KiB" else f"{self.limit:g} {self.unit}"


IDLE_RSS = Target(
    "idle RSS", 8 * KIB, "KiB", 0,
    "none: the soak reads it at the same moment as the report, before any connection")
PER_IDLE_CONNECTION = Target(
    "RSS per idle keep-alive connection", 1536, "B", 0,
    "none: of the check's 2,000 connections a larger share wait inside their coroutine (the "
    "first 256 of each io thread) than of the report's 10,000, so the check's figure is the "
    "higher one")
AFTER_CLOSE = Target(
    "RSS after the idle connections close, over the RSS before they opened", 8 * KIB, "KiB", 0,
    "none: the check closes fewer connections than the report, and so has less to give back")
