"""Progress of a long benchmark run: "cell k of n" and the time left.

The plan is known up front (every cell with the seconds it is expected to take); the time left
is the rest of the plan, scaled by how the cells done so far compared with their estimate.
"""

import time


def fmt_duration(seconds):
    seconds = max(0, int(round(seconds)))
    if seconds >= 3600:
        return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"
    if seconds >= 60:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds} s"


class Progress:
    def __init__(self, planned):
        """planned: the expected seconds of every cell, in the order they run."""
        self.planned = list(planned)
        self.done = 0
        self.spent = 0.0
        self.started = None

    def begin(self, what):
        """Announces the next cell; returns the line printed."""
        self.started = time.time()
        line = f"-- cell {self.done + 1} of {len(self.planned)}: {what}; {self.left_text()}"
        print(line, flush=True)
        return line

    def end(self):
        if self.started is not None:
            self.spent += time.time() - self.started
            self.started = None
        self.done += 1

    def left_seconds(self):
        rest = sum(self.planned[self.done:])
        expected = sum(self.planned[:self.done])
        pace = self.spent / expected if self.done and expected > 0 else 1.0
        return rest * pace

    def left_text(self):
        return f"about {fmt_duration(self.left_seconds())} left"
