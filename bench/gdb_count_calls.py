# Counts the calls of one function in a running process over a time span,
# without stopping it for longer than each call's breakpoint hit. Run by
# station_bench.py as
#   gdb -nx -batch -p PID -ex "python function, seconds = 'F', 10" -x gdb_count_calls.py
# and prints "calls: N" (or "calls: unknown" if the breakpoint was not set).
# gdb runs the inferior in the foreground here: only then does it handle each
# hit at once (a batch "continue &" leaves the inferior stopped at the first
# hit until gdb returns from whatever it is doing).

import threading
import time

import gdb


class Counter(gdb.Breakpoint):
    def __init__(self, location):
        super().__init__(location, internal=True)
        self.calls = 0

    def stop(self):
        self.calls += 1
        return False


def interrupt_later(seconds):
    time.sleep(seconds)
    gdb.post_event(lambda: gdb.execute("interrupt"))


gdb.execute("set pagination off")
gdb.execute("set confirm off")
counter = Counter(function)  # noqa: F821 (set by the caller)
if counter.pending or not counter.locations:
    print("calls: unknown")
else:
    threading.Thread(target=interrupt_later, args=(seconds,), daemon=True).start()  # noqa: F821
    gdb.execute("continue")
    print(f"calls: {counter.calls}")
counter.delete()
gdb.execute("detach")
